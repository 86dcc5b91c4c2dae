/*
 * Plays the game's blocks on the host device, one stream per channel, and keeps the emulation from
 * running far ahead of it. submit scales a block to stereo, checks whether the stream ran dry,
 * puts a margin of silence in front if it did, waits while too much is queued, and then queues the
 * block. The State object holds the device, the options and the counters, and prints the counters
 * when it is destroyed. Device failures surface as Error exceptions, apart from the queue query
 * after a block is queued.
 */
#include "media/audio/native_audio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <string>

#include "runtime/environment.hpp"
#include "runtime/error.hpp"

namespace kelvra2::audio {
namespace {

using quennivar::Error;

constexpr std::uint64_t kNanosecondsPerMicrosecond = 1000;
constexpr std::uint64_t kMicrosecondsPerSecond = 1000000;
constexpr std::uint64_t kNanosecondsPerMillisecond = 1000000;
constexpr std::uint32_t kBackpressureSleepMs = 2;
// Three seconds: 3 * 1000 ms, each of 1,000,000 ns.
constexpr std::uint64_t kDrainTimeoutNs = 3 * 1000 * kNanosecondsPerMillisecond;
constexpr std::int32_t kUnitVolume = 0x8000;

// How long the device takes to play a queue of that many bytes.
std::uint64_t queue_duration_us(std::int64_t bytes) {
    // A failed query arrives as a negative count and gives a duration of 0.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0)) * kMicrosecondsPerSecond /
           platform::kAudioBytesPerSecond;
}

std::int16_t scale_sample(std::int16_t sample, std::uint32_t volume) {
    // Integer division truncates toward zero, as the scaling must.
    const std::int64_t scaled = std::int64_t{sample} * volume / kUnitVolume;
    // Volumes above 0x8000 amplify, so the product can leave the 16-bit range: 20000 at 0xFFFF
    // scales to 39999 and is held at 32767.
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(scaled, INT16_MIN, INT16_MAX));
}

std::uint32_t margin_frames(std::uint32_t margin_ms) {
    return static_cast<std::uint32_t>(std::uint64_t{margin_ms} * platform::kAudioFrameRate / 1000);
}

}  // namespace

// Reads leading blanks, one optional sign and digits up to the first other character, so "12abc"
// gives 12 and text without digits gives 0.
std::uint32_t parse_margin_ms(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Saturating at every digit keeps the 64-bit product from overflowing, however long the
        // text is.
        value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(text[i] - '0'), UINT32_MAX);
    }
    auto parsed = static_cast<std::uint32_t>(value);
    // Negation wraps modulo 2^32: "-5" becomes 4,294,967,291 and then meets the upper cap like any
    // other large number.
    if (negative) parsed = 0u - parsed;
    return std::min(parsed, kMaxMarginMs);
}

// The margin is part of the limit, so a larger margin does not by itself make submit wait.
std::int64_t queue_limit_bytes(std::uint32_t margin_ms) {
    return static_cast<std::int64_t>((std::uint64_t{margin_ms} + kQueueAllowanceMs) * platform::kAudioBytesPerSecond /
                                     1000);
}

NativeAudioOptions NativeAudioOptions::from_environment() {
    NativeAudioOptions options;
    // An unset variable leaves the default margin in place, whereas a set one without digits asks
    // for 0, which turns the margin off.
    if (const char* margin = std::getenv("KELVRA2_TEST_AUDIO_MARGIN_MS")) options.margin_ms = parse_margin_ms(margin);
    options.profiling = quennivar::env_present("KELVRA2_PROFILE");
    options.silent = quennivar::env_present("KELVRA2_AUDIO_SILENT");
    return options;
}

// Gives two samples per frame whatever the input. A mono sample feeds both sides, each with its
// own volume: 100 at left 0x8000 and right 0x4000 becomes 100 and 50.
std::vector<std::int16_t> scale_block(std::span<const std::int16_t> samples, bool mono, std::uint32_t left,
                                      std::uint32_t right) {
    if ((!mono && samples.size() % 2 != 0) || left > kMaxVolume || right > kMaxVolume) {
        throw Error("Invalid native audio block");
    }
    const std::size_t frames = mono ? samples.size() : samples.size() / 2;
    std::vector<std::int16_t> out(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::int16_t in_left = mono ? samples[i] : samples[2 * i];
        const std::int16_t in_right = mono ? samples[i] : samples[2 * i + 1];
        out[2 * i] = scale_sample(in_left, left);
        out[2 * i + 1] = scale_sample(in_right, right);
    }
    return out;
}

