#pragma once
// The host audio output: plays the blocks of the nine emulated audio
// channels on the host's playback device, one device stream per channel.
// Each block is scaled by its channel's volumes and queued. A stream found
// empty gets a fixed margin of silence before the block, so that the next
// blocks arrive before the device drains again; a stream whose queue grows
// past the margin plus 200 ms holds the caller until the device has drained
// it. Underruns, queue depths and call times are counted and printed as
// statistics lines when the output goes.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "media/audio/audio_channels.hpp"
#include "platform/audio.hpp"

namespace kelvra2::audio {

inline constexpr std::uint32_t kDefaultMarginMs = 100;
inline constexpr std::uint32_t kMaxMarginMs = 1000;
// Queued audio beyond the margin that a stream may hold before submissions
// wait for the device.
inline constexpr std::uint32_t kQueueAllowanceMs = 200;
// Ends the message of a device that could not be had.
inline constexpr std::string_view kRunWithoutSound = "set KELVRA2_MUTE=1 to run without sound";

struct NativeAudioOptions {
    std::uint32_t margin_ms = kDefaultMarginMs;  // 0..1,000
    bool profiling = false;                      // count calls and queues, print them at the end
    bool silent = false;                         // queue zeros in place of every block

    // KELVRA2_TEST_AUDIO_MARGIN_MS, KELVRA2_PROFILE and KELVRA2_AUDIO_SILENT.
    static NativeAudioOptions from_environment();
};

// The margin setting as given: an unsigned decimal number after optional
// blanks and sign, read up to the first other character (no digits give 0,
// a minus sign wraps the value modulo 2^32, too many digits give the largest
// value), capped at 1,000 ms.
std::uint32_t parse_margin_ms(std::string_view text);

// The queue size beyond which a submission waits for the device.
std::int64_t queue_limit_bytes(std::uint32_t margin_ms);

class NativeAudio {
public:
    struct Statistics {
        std::uint64_t frames_submitted = 0;  // stereo frames of guest blocks, margins not counted
        std::uint64_t call_ns_total = 0;     // while profiling
        std::uint64_t call_ns_max = 0;       // while profiling
        std::uint64_t max_queued_bytes = 0;
        std::uint64_t backpressure_waits = 0;
        std::array<std::uint64_t, kChannelCount> submissions{};              // while profiling
        std::array<std::uint64_t, kChannelCount> empty_queue_submissions{};  // while profiling
        std::uint64_t underruns = 0;
        std::uint64_t underrun_us = 0;
        std::uint64_t margins_inserted = 0;
    };

    // Opens the host's default playback device with the options of the
    // environment; throws quennivar::Error when it cannot, saying how to run
    // without sound.
    NativeAudio();
    // Plays through the given device.
    NativeAudio(NativeAudioOptions options, std::unique_ptr<platform::AudioOutput> output);
    NativeAudio(NativeAudio&&) noexcept;
    NativeAudio& operator=(NativeAudio&&) noexcept;
    NativeAudio(const NativeAudio&) = delete;
    NativeAudio& operator=(const NativeAudio&) = delete;
    // Prints the statistics lines, then closes the device.
    ~NativeAudio();

    // Scales and queues one block of a channel; the arguments are those of
    // the audio channels' sink. May wait for the device to drain. Throws
    // quennivar::Error on a malformed block or a device failure.
    void submit(std::int32_t channel, std::span<const std::int16_t> samples, bool mono, std::uint32_t left,
                std::uint32_t right, bool had_queued);
    // Sets the device gain, clamped to 0..1; throws on a gain that is not
    // finite or a device failure.
    bool set_gain(float gain);

    std::uint64_t frames_submitted() const;
    const Statistics& statistics() const;
    std::uint32_t margin_ms() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One block as stereo frames: each sample times its side's volume divided by
// 32,768, truncated toward zero and clamped; a mono sample feeds both sides.
// Throws "Invalid native audio block" for an odd stereo block or a volume
// above 0xFFFF.
std::vector<std::int16_t> scale_block(std::span<const std::int16_t> samples, bool mono, std::uint32_t left,
                                      std::uint32_t right);

}  // namespace kelvra2::audio
