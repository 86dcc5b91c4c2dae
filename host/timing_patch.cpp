/*
 * Replaces the game's timing getter with a host function when an engine rate is set. Installation
 * compares the guest code with the expected words and then registers the replacement, which on
 * each call writes the rate and frame time to guest memory and returns to its caller. Both steps
 * read engine_rate_hz, so it must be set before installation.
 */
#include "host/timing_patch.hpp"

#include <bit>
#include <string>

#include "kernel/engine_rate.hpp"
#include "runtime/error.hpp"
#include "runtime/hle_call.hpp"

namespace kelvra2::host {

void install_timing_patch(quennivar::Runtime& runtime, const std::optional<TimingGetterWords>& expected) {
    // Comes first so that a build without the expected words still starts when no rate is asked
    // for.
    if (engine_rate_hz == 0) return;
    if (!expected) {
        throw quennivar::Error("The engine rate " + std::to_string(engine_rate_hz) +
                               " Hz needs the timing getter's words of the supported executable, which this build "
                               "does not know; set engine_fps=0 in the settings");
    }
    // All words are compared before anything is registered, so a mismatch leaves the guest's
    // getter in place.
    for (std::uint32_t i = 0; i < expected->size(); ++i) {
        if (runtime.memory.read32_checked(kTimingGetterAddress + 4 * i) != (*expected)[i]) {
            throw quennivar::Error("Regional timing getter signature mismatch");
        }
    }
    runtime.register_function(kTimingGetterAddress, timing_getter_replacement, kTimingReplacementName);
}

void timing_getter_replacement(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx) {
    // The float nearest to the PSP's 60/1.001 Hz.
    const float rate = engine_rate_hz == 0 ? 59.94006f : static_cast<float>(engine_rate_hz);
    // In seconds: a rate of 120 gives about 0.00833.
    const float frame_time = 1.0f / rate;
    runtime.memory.write32_checked(kDisplayRateAddress, std::bit_cast<std::uint32_t>(rate));
    runtime.memory.write32_checked(kFrameTimeAddress, std::bit_cast<std::uint32_t>(frame_time));
    // What the replaced guest function leaves behind: a0 at the timing block
    // and the frame time in f0.
    ctx.gpr[quennivar::kRegA0] = kTimingBlockAddress;
    quennivar::set_float_result(ctx, frame_time);
    // Stands in for the guest function's own return jump.
    ctx.pc = quennivar::return_address(ctx);
}

}  // namespace kelvra2::host
