/*
 * Wraps the host audio output in two callbacks, one passing on sample blocks and then pacing the
 * host, the other passing on the gain.
 */
#include "host/hooks/audio_hooks.hpp"

#include <utility>

namespace kelvra2::host {

audio::Audio::Sink audio_sink(audio::NativeAudio& output, const kernel::EarlyKernel& kernel, GuestPacer pace) {
    return [&output, &kernel, pace = std::move(pace)](std::int32_t channel, std::span<const std::int16_t> samples,
                                                      bool mono, std::uint32_t left, std::uint32_t right,
                                                      bool had_queued) {
        output.submit(channel, samples, mono, left, right, had_queued);
        // Pacing comes after the submit, so the block is already handed over while the host waits.
        // Calling an empty std::function would throw.
        if (pace) pace(kernel.now_us);
    };
}

std::function<void(float gain)> gain_listener(audio::NativeAudio& output) {
    return [&output](float gain) { output.set_gain(gain); };
}

}  // namespace kelvra2::host
