#include "host/emulated_system.hpp"

#include <cstdlib>

#include "display/overlay/settings_overlay.hpp"
#include "host/boot_checks.hpp"
#include "host/hooks/audio_hooks.hpp"
#include "host/hooks/ge_hooks.hpp"
#include "host/hooks/savedata_hooks.hpp"
#include "kernel/system_parameters.hpp"
#include "kernel/threadman.hpp"
#include "media/audio/ffmpeg_frame_decoder.hpp"
#include "platform/gpu/software_rasteriser.hpp"
#include "platform/window/ui_backend.hpp"
#include "platform/window/waitable_timer.hpp"
#include "runtime/environment.hpp"
#include "services/savedata/memory_stick.hpp"

namespace kelvra2::host {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

HostSwitches HostSwitches::from_environment() {
    HostSwitches switches;
    switches.window = display::WindowSwitches::from_environment();
    switches.frame_hook = FrameHookSwitches::from_environment();
    switches.software_rendering = quennivar::env_present("KELVRA2_WARP");
    switches.capture_last_bmp = env_path("KELVRA2_CAPTURE_LAST_BMP");
    switches.ui_trace = UiTraceSwitches::from_environment();
    switches.diagnostics = DiagnosticsSwitches::from_environment();
    switches.timing_trace = timing_trace_path();
    return switches;
}

bool audio_output_wanted() {
    return (quennivar::env_present("KELVRA2_WINDOW") || quennivar::env_present("KELVRA2_AUDIO")) &&
           !quennivar::env_present("KELVRA2_MUTE");
}

EmulatedSystem::EmulatedSystem(quennivar::Runtime& runtime, io::IsoImage& disc, const display::HostSettings& settings,
                               std::uint32_t image_end, const HostSwitches& switches) {
    startup.install(runtime);
    kernel.initialize(runtime, image_end, kUserMemoryEnd);
    kernel::register_early_threadman(kernel, runtime);

    // The interrupt manager hooks into the kernel, so only an initialised
    // kernel can take it.
    interrupts.emplace(kernel);
    kernel::register_interrupts(*interrupts, runtime);
    pools.emplace(kernel);
    pools->install(runtime);
    sync.emplace(kernel);
    kernel::register_sync(*sync, runtime);
    volatile_memory.emplace(kernel);
    volatile_memory->install(runtime);
    modules::register_utility_modules(utility_modules, runtime);

    // One reading of the start time and its time zone serves both the
    // system parameters and the clock, so the two never disagree.
    const rtc::ClockBases bases = rtc::clock_bases();
    modules::register_system_parameters(runtime, bases.local_offset_seconds / 60, settings.system_language);

    savedata.emplace(utility::memstick_root(), sdk_version_getter(startup.sdk_version));
    utility::register_savedata(*savedata, runtime);
    disc_drive.emplace(disc);
    umd::register_umd(*disc_drive, runtime, &kernel);
    files.emplace(disc, runtime, &kernel);
    io::register_io(*files, runtime);
    module_manager.emplace(kernel, *files);
    modules::register_module_manager(*module_manager, runtime);
    clock.emplace(kernel, bases.local_base_us, bases.utc_base_us);
    rtc::register_rtc(*clock, runtime);
    ge.emplace(kernel);
    ge::register_ge(*ge, kernel, runtime);

    // KELVRA2_WARP asks for the software rasteriser; without it a failed
    // default device falls back to it once. A window on the screen brings
    // its own context, which the renderer then draws with; headless frames
    // are drawn at the PSP's own size.
    const float expected_scale = switches.window.visible ? settings.effective_render_scale(settings.height) : 1.0f;
    gpu::size_software_rasteriser(
        static_cast<std::uint64_t>(gpu::kNativeWidth * gpu::kNativeHeight * expected_scale * expected_scale));
    if (switches.window.visible) {
        if (switches.software_rendering) ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        platform_window = platform::Window::create(
            {display::kWindowTitle, display::kFallbackClientSize.width, display::kFallbackClientSize.height});
    } else {
        gl_context.emplace(switches.software_rendering);
    }
    renderer.emplace();
    ui_trace.emplace(
        switches.ui_trace, [this] { return kernel.now_us; }, ge->processor.registers);
    DrawWatcher watch_draw;
    if (ui_trace->enabled()) watch_draw = [this](const gpu::DrawCall& draw) { ui_trace->on_draw(draw); };
    ge->processor.set_draw_sink(draw_sink(*renderer, runtime, std::move(watch_draw)));
    ge->processor.set_transfer_sink(transfer_sink(*renderer, runtime));
    // Guest memory changes behind the renderer only where guest code ran
    // (before a list run) or a block transfer copied; between those a
    // target need not be compared with guest memory again.
    renderer->set_guest_write_epoch([&ge = *ge] { return ge.list_runs + ge.processor.transfers_executed; });

    display::register_display(display, kernel, runtime, {}, {},
                              switches.timing_trace ? timing_trace.hook() : display::TraceHook{});
    audio.emplace(kernel);
    audio::register_audio(*audio, runtime);
    atrac.emplace(audio::create_ffmpeg_frame_decoder);
    audio::register_atrac(*atrac, runtime);
    sas::register_sas(sas, runtime);
    ctrl::register_ctrl(controller, kernel, runtime);

    // The optional host devices: the window, then the audio output. Without
    // the audio output the channels keep an empty sink; the window, when
    // there is one, paces the sink and listens for its volume setting.
    if (switches.window_object()) {
        display::WindowOptions options;
        // The overlay takes the window's events through the user-interface
        // library's own back end.
        if (platform_window) {
            options.overlay = std::make_unique<display::SettingsOverlay>(
                renderer->device(), platform::sdl_ui_backend(*platform_window), display::OverlayOptions{});
        }
        window = std::make_unique<display::NativeWindow>(switches.window, platform_window.get(), &*renderer,
                                                         std::move(options));
    }
    if (switches.window.visible) savedata->set_selector(window_savedata_selector(*window));
    if (audio_output_wanted()) {
        audio_output = std::make_unique<audio::NativeAudio>();
        GuestPacer pace;
        if (window) {
            window->set_volume_listener(gain_listener(*audio_output));
            pace = [this](std::uint64_t guest_us) { window->pace(guest_us); };
        }
        audio->set_sink(audio_sink(*audio_output, kernel, std::move(pace)));
    }

    frame_diagnostics = std::make_unique<RunDiagnostics>(
        RunCounters{.guest_time = [this] { return kernel.now_us; },
                    .draw_count = [this] { return renderer->draw_count(); },
                    .renderer_totals = [this] { return renderer->profile_totals(); },
                    .presentations = [this] { return window ? window->presentation_count() : 0; }},
        LiveInput::Parts{.controller = controller,
                         .guest_time = [this] { return kernel.now_us; },
                         .capture = window ? [this](const std::filesystem::path& path) { window->write_capture(path); }
                                           : std::function<void(const std::filesystem::path&)>{},
                         .write_state = {},
                         .wait_a_moment = {},
                         .interrupted = [&runtime] { return runtime.interrupted(); }},
        switches.diagnostics, [] { return platform::monotonic_ns(); });

    PresentFrame present;
    if (window) {
        present = [this, &runtime](const display::Display::Framebuffer& framebuffer) {
            return window->present(runtime.memory, framebuffer, kernel.now_us, controller);
        };
    }
    display.set_frame_hook(
        frame_hook({runtime, *renderer, display, std::move(present), frame_diagnostics.get()}, switches.frame_hook));

    font.emplace(kernel);
    font->install(runtime);

    movie_player.emplace(&kernel);
    movie_player->install(runtime);
}

}  // namespace kelvra2::host
