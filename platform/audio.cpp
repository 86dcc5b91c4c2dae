/*
 * Plays several sample streams through one SDL device by summing them on the device's own thread.
 * Callers append samples with put, which queues them in one SDL stream each; when the device wants
 * data, SDL calls fill, and the mixer drains the streams into the device buffer. The streams and
 * the gain are shared by both threads, so the output's methods take the device lock around the
 * mixer, which has none itself. The output is built first and then opened, and its destructor
 * undoes whatever part of the opening succeeded.
 */
#include "platform/audio.hpp"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace kelvra2::platform {
namespace {

// About 23 ms of sound for each request: 1024 frames / 44,100 per second.
constexpr Uint16 kDeviceBufferFrames = 1024;

std::int16_t clamp_sample(std::int32_t value) {
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(value, INT16_MIN, INT16_MAX));
}

}  // namespace

// ---- Streams and their sum ----

struct AudioStreamMixer::Streams {
    // The number asked for, kept so that valid() can tell whether fewer were made.
    std::size_t requested = 0;
    std::vector<SDL_AudioStream*> streams;
    // Both buffers live between calls so that the device thread reuses their memory instead of
    // allocating for each mix of the same size.
    std::vector<std::int32_t> sum;
    std::vector<std::int16_t> scratch;

    ~Streams() {
        for (SDL_AudioStream* stream : streams) {
            if (stream != nullptr) SDL_FreeAudioStream(stream);
        }
    }
};

AudioStreamMixer::AudioStreamMixer(std::size_t streams) : streams_(std::make_unique<Streams>()) {
    streams_->requested = streams;
    for (std::size_t i = 0; i < streams; ++i) {
        // Input and output formats are equal, so SDL converts nothing and the stream serves as a
        // plain queue.
        SDL_AudioStream* stream = SDL_NewAudioStream(AUDIO_S16LSB, kAudioChannels, kAudioFrameRate, AUDIO_S16LSB,
                                                     kAudioChannels, kAudioFrameRate);
        // Stopping early leaves the list shorter than requested, which is what valid() detects;
        // the streams already made are freed with Streams.
        if (stream == nullptr) return;
        streams_->streams.push_back(stream);
    }
}

// Defaulted here because the unique_ptr can only delete Streams where its definition is known.
AudioStreamMixer::~AudioStreamMixer() = default;

bool AudioStreamMixer::valid() const { return streams_->streams.size() == streams_->requested; }

std::size_t AudioStreamMixer::stream_count() const { return streams_->streams.size(); }

bool AudioStreamMixer::put(std::size_t stream, std::span<const std::int16_t> samples) {
    if (stream >= streams_->streams.size()) return false;
    // An empty span may hold a null pointer, which SDL would report as an error, so it succeeds
    // without a call.
    if (samples.empty()) return true;
    return SDL_AudioStreamPut(streams_->streams[stream], samples.data(), static_cast<int>(samples.size_bytes())) == 0;
}

std::int64_t AudioStreamMixer::available_bytes(std::size_t stream) {
    if (stream >= streams_->streams.size()) return -1;
    return SDL_AudioStreamAvailable(streams_->streams[stream]);
}

void AudioStreamMixer::mix(std::span<std::int16_t> out) {
    std::vector<std::int32_t>& sum = streams_->sum;
    std::vector<std::int16_t>& scratch = streams_->scratch;
    sum.assign(out.size(), 0);
    scratch.resize(out.size());
    const int wanted = static_cast<int>(out.size() * sizeof(std::int16_t));
    for (SDL_AudioStream* stream : streams_->streams) {
        const int got = SDL_AudioStreamGet(stream, scratch.data(), wanted);
        // SDL answers in bytes, or negative on failure, which counts as silence. Only the samples
        // really delivered are added, because the rest of scratch may still hold those of the
        // stream before.
        const std::size_t samples = got > 0 ? static_cast<std::size_t>(got) / sizeof(std::int16_t) : 0;
        for (std::size_t i = 0; i < samples; ++i) sum[i] += scratch[i];
    }
    // Unity gain skips the float arithmetic and keeps the integer sum exact.
    if (gain_ == 1.0f) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = clamp_sample(sum[i]);
        return;
    }
    // A sum of nine streams stays far inside the exact integers of a float.
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Clamping after the gain saves loud sums that the gain brings back into range: 30000 +
        // 10000 at gain 0.5 gives 20000, whereas clamping first would give 16383.
        out[i] = clamp_sample(static_cast<std::int32_t>(static_cast<float>(sum[i]) * gain_));
    }
}

