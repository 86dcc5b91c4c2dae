#pragma once
// Every emulated module of the PSP the game talks to, constructed and
// installed in one fixed order: a later module may rely on the handlers and
// objects of an earlier one, and a later registration of the same function
// replaces an earlier one. The members are declared, constructed and
// installed in that order and destroyed in reverse.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "display/controller.hpp"
#include "display/display.hpp"
#include "display/host_settings.hpp"
#include "display/window/native_window.hpp"
#include "graphics/ge/ge_user.hpp"
#include "graphics/renderer/native_renderer.hpp"
#include "host/diagnostics/run_diagnostics.hpp"
#include "host/diagnostics/timing_trace.hpp"
#include "host/diagnostics/ui_draw_trace.hpp"
#include "host/hooks/frame_hook.hpp"
#include "kernel/early_kernel.hpp"
#include "kernel/fixed_pools.hpp"
#include "kernel/interrupts.hpp"
#include "kernel/semaphores.hpp"
#include "kernel/startup_services.hpp"
#include "kernel/utility_modules.hpp"
#include "kernel/volatile_memory.hpp"
#include "media/atrac/atrac_library.hpp"
#include "media/audio/audio_channels.hpp"
#include "media/audio/native_audio.hpp"
#include "media/font.hpp"
#include "media/movie/mpeg.hpp"
#include "media/sas/sas_library.hpp"
#include "platform/gpu/headless_context.hpp"
#include "platform/window/sdl_window.hpp"
#include "runtime/runtime.hpp"
#include "services/io/file_manager.hpp"
#include "services/io/iso_image.hpp"
#include "services/module_manager.hpp"
#include "services/rtc.hpp"
#include "services/savedata/savedata_utility.hpp"
#include "services/umd_drive.hpp"

namespace kelvra2::host {

// What start-up reads from the environment for the host side, once.
struct HostSwitches {
    display::WindowSwitches window;
    FrameHookSwitches frame_hook;
    bool software_rendering = false;  // KELVRA2_WARP
    // KELVRA2_CAPTURE_LAST_BMP: the last frame, captured after the run.
    std::optional<std::filesystem::path> capture_last_bmp;
    // The diagnostics of headless runs.
    UiTraceSwitches ui_trace;
    DiagnosticsSwitches diagnostics;
    std::optional<std::filesystem::path> timing_trace;  // KELVRA2_TIMING_TRACE

    // The window object exists for a window on the screen, for pacing and
    // for every capture.
    bool window_object() const {
        return window.visible || window.pace || window.capture_bmp || window.capture_output_bmp || capture_last_bmp;
    }

    static HostSwitches from_environment();
};

class EmulatedSystem {
public:
    // Installs every module into the runtime, and the host objects that
    // serve them. The kernel's user memory runs from the image end to the
    // user memory end. The runtime and the disc must outlive the system.
    EmulatedSystem(quennivar::Runtime& runtime, io::IsoImage& disc, const display::HostSettings& settings,
                   std::uint32_t image_end, const HostSwitches& switches = {});
    EmulatedSystem(const EmulatedSystem&) = delete;
    EmulatedSystem& operator=(const EmulatedSystem&) = delete;

    // The versions the game reports; read by the savedata utility and the
    // report.
    StartupHle startup;
    kernel::EarlyKernel kernel;
    // The rest are built in the constructor's body, once what they rely on
    // is installed.
    std::optional<kernel::InterruptManager> interrupts;
    std::optional<kernel::FixedPools> pools;
    std::optional<kernel::SyncObjects> sync;
    std::optional<kernel::VolatileMemory> volatile_memory;
    modules::UtilityModules utility_modules;
    std::optional<utility::SavedataUtility> savedata;
    std::optional<umd::UmdDrive> disc_drive;
    std::optional<io::IoManager> files;
    std::optional<modules::ModuleManager> module_manager;
    std::optional<rtc::Rtc> clock;
    // Draws and block transfers leave through the command processor's sinks,
    // which start-up points at the renderer.
    std::optional<ge::Ge> ge;
    // The process's one GL context: the platform window's when the game is
    // shown, else a headless one. Either exists before the renderer and
    // goes after it.
    std::unique_ptr<platform::Window> platform_window;
    std::optional<gpu::HeadlessContext> gl_context;
    std::optional<gpu::NativeRenderer> renderer;
    // Reads the draws on their way to the renderer.
    std::optional<UiDrawTrace> ui_trace;
    // Its frame hook, set once the window and the audio output exist,
    // writes back and presents every frame the game sets.
    display::Display display;
    // The game's display calls, counted when KELVRA2_TIMING_TRACE asks.
    TimingTrace timing_trace;
    std::optional<audio::Audio> audio;
    std::optional<audio::AtracLibrary> atrac;
    sas::SasCore sas;
    ctrl::Controller controller;
    // The optional window object, and the host's audio output after it
    // (only when wanted: KELVRA2_WINDOW or KELVRA2_AUDIO, unless
    // KELVRA2_MUTE); then what the frame hook does besides presenting: the
    // statistics, the live input and the state file.
    std::unique_ptr<display::NativeWindow> window;
    std::unique_ptr<audio::NativeAudio> audio_output;
    std::unique_ptr<FrameDiagnostics> frame_diagnostics;
    // The font library comes after the optional window and audio output.
    std::optional<font::NativeFont> font;
    // The movie player comes last of all.
    std::optional<movie::Mpeg> movie_player;
};

// Whether the environment asks for the host audio output.
bool audio_output_wanted();

}  // namespace kelvra2::host
