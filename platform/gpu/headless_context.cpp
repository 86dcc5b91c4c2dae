#include "platform/gpu/headless_context.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdlib>

#include "platform/gpu/device.hpp"

namespace kelvra2::gpu {
namespace {

struct Attempt {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
};

[[noreturn]] void fail(const char* step) { throw_step_failure(step, static_cast<std::uint32_t>(eglGetError())); }

void release(Attempt& attempt) {
    if (attempt.context != EGL_NO_CONTEXT) {
        eglMakeCurrent(attempt.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(attempt.display, attempt.context);
    }
    if (attempt.display != EGL_NO_DISPLAY) eglTerminate(attempt.display);
    attempt = {};
}

Attempt create_context() {
    Attempt attempt;
    auto get_platform_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_platform_display == nullptr) fail("Find EGL platform display");
    attempt.display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (attempt.display == EGL_NO_DISPLAY) fail("Open EGL display");
    try {
        if (eglInitialize(attempt.display, nullptr, nullptr) != EGL_TRUE) fail("Initialize EGL");
        if (eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) fail("Bind OpenGL API");
        const EGLint attributes[] = {
            EGL_CONTEXT_MAJOR_VERSION,           4,       EGL_CONTEXT_MINOR_VERSION, 5, EGL_CONTEXT_OPENGL_PROFILE_MASK,
            EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
        // No configuration: the context never draws to a surface.
        attempt.context = eglCreateContext(attempt.display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
        if (attempt.context == EGL_NO_CONTEXT) fail("Create OpenGL context");
        if (eglMakeCurrent(attempt.display, EGL_NO_SURFACE, EGL_NO_SURFACE, attempt.context) != EGL_TRUE) {
            fail("Make OpenGL context current");
        }
    } catch (...) {
        release(attempt);
        throw;
    }
    return attempt;
}

void choose_software_rasteriser() {
    // Mesa reads this when the display is initialised; the software
    // rasteriser is what the switch asks for.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
}

}  // namespace

HeadlessContext::HeadlessContext(bool software) {
    if (software) choose_software_rasteriser();
    Attempt attempt;
    try {
        attempt = create_context();
    } catch (const quennivar::Error&) {
        if (software) throw;
        choose_software_rasteriser();
        attempt = create_context();
    }
    display_ = attempt.display;
    context_ = attempt.context;
}

HeadlessContext::~HeadlessContext() {
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display_, context_);
    // The display stays initialised: terminating it unloads the driver, whose
    // few start-up allocations then show as leaks of an unknown module, and a
    // later context in the same process would load it all again.
}

}  // namespace kelvra2::gpu
