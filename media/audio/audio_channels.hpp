#pragma once
// The PSP's PCM audio channels ("sceAudio"): eight numbered channels and the
// extra stereo channel (index 8) that the game reserves, configures and feeds
// with blocks of signed 16-bit samples at 44,100 samples per second. There is
// no audio hardware model: each channel keeps a clock of the samples it has
// accepted, accepts a new block while at most one block is still pending,
// and otherwise blocks the calling guest thread until the earlier block has
// played. Every accepted block goes to one host callable, the sink.
//
// Timing comes only from guest time. A channel's clock counts whole samples
// from the moment it last started from silence, so the guest time at which a
// block ends is never rounded down: a game fed by these clocks never runs
// ahead of the audio it produces, however long it plays.

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "kernel/early_kernel.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::audio {

inline constexpr std::uint32_t kSampleRate = 44100;
inline constexpr std::size_t kChannelCount = 9;
inline constexpr std::uint32_t kExtraChannel = 8;
inline constexpr std::uint32_t kMaxVolume = 0xFFFF;

inline constexpr std::uint32_t kFormatStereo = 0x00;
inline constexpr std::uint32_t kFormatMono = 0x10;

inline constexpr std::uint32_t kMinBlockSamples = 64;
inline constexpr std::uint32_t kMaxBlockSamples = 65472;

inline constexpr std::uint32_t kErrorNotReserved = 0x80260001;
inline constexpr std::uint32_t kErrorOutputBusy = 0x80260002;
inline constexpr std::uint32_t kErrorInvalidChannel = 0x80260003;
inline constexpr std::uint32_t kErrorNoFreeChannel = 0x80260005;
inline constexpr std::uint32_t kErrorInvalidSampleCount = 0x80260006;
inline constexpr std::uint32_t kErrorInvalidFormat = 0x80260007;
inline constexpr std::uint32_t kErrorReleaseUnreserved = 0x80260008;
inline constexpr std::uint32_t kErrorInvalidVolume = 0x8026000B;
inline constexpr std::uint32_t kErrorAlreadyReserved = 0x80268002;

// Guest time at which `samples` samples have played, counted from `start_us`,
// rounded up to the next microsecond.
std::uint64_t samples_end_us(std::uint64_t start_us, std::uint64_t samples);

class Audio {
public:
    static constexpr std::uint32_t kOutputContinuation = 3;

    // Receives each accepted block: the channel index, the samples (a mono
    // block has sample_count of them, a stereo block twice as many,
    // interleaved left first; valid only during the call), whether the block
    // is mono, the channel's volumes unscaled (0x8000 is unit gain) and
    // whether the channel was still playing when the block came.
    using Sink = std::function<void(std::int32_t channel, std::span<const std::int16_t> samples, bool mono,
                                    std::uint32_t left, std::uint32_t right, bool had_queued)>;

    struct Channel {
        bool reserved = false;
        std::uint32_t sample_count = 0;  // per side, once reserved 64..65,472 and a multiple of 64
        std::uint32_t format = kFormatStereo;
        std::uint32_t volume_left = kMaxVolume;
        std::uint32_t volume_right = kMaxVolume;
        // The channel's clock: the accepted blocks play back to back from
        // clock_start_us and end once clock_samples samples have played.
        std::uint64_t clock_start_us = 0;
        std::uint64_t clock_samples = 0;
        std::uint64_t total_samples = 0;  // accepted since reservation

        // When the last accepted block has finished playing; 0 until one was.
        std::uint64_t end_time_us() const { return samples_end_us(clock_start_us, clock_samples); }
    };

    // Binds the output continuation. The handlers registered by
    // register_audio refer to this object, so it stays where it is.
    explicit Audio(kernel::EarlyKernel& kernel);
    Audio(const Audio&) = delete;
    Audio& operator=(const Audio&) = delete;

    void set_sink(Sink sink) { sink_ = std::move(sink); }
    const Channel& channel(std::uint32_t index) const { return channels_.at(index); }

    // The common body of the output handlers, for channel 0 to 8: accepts
    // the block (v0 = its sample count), refuses it, or, for a blocking call
    // on a busy channel, blocks the thread until the channel can take it.
    // Switches threads when it blocks.
    void output(quennivar::AllegrexContext& ctx, std::uint32_t channel, std::uint32_t left, std::uint32_t right,
                std::uint32_t buffer, bool blocking);
    // Accepts one block from guest memory at once; returns the sample count.
    std::uint32_t submit_samples(std::uint32_t index, std::uint32_t buffer);
    // The guest time from which the channel takes another block: while more
    // than one block is pending, the time when only one is left.
    std::uint64_t ready_at(const Channel& channel) const;

    // ---- Handlers (arguments in a0 onward, result in v0) ----

    void reserve(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void release(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void set_sample_count(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void set_format(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void set_volumes(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void remaining_samples(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // Switches threads when it blocks.
    void output_blocking_one_volume(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // Switches threads when it blocks.
    void output_blocking(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void output_nonblocking(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void reserve_extra(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // Switches threads when it blocks.
    void output_extra_blocking(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void release_extra(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);

private:
    // The continuation of a blocked output, run when its deadline comes.
    std::uint32_t output_continued(const kernel::EarlyKernel::Action& action);
    void block_until_ready(quennivar::AllegrexContext& ctx, std::uint32_t index, std::uint64_t deadline,
                           std::uint32_t buffer, std::uint32_t left, std::uint32_t right);
    static void start_reservation(Channel& channel, std::uint32_t sample_count, std::uint32_t format);

    kernel::EarlyKernel& kernel_;
    std::array<Channel, kChannelCount> channels_{};
    Sink sink_;
};

// Registers the twelve "sceAudio" handlers.
void register_audio(Audio& audio, quennivar::Runtime& runtime);

}  // namespace kelvra2::audio