struct NativeAudio::State {
    NativeAudioOptions options;
    std::unique_ptr<platform::AudioOutput> output;
    std::vector<std::int16_t> margin;
    Statistics statistics;
    // When each stream's queue is expected to run out, host nanoseconds.
    std::array<std::uint64_t, kChannelCount> expected_drain{};

    // The silence is built once, two zero samples per frame, and queued again whenever a stream
    // has run dry. A margin too short for one whole frame leaves it empty, and submit then inserts
    // nothing.
    explicit State(NativeAudioOptions chosen)
        : options(chosen), margin(2 * std::size_t{margin_frames(chosen.margin_ms)}, 0) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ~State() {
        // Reads only the options and the counters, so it also works when the device failed to open
        // and output is null.
        write_statistics(std::cerr);
        // The device goes after the lines, as the last thing.
        output.reset();
    }

    void write_statistics(std::ostream& out) const {
        const Statistics& s = statistics;
        if (s.frames_submitted != 0) {
            out << "[audio] underruns=" << s.underruns << " underrun_ms=" << s.underrun_us / 1000
                << " margin_ms=" << options.margin_ms << " margins_inserted=" << s.margins_inserted << '\n';
        }
        if (!options.profiling) return;
        out << "[profile] native_audio_ms=" << static_cast<double>(s.call_ns_total) / 1e6
            << " max_audio_call_ms=" << static_cast<double>(s.call_ns_max) / 1e6
            << " max_queued_audio_ms=" << s.max_queued_bytes * 1000 / platform::kAudioBytesPerSecond
            << " audio_backpressure_waits=" << s.backpressure_waits << '\n';
        for (std::size_t channel = 0; channel < kChannelCount; ++channel) {
            if (s.submissions[channel] == 0) continue;
            out << "[profile] audio_channel=" << channel << " submissions=" << s.submissions[channel]
                << " empty_queue_submissions=" << s.empty_queue_submissions[channel] << '\n';
        }
    }

    std::int64_t queued(std::size_t channel) {
        const std::int64_t bytes = output->queued_bytes(channel);
        if (bytes < 0) throw Error("Cannot query audio queue: " + output->error_text());
        return bytes;
    }

    void put(std::size_t channel, std::span<const std::int16_t> samples) {
        if (!output->put(channel, samples)) throw Error("Cannot queue audio: " + output->error_text());
    }

    // No queued bytes is not enough to call a stream empty, since data may still be available for
    // playback; both counts must be 0.
    bool stream_empty(std::size_t channel, std::int64_t queued_bytes) {
        if (queued_bytes != 0) return false;
        const std::int64_t available = output->available_bytes(channel);
        if (available < 0) throw Error("Cannot query available audio: " + output->error_text());
        return available == 0;
    }

    // Holds the caller until the device has drained the stream to the
    // limit, and never longer than the drain timeout.
    void wait_for_drain(std::size_t channel, std::int64_t queued_bytes) {
        // The check runs before the new block is added, so the queue may exceed the limit by that
        // block afterwards.
        const std::int64_t limit = queue_limit_bytes(options.margin_ms);
        if (queued_bytes <= limit) return;
        ++statistics.backpressure_waits;
        const std::uint64_t deadline = output->now_ns() + kDrainTimeoutNs;
        for (;;) {
            output->sleep_ms(kBackpressureSleepMs);
            const std::int64_t bytes = output->queued_bytes(channel);
            if (bytes >= 0 && bytes <= limit) return;
            // A failed query ends the wait at once with the same error as a timeout, because
            // without a count there is no way to see progress.
            if (bytes < 0 || output->now_ns() >= deadline) {
                throw Error("Audio playback device stopped draining its queue");
            }
        }
    }
};

NativeAudio::NativeAudio() : state_(std::make_unique<State>(NativeAudioOptions::from_environment())) {
    platform::AudioOpenError error;
    state_->output = platform::open_sdl_audio_output(kChannelCount, error);
    if (!state_->output) {
        // The state goes as at the end of a run, its lines printed.
        state_.reset();
        switch (error.step) {
            // No usable sound device need not mean no game.
            case platform::AudioOpenStep::initialize:
                throw Error("Audio initialization: " + error.text + "; " + std::string(kRunWithoutSound));
            case platform::AudioOpenStep::open_device:
                throw Error("Cannot open audio device: " + error.text + "; " + std::string(kRunWithoutSound));
            case platform::AudioOpenStep::create_stream: throw Error("Cannot create audio stream: " + error.text);
        }
    }
}

