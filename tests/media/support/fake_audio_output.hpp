#pragma once
// A host audio device and clock that a test drives: the queues are byte
// counts that only the test and the back-pressure sleeps drain, and the
// clock moves only when the test or a sleep moves it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "media/audio/audio_channels.hpp"
#include "platform/audio.hpp"

namespace kelvra2::test {

inline constexpr std::uint64_t kMs = 1000000;  // nanoseconds
inline constexpr std::uint64_t kStart = 1000 * kMs;

// A device and clock that the test drives: queues are byte counts that only
// the test and the sleeps of back-pressure drain.
struct FakeDevice {
    std::uint64_t now = kStart;
    std::array<std::int64_t, audio::kChannelCount> queued{};
    std::array<std::int64_t, audio::kChannelCount> available{};
    std::vector<std::pair<std::size_t, std::vector<std::int16_t>>> puts;
    float gain = -1.0f;
    std::int64_t drain_bytes_per_ms = 0;
    std::uint32_t slept_ms = 0;
    bool fail_queued = false, fail_available = false, fail_put = false, fail_gain = false;
    // Fails the queue query after this many successful ones; -1 never.
    int queued_failure_after = -1;
};

class FakeOutput final : public platform::AudioOutput {
public:
    explicit FakeOutput(std::shared_ptr<FakeDevice> device) : device_(std::move(device)) {}

    std::int64_t queued_bytes(std::size_t stream) override {
        if (device_->fail_queued || device_->queued_failure_after == 0) return -1;
        if (device_->queued_failure_after > 0) --device_->queued_failure_after;
        return device_->queued[stream];
    }
    std::int64_t available_bytes(std::size_t stream) override {
        return device_->fail_available ? -1 : device_->available[stream];
    }
    bool put(std::size_t stream, std::span<const std::int16_t> samples) override {
        if (device_->fail_put) return false;
        device_->queued[stream] += static_cast<std::int64_t>(samples.size_bytes());
        device_->puts.emplace_back(stream, std::vector<std::int16_t>(samples.begin(), samples.end()));
        return true;
    }
    bool set_gain(float gain) override {
        if (device_->fail_gain) return false;
        device_->gain = gain;
        return true;
    }
    std::string error_text() override { return "fake failure"; }
    std::uint64_t now_ns() override { return device_->now; }
    void sleep_ms(std::uint32_t milliseconds) override {
        device_->now += milliseconds * kMs;
        device_->slept_ms += milliseconds;
        for (std::int64_t& bytes : device_->queued) {
            bytes = std::max<std::int64_t>(0, bytes - device_->drain_bytes_per_ms * milliseconds);
        }
    }

private:
    std::shared_ptr<FakeDevice> device_;
};

}  // namespace kelvra2::test
