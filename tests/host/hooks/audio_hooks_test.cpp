/*
 * Drives the audio sink and the gain listener against a fake device, so that the samples queued,
 * the time slept and the gain set can be read back. Each test builds its own Hooks and keeps the
 * device through a shared pointer, while the output owns the wrapper around it.
 */
#include "host/hooks/audio_hooks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/media/support/fake_audio_output.hpp"

namespace kelvra2::host {
namespace {

using test::FakeDevice;
using test::FakeOutput;

struct Hooks {
    // Must stay declared before output, whose initialiser uses this pointer: members are
    // initialised in the order of their declaration.
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    audio::NativeAudio output{{0, false, false}, std::make_unique<FakeOutput>(device)};
    kernel::EarlyKernel kernel;
};

TEST(AudioHooks, SinkQueuesTheBlockThenPacesToGuestTime) {
    Hooks h;
    std::vector<std::string> events;
    const audio::Audio::Sink sink = audio_sink(h.output, h.kernel, [&](std::uint64_t guest_us) {
        // The text holds the number of puts at the moment of pacing, so "after 1 puts" proves that
        // the block was queued first.
        events.push_back("pace to " + std::to_string(guest_us) + " after " + std::to_string(h.device->puts.size()) +
                         " puts");
    });
    h.kernel.now_us = 46440;
    const std::vector<std::int16_t> block = {1000, -1000, 2000};
    sink(7, block, true, 0x8000, 0x4000, false);
    ASSERT_EQ(h.device->puts.size(), 1u);
    EXPECT_EQ(h.device->puts[0].first, 7u);
    // Each mono sample becomes a left and right pair. 0x8000 leaves the sample as it is and 0x4000
    // halves it, so -1000 gives -1000, -500.
    EXPECT_EQ(h.device->puts[0].second, (std::vector<std::int16_t>{1000, 500, -1000, -500, 2000, 1000}));
    EXPECT_EQ(events, (std::vector<std::string>{"pace to 46440 after 1 puts"}));
    EXPECT_EQ(h.output.frames_submitted(), 3u);
}

TEST(AudioHooks, WithoutAWindowNothingPaces) {
    Hooks h;
    const audio::Audio::Sink sink = audio_sink(h.output, h.kernel, {});
    sink(0, std::vector<std::int16_t>{1, 2}, false, 0x8000, 0x8000, false);
    EXPECT_EQ(h.device->puts.size(), 1u);
    EXPECT_EQ(h.device->slept_ms, 0u);
}

TEST(AudioHooks, GainListenerSetsTheOutputGain) {
    Hooks h;
    const std::function<void(float)> listener = gain_listener(h.output);
    listener(0.25f);
    EXPECT_EQ(h.device->gain, 0.25f);
    listener(3.0f);
    // A gain above 1 reaches the device as 1.
    EXPECT_EQ(h.device->gain, 1.0f);
}

}  // namespace
}  // namespace kelvra2::host
