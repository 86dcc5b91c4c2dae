#pragma once
// The host's audio playback: one device in signed 16-bit stereo at 44,100
// frames per second, fed by a fixed number of streams that the device's own
// thread sums. The host audio output sees it through AudioOutput, which a
// test can replace with a fake device and clock; the SDL implementation puts
// and queries every stream under the device lock, since the device thread
// reads the streams at the same time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kelvra2::platform {

inline constexpr int kAudioFrameRate = 44100;
inline constexpr int kAudioChannels = 2;
// Bytes of one second of audio: 44,100 frames of two 16-bit samples.
inline constexpr std::uint64_t kAudioBytesPerSecond = 176400;

// An audio device with per-stream queues, as the host audio output uses it.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    // Bytes put on the stream and not yet played; negative on failure.
    virtual std::int64_t queued_bytes(std::size_t stream) = 0;
    // Bytes converted and ready for the device; negative on failure.
    virtual std::int64_t available_bytes(std::size_t stream) = 0;
    // Appends interleaved left/right samples to the stream; false on failure.
    virtual bool put(std::size_t stream, std::span<const std::int16_t> samples) = 0;
    // Scales the sum of the streams; false on failure.
    virtual bool set_gain(float gain) = 0;
    // The text of the last failure.
    virtual std::string error_text() = 0;
    // Monotonic host time in nanoseconds.
    virtual std::uint64_t now_ns() = 0;
    // Waits about that many milliseconds.
    virtual void sleep_ms(std::uint32_t milliseconds) = 0;
};

// The step at which opening the device failed.
enum class AudioOpenStep { initialize, open_device, create_stream };

struct AudioOpenError {
    AudioOpenStep step = AudioOpenStep::initialize;
    std::string text;
};

// Opens the default playback device with the given number of streams and
// starts it. On failure returns nothing, with the failed step and the
// system's text in error; whatever was set up is taken down again.
std::unique_ptr<AudioOutput> open_sdl_audio_output(std::size_t streams, AudioOpenError& error);

// The streams and their sum, without a device: what the device thread runs,
// and what the benchmarks measure. Not locked: its owner locks.
class AudioStreamMixer {
public:
    // Streams that hold interleaved 16-bit stereo at 44,100 frames per
    // second; check valid() before use.
    explicit AudioStreamMixer(std::size_t streams);
    ~AudioStreamMixer();
    AudioStreamMixer(const AudioStreamMixer&) = delete;
    AudioStreamMixer& operator=(const AudioStreamMixer&) = delete;

    // False when a stream could not be made.
    bool valid() const;
    std::size_t stream_count() const;
    bool put(std::size_t stream, std::span<const std::int16_t> samples);
    // Bytes waiting on the stream; negative on failure.
    std::int64_t available_bytes(std::size_t stream);
    void set_gain(float gain) { gain_ = gain; }
    // Fills out with the next samples of every stream summed in 32 bits,
    // scaled by the gain and clamped once; a stream that runs short adds
    // silence for the rest.
    void mix(std::span<std::int16_t> out);

private:
    struct Streams;
    std::unique_ptr<Streams> streams_;
    float gain_ = 1.0f;
};

}  // namespace kelvra2::platform
