/*
 * Serves the game's audio output calls and paces them by guest time. Each channel has a clock, a
 * start time plus the samples handed over since, and that clock decides whether a block is taken
 * at once, refused as busy or made to wait. An accepted block goes to the host sink immediately,
 * so the sink has no say in the timing. A blocking call parks the thread in the kernel with its
 * arguments, and output_continued finishes it when the wait ends. A channel must be reserved
 * before it takes output.
 */
#include "media/audio/audio_channels.hpp"

#include <vector>

#include "runtime/bytes.hpp"
#include "runtime/hle_call.hpp"
#include "runtime/hle_table.hpp"

namespace kelvra2::audio {
namespace {

using kernel::EarlyKernel;
using quennivar::AllegrexContext;
using quennivar::arg;
using quennivar::Runtime;
using quennivar::set_result;
using quennivar::signed_arg;

constexpr std::uint64_t kMicrosecondsPerSecond = 1000000;
constexpr std::uint32_t kNumberedChannels = 8;
constexpr const char* kOutputWaitDescription = "audio output";

// The lower bound also keeps out 0, which the remainder test alone would let through.
bool valid_sample_count(std::uint32_t count) {
    return count >= kMinBlockSamples && count <= kMaxBlockSamples && count % kMinBlockSamples == 0;
}

bool valid_format(std::uint32_t format) { return format == kFormatStereo || format == kFormatMono; }

// Whole samples played in a span of guest time.
std::uint64_t samples_in(std::uint64_t microseconds) { return microseconds * kSampleRate / kMicrosecondsPerSecond; }

}  // namespace

// Rounds up, so a block never counts as finished before its last sample is over. At 44100 samples
// per second, for instance, one sample lasts 22.7 microseconds and ends at start_us + 23.
std::uint64_t samples_end_us(std::uint64_t start_us, std::uint64_t samples) {
    return start_us + (samples * kMicrosecondsPerSecond + kSampleRate - 1) / kSampleRate;
}

// The bound action captures this, so the object must stay alive and in place for as long as the
// kernel may run the continuation.
Audio::Audio(kernel::EarlyKernel& kernel) : kernel_(kernel) {
    kernel_.bind_action(kOutputContinuation,
                        [this](const EarlyKernel::Action& action) { return output_continued(action); });
}

// Zeroing the clock matters because release leaves the old one in place: with no samples on it,
// ready_at returns 0 and the first block of the new reservation is taken at once.
void Audio::start_reservation(Channel& channel, std::uint32_t sample_count, std::uint32_t format) {
    channel.reserved = true;
    channel.sample_count = sample_count;
    channel.format = format;
    channel.volume_left = kMaxVolume;
    channel.volume_right = kMaxVolume;
    channel.clock_start_us = 0;
    channel.clock_samples = 0;
    channel.total_samples = 0;
}

// The guest time from which another block is accepted: when no more than one block's worth of
// samples is left to play. With blocks of 1024, the second is taken at once behind the first (1024
// <= 1024), while the third finds 2048 on the clock and must wait until the first 1024 have
// played. The result 0 means no wait at all.
std::uint64_t Audio::ready_at(const Channel& channel) const {
    if (channel.clock_samples <= channel.sample_count) return 0;
    return samples_end_us(channel.clock_start_us, channel.clock_samples - channel.sample_count);
}

// The common path of the output handlers. The arguments are checked before the channel is touched,
// and the result of an accepted block is its sample count.
void Audio::output(AllegrexContext& ctx, std::uint32_t index, std::uint32_t left, std::uint32_t right,
                   std::uint32_t buffer, bool blocking) {
    if (index >= kChannelCount) return set_result(ctx, kErrorInvalidChannel);
    if (left > kMaxVolume || right > kMaxVolume) return set_result(ctx, kErrorInvalidVolume);
    Channel& channel = channels_[index];
    if (!channel.reserved) return set_result(ctx, kErrorNotReserved);

    // The volumes apply also when the block is then refused.
    channel.volume_left = left;
    channel.volume_right = right;
    const std::uint64_t ready = ready_at(channel);
    if (ready <= kernel_.now_us) return set_result(ctx, submit_samples(index, buffer));
    if (!blocking) return set_result(ctx, kErrorOutputBusy);
    // No result is set here; it comes from output_continued once the wait is over.
    block_until_ready(ctx, index, ready, buffer, left, right);
}

void Audio::block_until_ready(AllegrexContext& ctx, std::uint32_t index, std::uint64_t deadline, std::uint32_t buffer,
                              std::uint32_t left, std::uint32_t right) {
    EarlyKernel::Wait wait;
    wait.description = kOutputWaitDescription;
    wait.deadline = deadline;
    // The action carries everything the block needs later, since the call's own arguments are not
    // read again after the wait. output_continued unpacks them in this same order.
    wait.continuation = EarlyKernel::Action{kOutputContinuation, index, {buffer, left, right}};
    wait.type = kernel::wait_types::kAudioOutput;
    wait.object = index;
    kernel_.wait_current(ctx, std::move(wait));
}

// Runs when a blocked output's deadline has come; what it returns becomes the result of the game's
// call, unless the thread is put back to wait.
std::uint32_t Audio::output_continued(const EarlyKernel::Action& action) {
    const std::uint32_t index = action.value;
    // The channel may have been released while the thread slept.
    if (index >= kChannelCount || !channels_[index].reserved) return kErrorNotReserved;
    Channel& channel = channels_[index];
    const auto [buffer, left, right] = action.args;
    // Other calls may have changed the volumes during the wait; this block plays with those it was
    // submitted with.
    channel.volume_left = left;
    channel.volume_right = right;
    // Another thread blocked on the same channel may have filled it first;
    // this block then waits for its own turn. A thread that cannot wait (no
    // thread switching) is served at once rather than answered with nothing.
    const std::uint64_t ready = ready_at(channel);
    if (ready > kernel_.now_us && kernel_.dispatch_enabled) {
        // The deadline is the newly computed one, as the block that got in first has moved the
        // clock on.
        block_until_ready(kernel_.runtime->context(), index, ready, buffer, left, right);
        return 0;  // not written: the thread waits again
    }
    return submit_samples(index, buffer);
}

// Hands one block to the sink and advances the clock. It does not test for room, so callers must
// have found the channel reserved and compared ready_at with the present first.
std::uint32_t Audio::submit_samples(std::uint32_t index, std::uint32_t buffer) {
    Channel& channel = channels_[index];
    const std::uint64_t now = kernel_.now_us;
    // Taken before the clock changes below. The test of total_samples tells a channel that has had
    // no block yet, whose clock is still all zero, from one with sound behind it.
    const bool had_queued = channel.total_samples != 0 && channel.end_time_us() >= now;

    // Without a sink the block is dropped but the clock still advances, so the game sees the same
    // timing.
    if (sink_) {
        const bool mono = channel.format == kFormatMono;
        // A count of 16-bit values: a block of 1024 samples is 1024 values in mono, but 2048
        // values or 4096 bytes in stereo.
        const std::size_t count = mono ? channel.sample_count : 2 * std::size_t{channel.sample_count};
        quennivar::GuestMemory& memory = kernel_.runtime->memory;
        // A block outside guest memory is still played, as silence the host
        // never hears: the channel's clock runs on.
        if (memory.valid_range(buffer, 2 * count)) {
            // Guest samples are little-endian, so they are assembled value by value rather than
            // reinterpreted in the host's byte order.
            std::vector<std::uint8_t> bytes(2 * count);
            memory.copy_out(buffer, bytes);
            std::vector<std::int16_t> samples(count);
            for (std::size_t i = 0; i < count; ++i) {
                samples[i] = static_cast<std::int16_t>(quennivar::load_le16(&bytes[2 * i]));
            }
            // The volumes travel beside the samples, which are passed on unscaled.
            sink_(static_cast<std::int32_t>(index), samples, mono, channel.volume_left, channel.volume_right,
                  had_queued);
        }
    }

    // A channel still playing appends behind its last block; one that ran
    // dry starts again from the present.
    if (channel.end_time_us() >= now) {
        // Only the count grows and the start stays put, so the end is always rounded once from the
        // whole run and errors do not add up from block to block.
        channel.clock_samples += channel.sample_count;
    } else {
        channel.clock_start_us = now;
        channel.clock_samples = channel.sample_count;
    }
    // Unlike clock_samples, this keeps growing when the clock restarts.
    channel.total_samples += channel.sample_count;
    return channel.sample_count;
}

// ---- Handlers ----

void Audio::reserve(Runtime&, AllegrexContext& ctx) {
    // Signed, because a negative number asks for any free channel.
    const std::int32_t requested = signed_arg(ctx, 0);
    const std::uint32_t sample_count = arg(ctx, 1);
    const std::uint32_t format = arg(ctx, 2);
    if (requested >= static_cast<std::int32_t>(kNumberedChannels)) return set_result(ctx, kErrorInvalidChannel);
    std::int32_t index = requested;
    if (index < 0) {
        // Any channel: the highest-numbered free one.
        for (index = kNumberedChannels - 1; index >= 0 && channels_[static_cast<std::size_t>(index)].reserved;) {
            --index;
        }
        if (index < 0) return set_result(ctx, kErrorNoFreeChannel);
    }
    Channel& channel = channels_[static_cast<std::size_t>(index)];
    // Can only be true for a channel asked for by number, as the search above stops at a free one.
    if (channel.reserved) return set_result(ctx, kErrorAlreadyReserved);
    if (!valid_sample_count(sample_count)) return set_result(ctx, kErrorInvalidSampleCount);
    if (!valid_format(format)) return set_result(ctx, kErrorInvalidFormat);
    start_reservation(channel, sample_count, format);
    set_result(ctx, index);
}

void Audio::release(Runtime&, AllegrexContext& ctx) {
    const std::uint32_t index = arg(ctx, 0);
    if (index >= kNumberedChannels) return set_result(ctx, kErrorInvalidChannel);
    if (!channels_[index].reserved) return set_result(ctx, kErrorReleaseUnreserved);
    // Only the flag is cleared. A thread still waiting to output here is not woken; unless the
    // channel has been reserved again by the time its wait ends, it gets kErrorNotReserved.
    channels_[index].reserved = false;
    set_result(ctx, 0u);
}

void Audio::set_sample_count(Runtime&, AllegrexContext& ctx) {
    const std::uint32_t index = arg(ctx, 0);
    const std::uint32_t sample_count = arg(ctx, 1);
    if (index >= kNumberedChannels) return set_result(ctx, kErrorInvalidChannel);
    if (!channels_[index].reserved) return set_result(ctx, kErrorNotReserved);
    if (!valid_sample_count(sample_count)) return set_result(ctx, kErrorInvalidSampleCount);
    // Samples already on the clock stay, but ready_at uses the new size. With 2048 on the clock,
    // going from 1024 to 512 means the next block is accepted after 1536 played samples instead of
    // 1024.
    channels_[index].sample_count = sample_count;
    set_result(ctx, 0u);
}

void Audio::set_format(Runtime&, AllegrexContext& ctx) {
    const std::uint32_t index = arg(ctx, 0);
    const std::uint32_t format = arg(ctx, 1);
    if (index >= kNumberedChannels) return set_result(ctx, kErrorInvalidChannel);
    if (!channels_[index].reserved) return set_result(ctx, kErrorNotReserved);
    if (!valid_format(format)) return set_result(ctx, kErrorInvalidFormat);
    // Affects only how later blocks are read from guest memory; the clock counts samples per side,
    // so its timing is the same for mono and stereo.
    channels_[index].format = format;
    set_result(ctx, 0u);
}

void Audio::set_volumes(Runtime&, AllegrexContext& ctx) {
    const std::uint32_t index = arg(ctx, 0);
    const std::uint32_t left = arg(ctx, 1);
    const std::uint32_t right = arg(ctx, 2);
    if (index >= kNumberedChannels) return set_result(ctx, kErrorInvalidChannel);
    // Both volumes are checked before either is stored, so a refused call leaves the old pair
    // whole.
    if (left > kMaxVolume || right > kMaxVolume) return set_result(ctx, kErrorInvalidVolume);
    if (!channels_[index].reserved) return set_result(ctx, kErrorNotReserved);
    channels_[index].volume_left = left;
    channels_[index].volume_right = right;
    set_result(ctx, 0u);
}

void Audio::remaining_samples(Runtime&, AllegrexContext& ctx) {
    const std::uint32_t index = arg(ctx, 0);
    if (index >= kNumberedChannels) return set_result(ctx, kErrorInvalidChannel);
    const Channel& channel = channels_[index];
    if (!channel.reserved) return set_result(ctx, kErrorNotReserved);
    const std::uint64_t now = kernel_.now_us;
    // Also guards the subtraction below: long after the end, the samples played since the start
    // would exceed clock_samples and the unsigned result would wrap.
    if (channel.end_time_us() <= now) return set_result(ctx, 0u);
    // Samples not yet played; a sample part-way through counts as unplayed.
    const std::uint64_t played = samples_in(now - channel.clock_start_us);
    // With 2048 samples on the clock and 1000 microseconds gone at 44100 per second, 44 have
    // played and 2004 remain.
    set_result(ctx, static_cast<std::uint32_t>(channel.clock_samples - played));
}

void Audio::output_blocking_one_volume(Runtime&, AllegrexContext& ctx) {
    const std::uint32_t index = arg(ctx, 0);
    // output itself accepts any index below kChannelCount, so this narrower check is what keeps
    // the extra channel out of the numbered calls.
    if (index >= kNumberedChannels) return set_result(ctx, kErrorInvalidChannel);
    output(ctx, index, arg(ctx, 1), arg(ctx, 1), arg(ctx, 2), true);
}

void Audio::output_blocking(Runtime&, AllegrexContext& ctx) {
    const std::uint32_t index = arg(ctx, 0);
    if (index >= kNumberedChannels) return set_result(ctx, kErrorInvalidChannel);
    output(ctx, index, arg(ctx, 1), arg(ctx, 2), arg(ctx, 3), true);
}

void Audio::output_nonblocking(Runtime&, AllegrexContext& ctx) {
    const std::uint32_t index = arg(ctx, 0);
    if (index >= kNumberedChannels) return set_result(ctx, kErrorInvalidChannel);
    output(ctx, index, arg(ctx, 1), arg(ctx, 2), arg(ctx, 3), false);
}

void Audio::reserve_extra(Runtime&, AllegrexContext& ctx) {
    const std::uint32_t sample_count = arg(ctx, 0);
    Channel& channel = channels_[kExtraChannel];
    if (channel.reserved) return set_result(ctx, kErrorAlreadyReserved);
    if (!valid_sample_count(sample_count)) return set_result(ctx, kErrorInvalidSampleCount);
    // This call takes no format, so the extra channel starts as stereo.
    start_reservation(channel, sample_count, kFormatStereo);
    set_result(ctx, 0u);
}

void Audio::output_extra_blocking(Runtime&, AllegrexContext& ctx) {
    // One volume serves both sides. The check for a reservation is left to output.
    output(ctx, kExtraChannel, arg(ctx, 0), arg(ctx, 0), arg(ctx, 1), true);
}

void Audio::release_extra(Runtime&, AllegrexContext& ctx) {
    Channel& channel = channels_[kExtraChannel];
    if (!channel.reserved) return set_result(ctx, kErrorReleaseUnreserved);
    channel.reserved = false;
    set_result(ctx, 0u);
}

void register_audio(Audio& audio, Runtime& runtime) {
    // Registered in the library's own export order rather than by NID, so
    // that the registry file lists them as the library does.
    // clang-format off
    static constexpr quennivar::HleMethodRow<Audio> kRows[] = {
        {0x5EC81C55, &Audio::reserve},
        {0x6FC46853, &Audio::release},
        {0xCB2E439E, &Audio::set_sample_count},
        {0x95FD0C2D, &Audio::set_format},
        {0xB7E1D8E7, &Audio::set_volumes},
        {0xB011922F, &Audio::remaining_samples},
        {0x136CAF51, &Audio::output_blocking_one_volume},
        {0x13F592BC, &Audio::output_blocking},
        {0xE2D56B2D, &Audio::output_nonblocking},
        {0x01562BA3, &Audio::reserve_extra},
        {0x2D53F36E, &Audio::output_extra_blocking},
        {0x43196845, &Audio::release_extra},
    };
    // clang-format on
    quennivar::register_hle_table(runtime, "sceAudio", audio, kRows);
}

}  // namespace kelvra2::audio
