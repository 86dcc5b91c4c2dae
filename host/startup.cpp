#include "host/startup.hpp"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "display/controller.hpp"
#include "display/host_settings.hpp"
#include "host/boot_checks.hpp"
#include "host/command_line.hpp"
#include "host/crash_record.hpp"
#include "host/emulated_system.hpp"
#include "host/hooks/frame_hook.hpp"
#include "host/hooks/savedata_hooks.hpp"
#include "host/report.hpp"
#include "host/timing_patch.hpp"
#include "kernel/engine_rate.hpp"
#include "platform/system/crash_filter.hpp"
#include "platform/system/interrupt_signals.hpp"
#include "platform/system/text_encoding.hpp"
#include "runtime/elf_image.hpp"
#include "runtime/environment.hpp"
#include "services/io/iso_image.hpp"

namespace kelvra2::host {
namespace {

using quennivar::Error;

inline constexpr std::uint32_t kBootArgumentAddress = 0x08100000;
// 32 characters and the terminating zero, all passed to the entry.
inline constexpr std::string_view kBootArgument{"disc0:/PSP_GAME/SYSDIR/EBOOT.BIN", 33};
inline constexpr std::uint32_t kFirstThreadStackTop = 0x09FFE000;
inline constexpr const char* kFirstThreadName = "module_start";
inline constexpr std::int32_t kFirstThreadPriority = 32;

void print_error(std::string_view text) { std::cerr << platform::escape_control_characters(text) << '\n'; }

// The settings' engine rate becomes the process's, before anything that
// reads it is installed.
void apply_engine_rate(quennivar::Runtime& runtime, const display::HostSettings& settings, const BootConstants& build) {
    if (settings.engine_fps != 0 && settings.engine_fps != 120 && settings.engine_fps != 240) {
        throw Error("Unsupported engine frame rate");
    }
    engine_rate_hz = settings.engine_fps;
    install_timing_patch(runtime, build.timing_getter);
    if (engine_rate_hz != 0) std::cerr << "[timing] Experimental engine rate " << engine_rate_hz << " Hz\n";
}

// A switch that always ends start-up, checked before any device opens.
void refuse_timing_research() {
    if (!quennivar::env_present("KELVRA2_EXPERIMENTAL_RENDER_HZ")) return;
    throw Error(engine_rate_hz != 0 ? "Choose the engine rate or the single-wait research experiment, not both"
                                    : "This production build does not enable timing research");
}

// The timed input script of a headless run, taken whole or refused (with
// the entry at fault) before any device opens.
std::optional<std::vector<ctrl::ScriptEntry>> read_input_script() {
    const char* text = std::getenv("KELVRA2_INPUT_SCRIPT");
    if (text == nullptr) return std::nullopt;
    ctrl::ScriptProblem problem;
    std::optional<std::vector<ctrl::ScriptEntry>> timeline = ctrl::parse_input_script(text, &problem);
    if (!timeline) throw Error("Invalid KELVRA2_INPUT_SCRIPT: " + ctrl::describe(problem));
    return timeline;
}

// The run a Ctrl-C or SIGTERM asks to stop, as the signal handler finds it.
std::atomic<quennivar::Runtime*> interruptible_run{nullptr};

void interrupt_run() noexcept {
    if (quennivar::Runtime* runtime = interruptible_run.load(std::memory_order_relaxed)) runtime->interrupt();
}

// While it lives, the first SIGINT or SIGTERM stops a headless run at the
// next dispatch boundary, so that it ends as any other stop does: report,
// captures, traces and all. A second signal ends the process at once. A
// window handles these signals itself, as the player closing it.
class InterruptibleRun {
public:
    InterruptibleRun(quennivar::Runtime& runtime, bool window) : active_(!window) {
        if (!active_) return;
        interruptible_run.store(&runtime, std::memory_order_relaxed);
        if (const std::error_code error = platform::install_interrupt_handler(interrupt_run)) {
            std::cerr << "[startup] Ctrl-C will end the run without its report: " << error.message() << '\n';
        }
    }
    ~InterruptibleRun() {
        if (active_) interruptible_run.store(nullptr, std::memory_order_relaxed);
    }
    InterruptibleRun(const InterruptibleRun&) = delete;
    InterruptibleRun& operator=(const InterruptibleRun&) = delete;

private:
    bool active_;
};

// The first guest thread: the boot argument in a0 and a1, the stack below the
// user memory end, and a return into the kernel's thread exit.
// Returns the entry address.
std::uint32_t start_first_thread(quennivar::Runtime& runtime, kernel::EarlyKernel& kernel,
                                 const quennivar::ElfImage& image) {
    for (std::uint32_t i = 0; i < kBootArgument.size(); ++i) {
        runtime.memory.write8_checked(kBootArgumentAddress + i, static_cast<std::uint8_t>(kBootArgument[i]));
    }
    quennivar::AllegrexContext& ctx = runtime.context();
    ctx.gpr[quennivar::kRegA0] = static_cast<std::uint32_t>(kBootArgument.size());
    ctx.gpr[quennivar::kRegA1] = kBootArgumentAddress;
    ctx.gpr[quennivar::kRegSp] = kFirstThreadStackTop;
    ctx.gpr[quennivar::kRegRa] = kernel::kThreadExitAddress;
    ctx.pc = image.entry(kLoadBase);
    if (const quennivar::ModuleInfo info = image.module_info(runtime.memory, kLoadBase); info.found) {
        ctx.gpr[quennivar::kRegGp] = info.gp;
    }
    kernel.adopt_boot_thread(ctx, kFirstThreadName, kFirstThreadPriority);
    return ctx.pc;
}

// What the GE drew is in guest memory when the run has ended, for the
// captures and whoever reads guest memory after the run.
void write_back_render_targets(quennivar::Runtime& runtime, EmulatedSystem& system) {
    if (system.renderer) system.renderer->flush_framebuffers(runtime.memory);
}

// The last frame as guest memory holds it after the run (as it was last
// presented when the run failed).
void capture_last_frame(quennivar::Runtime& runtime, EmulatedSystem& system, const HostSwitches& switches,
                        bool run_failed) {
    if (!system.window || !switches.capture_last_bmp) return;
    if (!run_failed) system.window->refresh_last_frame(runtime.memory);
    system.window->write_capture(*switches.capture_last_bmp);
}

int boot_and_run(const ProbeArguments& arguments, const BootConstants& build) {
    // Every call between translated units returns through the dispatch loop,
    // where the budget and the stop requests are checked.
    ::setenv("QUENNIVAR_NO_CHAIN", "1", 1);

    io::IsoImage disc(arguments.disc_image);
    std::vector<std::uint8_t> executable = read_disc_executable(disc, build);
    // A build without the game knows no digest: it says how to build with the
    // game before the digest check would refuse every executable.
    if (build.program == nullptr || build.program->units.empty()) throw Error(std::string(kNoTranslatedGameMessage));
    verify_executable_digest(executable, build);
    if (const auto line = check_prepared_copy(arguments.prepared_copy, build)) std::cerr << *line;

    const quennivar::ElfImage image(std::move(executable), std::string(kVerifiedExecutableName));
    quennivar::Runtime runtime(kGuestRamSize);
    const quennivar::RelocationStats relocations = image.load(runtime.memory, kLoadBase);
    if (relocations.unsupported != 0 || relocations.invalid != 0) throw Error("Relocation failure");
    quennivar::register_translated_program(runtime, *build.program);

    const display::HostSettings settings = display::load_settings(display::settings_path());
    apply_engine_rate(runtime, settings, build);

    // A mistake in these switches ends start-up before a window flashes up
    // or a sound device opens.
    refuse_timing_research();
    std::optional<std::vector<ctrl::ScriptEntry>> input_script = read_input_script();

    const HostSwitches switches = HostSwitches::from_environment();
    EmulatedSystem system(runtime, disc, settings, loaded_image_end(image), switches);
    if (input_script) system.controller.set_script(std::move(*input_script));
    if (std::optional<std::string> slot = configured_save_slot()) {
        system.savedata->set_selector(save_slot_selector(std::move(*slot)));
    } else if (!switches.window.visible) {
        system.savedata->set_selector(missing_save_slot_selector());
    }
    if (build.install_test_handlers) build.install_test_handlers(runtime);
    if (build.attach_test_hooks) build.attach_test_hooks(system);

    const std::uint32_t entry = start_first_thread(runtime, system.kernel, image);
    // Libraries the modules loaded are known to the crash record from now on.
    platform::refresh_crash_modules();

    const InterruptibleRun interruptible(runtime, switches.window.visible);
    std::optional<std::string> run_error;
    try {
        runtime.run(entry, arguments.budget);
    } catch (const std::exception& error) {
        run_error = error.what();
    } catch (...) {
        run_error = "The run ended with an exception of unknown type";
    }
    // The whole error once, with where the guest was; its message alone
    // names the end of the run in the report and after it.
    if (run_error) std::cerr << "[runtime] " << platform::escape_control_characters(*run_error) << std::endl;
    if (!run_error) write_back_render_targets(runtime, system);
    capture_last_frame(runtime, system, switches, run_error.has_value());
    if (switches.timing_trace) system.timing_trace.write_file(*switches.timing_trace, engine_rate_hz);
    system.frame_diagnostics->run_ended(system.display.set_count);

    const std::optional<std::string> error_message =
        run_error ? std::optional<std::string>(run_error_message(*run_error)) : std::nullopt;
    write_report(std::cout, runtime, system, error_message);
    std::cout.flush();
    if (error_message) {
        print_error(*error_message);
        return kExitError;
    }
    return runtime.stop_message() == kWindowClosedMessage ? kExitWindowClosed : kExitStopped;
}

}  // namespace

int run_probe(int argc, const char* const* argv, const BootConstants& build) {
    if (const std::error_code error = install_crash_record()) {
        std::cerr << "[startup] The crash record is not available: " << error.message() << '\n';
    }
    if (!valid_argument_count(argc)) {
        std::cerr << kUsageText;
        return kExitUsage;
    }
    try {
        const std::optional<ProbeArguments> arguments =
            parse_arguments(std::span(argv, static_cast<std::size_t>(argc)), quennivar::env_present("KELVRA2_WINDOW"));
        if (!arguments) {
            std::cerr << kInvalidBudgetText;
            return kExitUsage;
        }
        return boot_and_run(*arguments, build);
    } catch (const std::exception& error) {
        print_error(error.what());
    } catch (...) {
        print_error("Start-up or the run ended with an exception of unknown type");
    }
    return kExitError;
}

}  // namespace kelvra2::host