// ---- The device ----

namespace {

class SdlAudioOutput final : public AudioOutput {
public:
    explicit SdlAudioOutput(std::size_t streams) : mixer_(streams) {}

    ~SdlAudioOutput() override {
        // The device thread reads the streams: it stops before they go.
        if (device_ != 0) SDL_CloseAudioDevice(device_);
        // SDL counts the starts of a subsystem, so this is done only if open() made one that
        // succeeded.
        if (subsystem_started_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    bool open(AudioOpenError& error) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return fail(error, AudioOpenStep::initialize);
        // Set at once, so that the destructor also balances the start when a later step fails.
        subsystem_started_ = true;
        if (!mixer_.valid()) return fail(error, AudioOpenStep::create_stream);
        SDL_AudioSpec wanted{};
        wanted.freq = kAudioFrameRate;
        wanted.format = AUDIO_S16LSB;
        wanted.channels = kAudioChannels;
        wanted.samples = kDeviceBufferFrames;
        wanted.callback = &SdlAudioOutput::fill;
        // The callback gets this raw pointer, so the object must stay at its address while the
        // device is open.
        wanted.userdata = this;
        SDL_AudioSpec obtained{};
        // No changes allowed: the device converts to what it really plays.
        device_ = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
        if (device_ == 0) return fail(error, AudioOpenStep::open_device);
        // Devices open paused.
        SDL_PauseAudioDevice(device_, 0);
        return true;
    }

    std::int64_t queued_bytes(std::size_t stream) override {
        Lock lock(device_);
        return mixer_.available_bytes(stream);
    }

    // Both formats are the same: every queued byte is ready for the device.
    std::int64_t available_bytes(std::size_t stream) override { return queued_bytes(stream); }

    bool put(std::size_t stream, std::span<const std::int16_t> samples) override {
        Lock lock(device_);
        return mixer_.put(stream, samples);
    }

    bool set_gain(float gain) override {
        // Under the lock the gain cannot change in the middle of a mix.
        Lock lock(device_);
        mixer_.set_gain(gain);
        return true;
    }

    std::string error_text() override { return SDL_GetError(); }

    std::uint64_t now_ns() override {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }

    void sleep_ms(std::uint32_t milliseconds) override { SDL_Delay(milliseconds); }

private:
    // Holds the device lock, which the device thread holds while it mixes.
    class Lock {
    public:
        // While the lock is held SDL does not run the callback, so it should cover only short
        // work, or the device runs late.
        explicit Lock(SDL_AudioDeviceID device) : device_(device) { SDL_LockAudioDevice(device_); }
        ~Lock() { SDL_UnlockAudioDevice(device_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        SDL_AudioDeviceID device_;
    };

    static void SDLCALL fill(void* userdata, Uint8* stream, int length) {
        auto* self = static_cast<SdlAudioOutput*>(userdata);
        // The length is in bytes: 4096 bytes are 2048 samples, or 1024 stereo frames.
        self->mixer_.mix(std::span(reinterpret_cast<std::int16_t*>(stream),
                                   static_cast<std::size_t>(length) / sizeof(std::int16_t)));
    }

    bool fail(AudioOpenError& error, AudioOpenStep step) {
        error.step = step;
        // Copied right away, before the clean-up that follows a failure can change SDL's text.
        error.text = SDL_GetError();
        return false;
    }

    // Destroyed only after the destructor's body has closed the device, so the callback no longer
    // runs when the streams are freed.
    AudioStreamMixer mixer_;
    SDL_AudioDeviceID device_ = 0;
    bool subsystem_started_ = false;
};

}  // namespace

std::unique_ptr<AudioOutput> open_sdl_audio_output(std::size_t streams, AudioOpenError& error) {
    auto output = std::make_unique<SdlAudioOutput>(streams);
    // On failure the output goes out of scope here, and its destructor takes down what was
    // started.
    if (!output->open(error)) return nullptr;
    return output;
}

}  // namespace kelvra2::platform
