/*
 * Sets up the renderer's device objects, validates and stores its settings, and reports its
 * counters. NativeRenderer keeps everything in one State object, which the setters, flushes and
 * getters here all reach through state_. Settings are checked before they are stored, so a
 * rejected value leaves the old one in force. Changing the render scale is the costly one: it
 * writes targets back to guest memory and destroys them.
 */
#include "graphics/renderer/native_renderer.hpp"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "graphics/renderer/ge_shaders.hpp"
#include "graphics/renderer/renderer_state.hpp"
#include "platform/gpu/full_screen_triangle.hpp"
#include "runtime/environment.hpp"

namespace kelvra2::gpu {
namespace {

// The PSP's 480:272 picture.
constexpr float kPspAspect = 1.7647059f;

// The variable may be unset, giving a null pointer, and hardware_concurrency may return 0 when the
// count is unknown; both go to vertex_worker_count as they are.
std::uint32_t configured_workers() {
    const std::uint32_t hardware = std::thread::hardware_concurrency();
    return vertex_worker_count(std::getenv("KELVRA2_TEST_VERTEX_THREADS"), hardware);
}

// Each row is location, float count and byte offset. The locations must equal those declared in
// kGeVertexShader, and the counts its vec3 and vec4 inputs.
constexpr VertexAttribute kShaderVertexAttributes[] = {
    {0, 4, offsetof(ShaderVertex, p)},
    {1, 3, offsetof(ShaderVertex, uv)},
    {2, 4, offsetof(ShaderVertex, color)},
    {3, 4, offsetof(ShaderVertex, extra)},
};

// Divides in floating point so fractions survive: 2500000 ns gives 2.5.
double milliseconds(std::uint64_t ns) { return static_cast<double>(ns) / 1000000.0; }

}  // namespace

// The environment switches are read once, here, so changing a variable later does not affect a
// live renderer.
NativeRenderer::State::State(std::uint32_t workers)
    : profile(quennivar::env_present("KELVRA2_PROFILE") || quennivar::env_present("KELVRA2_FRAME_CSV")),
      async_readback(!quennivar::env_present("KELVRA2_TEST_SYNC_READBACK")),
      trace_projection(quennivar::env_present("KELVRA2_TRACE_PROJECTION")),
      trace_renderer(quennivar::env_present("KELVRA2_TRACE_RENDERER")),
      pool(workers) {
    std::cerr << "[graphics] OpenGL adapter: " << device.renderer_name() << '\n';
    // The index is a bit set: bit 1 selects texturing and bit 0 the alpha test, so variant 2 is
    // textured without the test and variant 3 has both. Code that picks a program must build its
    // index the same way.
    for (std::size_t variant = 0; variant < ge_programs.size(); ++variant) {
        ge_programs[variant] = device.create_program(
            kGeVertexShader, ge_fragment_shader((variant & 2) != 0, (variant & 1) != 0), "GE shader compile failed");
    }
    vertex_layout =
        device.create_attribute_layout(sizeof(ShaderVertex), kShaderVertexAttributes, "Create vertex layout");
    constants = device.create_buffer(sizeof(Params), "Create shader parameters");
    copy_program =
        device.create_program(kFullScreenTriangleShader, kCopyFragmentShader, "Compile framebuffer pixel shader");
    copy_sampler = device.create_sampler({}, "Create framebuffer sampler");
}

NativeRenderer::NativeRenderer() : state_(std::make_unique<State>(configured_workers())) {}

// The profile line is printed first, while the counters still exist. The pool is then stopped
// before the state is torn down, and the target and texture are unbound while the device is still
// alive to take the calls.
NativeRenderer::~NativeRenderer() {
    const State& s = *state_;
    if (s.profile) {
        std::cerr << "[profile] renderer_draw_ms=" << milliseconds(s.draw_ns)
                  << " vertex_conversion_ms=" << milliseconds(s.vertex_conversion_ns)
                  << " texture_hash_ms=" << milliseconds(s.texture_hash_ns)
                  << " texture_upload_ms=" << milliseconds(s.texture_upload_ns)
                  << " framebuffer_flush_ms=" << milliseconds(s.flush_ns) << " texture_misses=" << s.texture_misses
                  << " framebuffer_readbacks=" << s.readbacks << '\n';
    }
    state_->pool.stop();
    state_->device.bind_target(nullptr);
    state_->device.bind_texture(kTextureSlot, nullptr);
    state_.reset();
}

std::uint64_t NativeRenderer::draw_count() const { return state_->draws; }
std::uint64_t NativeRenderer::readback_count() const { return state_->readbacks; }

// Filled by position, so the order must follow the fields of ProfileTotals: draw, flush, vertex
// conversion, readback wait.
ProfileTotals NativeRenderer::profile_totals() const {
    return {state_->draw_ns, state_->flush_ns, state_->vertex_conversion_ns, state_->readback_wait_ns};
}

// A null transfer means the flush is not tied to any block transfer; flush_for_transfer passes one
// instead.
void NativeRenderer::flush_framebuffers(quennivar::GuestMemory& memory) { state_->flush_targets(memory, nullptr); }

void NativeRenderer::flush_for_transfer(quennivar::GuestMemory& memory, const BlockTransfer& transfer) {
    state_->flush_targets(memory, &transfer);
}

// Accepts 0, 2, 4, 8 and 16 only; 1 is rejected like any other value.
void NativeRenderer::set_anisotropy(std::uint32_t level) {
    if (level != 0 && level != 2 && level != 4 && level != 8 && level != 16) {
        throw quennivar::Error("Invalid anisotropic filtering level");
    }
    state_->anisotropy = level;
}

// Stores the PSP's aspect divided by the display's, not the aspect itself, and
// display_aspect_factor returns that quotient. A display twice as wide as the PSP's picture,
// 3.5294118, gives 0.5. The finite check is needed because NaN would pass both range comparisons.
void NativeRenderer::set_display_aspect(float aspect) {
    if (!std::isfinite(aspect) || aspect < 0.01f || aspect > 128.0f) {
        throw quennivar::Error("Unsupported display aspect ratio");
    }
    state_->display_aspect = kPspAspect / aspect;
}

void NativeRenderer::set_render_scale(float scale) {
    if (!std::isfinite(scale) || scale < 0.5f || scale > 16.0f) {
        throw quennivar::Error("Render scale must be between 0.5 and 16");
    }
    State& s = *state_;
    // An unchanged scale returns before any flush, so the existing targets are kept.
    if (scale == s.render_scale) return;
    // Targets remember guest memory from their first draw, so dirty pixels
    // can always be written back before the targets go.
    if (s.remembered_memory != nullptr) s.flush_targets(*s.remembered_memory, nullptr);
    // Checked after the flush and before anything is destroyed: if a target is still dirty or
    // pending, the exception leaves both the targets and the old scale in place.
    for (const auto& [key, target] : s.targets) {
        if (target.dirty() || target.pending) throw quennivar::Error("Flush framebuffers before changing render scale");
    }
    s.destroy_targets();
    s.render_scale = scale;
}

// Replaces the previous callback; the function is moved in, so whatever it captures must stay
// valid for as long as the renderer may call it.
void NativeRenderer::set_guest_write_epoch(std::function<std::uint64_t()> epoch) {
    state_->guest_write_epoch = std::move(epoch);
}

float NativeRenderer::render_scale() const { return state_->render_scale; }
float NativeRenderer::display_aspect_factor() const { return state_->display_aspect; }
std::uint32_t NativeRenderer::anisotropy() const { return state_->anisotropy; }
std::uint32_t NativeRenderer::worker_count() const { return state_->pool.worker_count(); }
std::uint64_t NativeRenderer::texture_misses() const { return state_->texture_misses; }
std::size_t NativeRenderer::texture_cache_size() const { return state_->textures.size(); }
std::uint64_t NativeRenderer::texture_cache_bytes() const { return state_->textures.bytes(); }
std::size_t NativeRenderer::target_count() const { return state_->targets.size(); }
std::uint64_t NativeRenderer::target_bytes() const { return state_->targets_bytes(); }
bool NativeRenderer::has_target(const FramebufferKey& key) const { return state_->targets.contains(key); }
Device& NativeRenderer::device() { return state_->device; }

}  // namespace kelvra2::gpu