NativeAudio::NativeAudio(NativeAudioOptions options, std::unique_ptr<platform::AudioOutput> output)
    : state_(std::make_unique<State>(options)) {
    state_->output = std::move(output);
}

// These are defaulted here, where State is a complete type, because unique_ptr needs that to
// delete it.
NativeAudio::NativeAudio(NativeAudio&&) noexcept = default;
NativeAudio& NativeAudio::operator=(NativeAudio&&) noexcept = default;
NativeAudio::~NativeAudio() = default;

void NativeAudio::submit(std::int32_t channel, std::span<const std::int16_t> samples, bool mono, std::uint32_t left,
                         std::uint32_t right, bool had_queued) {
    State& s = *state_;
    platform::AudioOutput& output = *s.output;
    const std::uint64_t entry_ns = s.options.profiling ? output.now_ns() : 0;
    // The cast turns a negative channel into a huge number, so one comparison rejects both ends of
    // the range.
    if (static_cast<std::uint32_t>(channel) >= kChannelCount) throw Error("Invalid native audio channel");
    const auto index = static_cast<std::size_t>(channel);
    if (samples.empty()) return;

    std::vector<std::int16_t> frames = scale_block(samples, mono, left, right);
    // Silent mode still queues blocks of the same length, so waiting, margins and statistics
    // behave as they do with sound.
    if (s.options.silent) std::fill(frames.begin(), frames.end(), 0);

    std::int64_t queued = s.queued(index);
    const bool empty = s.stream_empty(index, queued);
    const std::uint64_t now = output.now_ns();
    Statistics& stats = s.statistics;
    // An empty stream counts as an underrun only if the guest's channel was still playing and the
    // expected end has passed; a pause by the game is not one. With an expected end of 5,000,000
    // ns and a time of 12,500,000 ns, 7,500 microseconds are added.
    if (empty && had_queued && now > s.expected_drain[index]) {
        ++stats.underruns;
        stats.underrun_us += (now - s.expected_drain[index]) / kNanosecondsPerMicrosecond;
    }
    if (s.options.profiling) {
        // Tested before the count goes up, so that a channel's first block, which normally finds
        // its stream empty, is left out.
        if (stats.submissions[index] != 0 && empty) ++stats.empty_queue_submissions[index];
        ++stats.submissions[index];
    }
    if (empty && !s.margin.empty()) {
        s.put(index, s.margin);
        ++stats.margins_inserted;
        // The margin has changed the queue, so the wait below needs a fresh count.
        queued = s.queued(index);
    }
    s.wait_for_drain(index, queued);
    s.put(index, frames);

    // A failed query here only means the drain time is not known.
    const std::int64_t after = output.queued_bytes(index);
    if (after > 0) stats.max_queued_bytes = std::max(stats.max_queued_bytes, static_cast<std::uint64_t>(after));
    // Covers all that is queued, margin and earlier blocks included. After a failed query the
    // duration is 0, so the stream is expected to end now.
    s.expected_drain[index] = output.now_ns() + queue_duration_us(after) * kNanosecondsPerMicrosecond;
    // Counts the game's own frames without the margins; while it is 0, the underrun line is not
    // printed.
    stats.frames_submitted += frames.size() / 2;

    if (s.options.profiling) {
        // The time includes any wait for the device to drain. Calls that throw or bring no samples
        // never get here and are not counted.
        const std::uint64_t took = output.now_ns() - entry_ns;
        stats.call_ns_total += took;
        stats.call_ns_max = std::max(stats.call_ns_max, took);
    }
}

bool NativeAudio::set_gain(float gain) {
    // Must come before the clamp, which would let NaN through; infinities are refused too, while a
    // finite 2.5 simply becomes 1.0.
    if (!std::isfinite(gain)) throw Error("Invalid audio gain");
    if (!state_->output->set_gain(std::clamp(gain, 0.0f, 1.0f))) {
        throw Error("Cannot set audio gain: " + state_->output->error_text());
    }
    return true;
}

std::uint64_t NativeAudio::frames_submitted() const { return state_->statistics.frames_submitted; }

const NativeAudio::Statistics& NativeAudio::statistics() const { return state_->statistics; }

std::uint32_t NativeAudio::margin_ms() const { return state_->options.margin_ms; }

}  // namespace kelvra2::audio
