/*
 * Drives the guest's audio calls through the kernel harness and checks three things together: the
 * value each call returns, the guest time at which it returns, and the blocks that reach the sink.
 * Simple sequences go through run_calls; tests of waiting build guest functions from steps, where
 * a step makes a call and the next one reads its result from v0. Time moves only when guest
 * threads wait, so the expected times follow from sample counts at 44,100 per second. A channel
 * holds two pending blocks, and most timing cases rest on that limit.
 */
#include "media/audio/audio_channels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/kernel/support/call_sequence.hpp"
#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::audio {
namespace {

using test::Events;
using test::Guest;
using test::hex;
using test::KernelHarness;
using test::make_call;
using test::run_calls;
using test::StubCall;

constexpr const char* kModule = "sceAudio";
// With the sign bit set the number asks for a free channel; the reserve cases show that 0x80000000
// does the same.
constexpr std::uint32_t kAnyChannel = 0xFFFFFFFF;  // a0 = -1
// 1,024 samples at 44,100 per second: 23,219.95 us, so a block ends 23,220 us
// after it starts, two blocks 46,440 us after, and so on.
constexpr std::uint64_t kBlockUs = 23220;

// One call of the sink as the test saw it.
struct SinkCall {
    std::int32_t channel;
    // A copy, because the sink receives only a view of the block.
    std::vector<std::int16_t> samples;
    bool mono;
    std::uint32_t left;
    std::uint32_t right;
    // Whether earlier blocks of the channel were still to be played when this one came in; false
    // on a fresh channel and after it has run dry.
    bool had_queued;
    // Guest time at which the block was accepted, which can be well before it starts to play.
    std::uint64_t now;
};

// The harness with the audio channels installed, stubs for their handlers
// and a sink that records every block.
struct Channels {
    // Must stay above audio, which is built from this harness's kernel and is destroyed before it.
    KernelHarness h;
    Audio audio{h.kernel()};
    std::vector<SinkCall> sunk;
    // Guest addresses that steps pass to g.call; 0 until the constructor has looked them up.
    std::uint32_t reserve = 0, release = 0, set_length = 0, set_format = 0, set_volume = 0, remaining = 0;
    std::uint32_t output_one_volume = 0, output = 0, output_nonblocking = 0;
    // The extra channel has calls of its own and appears as number 8 at the sink.
    std::uint32_t extra_reserve = 0, extra_output = 0, extra_release = 0;

    Channels() {
        register_audio(audio, h.runtime());
        // The lambda keeps this, so a Channels object must stay in place while its audio can still
        // call the sink.
        audio.set_sink([this](std::int32_t channel, std::span<const std::int16_t> samples, bool mono,
                              std::uint32_t left, std::uint32_t right, bool had_queued) {
            sunk.push_back(
                {channel, {samples.begin(), samples.end()}, mono, left, right, had_queued, h.kernel().now_us});
        });
        reserve = h.stub(kModule, 0x5EC81C55);
        release = h.stub(kModule, 0x6FC46853);
        set_length = h.stub(kModule, 0xCB2E439E);
        set_format = h.stub(kModule, 0x95FD0C2D);
        set_volume = h.stub(kModule, 0xB7E1D8E7);
        remaining = h.stub(kModule, 0xB011922F);
        output_one_volume = h.stub(kModule, 0x136CAF51);
        output = h.stub(kModule, 0x13F592BC);
        output_nonblocking = h.stub(kModule, 0xE2D56B2D);
        extra_reserve = h.stub(kModule, 0x01562BA3);
        extra_output = h.stub(kModule, 0x2D53F36E);
        extra_release = h.stub(kModule, 0x43196845);
    }

    // A block of count values counting up from first.
    std::uint32_t block(std::uint32_t count, std::int16_t first = 1) {
        // The count is in 16-bit values and not in samples: a stereo block of 1,024 samples needs
        // 2,048 of them, or 4,096 bytes.
        const std::uint32_t address = h.scratch(2 * count);
        for (std::uint32_t i = 0; i < count; ++i) {
            h.memory().write16_checked(address + 2 * i, static_cast<std::uint16_t>(first + static_cast<int>(i)));
        }
        return address;
    }

    // Lets a test compare the whole order of acceptance times at once, including how many blocks
    // there were.
    std::vector<std::uint64_t> sink_times() const {
        std::vector<std::uint64_t> times;
        for (const SinkCall& call : sunk) times.push_back(call.now);
        return times;
    }
};

// A guest step that logs the last call's v0 and the guest time.
std::string result_at(const Guest& g) { return hex(g.v0()) + " at " + std::to_string(g.now()); }

// Calls with two bad arguments show which check comes first: channel 9 with 63 samples reports the
// channel, and a reserved channel with 63 samples reports the reservation.
TEST(AudioChannels, ReserveChecksChannelThenStateThenCountThenFormat) {
    struct Case {
        const char* label;
        std::vector<std::uint32_t> reserved_first;  // channels reserved before the call
        std::uint32_t channel, count, format;
        std::uint32_t expected;
    };
    // Counts are multiples of 64 from 64 to 65,472, which is 65,536 - 64. A search for a free
    // channel goes from the top down, so with 5, 6 and 7 taken it returns 4.
    const Case cases[] = {
        {"smallest block", {}, 0, 64, kFormatStereo, 0},
        {"largest block", {}, 7, 65472, kFormatMono, 7},
        {"63 samples", {}, 0, 63, kFormatStereo, kErrorInvalidSampleCount},
        {"65,536 samples", {}, 0, 65536, kFormatStereo, kErrorInvalidSampleCount},
        {"not a multiple of 64", {}, 0, 100, kFormatStereo, kErrorInvalidSampleCount},
        {"format 1", {}, 0, 64, 1, kErrorInvalidFormat},
        {"channel 8 is not numbered", {}, 8, 64, kFormatStereo, kErrorInvalidChannel},
        {"channel checked before the count", {}, 9, 63, kFormatStereo, kErrorInvalidChannel},
        {"reserved channel before the count", {3}, 3, 63, kFormatStereo, kErrorAlreadyReserved},
        {"any: the highest free one", {5, 6, 7}, kAnyChannel, 64, kFormatStereo, 4},
        {"any: a negative number other than -1", {7}, 0x80000000, 64, kFormatStereo, 6},
        {"any with none free", {0, 1, 2, 3, 4, 5, 6, 7}, kAnyChannel, 64, kFormatStereo, kErrorNoFreeChannel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new harness per case, as reservations left by one case would change the result of the
        // next.
        Channels s;
        std::vector<StubCall> calls;
        for (std::uint32_t channel : c.reserved_first) calls.push_back({s.reserve, {channel, 1024, kFormatStereo}});
        calls.push_back({s.reserve, {c.channel, c.count, c.format}});
        const std::vector<std::uint32_t> results = run_calls(s.h, calls);
        ASSERT_EQ(results.size(), calls.size());
        // The reservations made first are only preparation; the result under test is the last one.
        EXPECT_EQ(hex(results.back()), hex(c.expected));
        // Success returns the channel number and failure a large error code, so a small expected
        // value means there is a channel to look at.
        if (c.expected < kChannelCount) {
            const Audio::Channel& channel = s.audio.channel(c.expected);
            EXPECT_TRUE(channel.reserved);
            EXPECT_EQ(channel.sample_count, c.count);
            EXPECT_EQ(channel.format, c.format);
            // Reserving sets full volume, so a guest can play without a volume call before.
            EXPECT_EQ(channel.volume_left, kMaxVolume);
        }
    }
}

TEST(AudioChannels, ConfigurationCallsCheckTheirArgumentsInOrder) {
    Channels s;
    const std::uint32_t buffer = s.block(2048);
    // Call i belongs to entry i of expected, so the two lists have to change together. The order
    // matters too: the first seven calls need channel 0 unreserved, and the later ones need it
    // reserved until the first release succeeds.
    const std::vector<StubCall> calls = {
        {s.set_length, {0, 128}},                 // not reserved yet
        {s.set_format, {0, kFormatMono}},         // not reserved yet
        {s.set_volume, {0, 0x10000, 0}},          // volume checked before the reservation
        {s.set_volume, {0, 0x100, 0x100}},        // not reserved
        {s.remaining, {0}},                       // not reserved
        {s.output, {0, 0x8000, 0x8000, buffer}},  // not reserved
        {s.release, {0}},                         // not reserved
        {s.reserve, {0, 1024, kFormatStereo}},
        {s.set_length, {0, 100}},
        {s.set_length, {8, 128}},
        {s.set_format, {0, 0x20}},
        {s.set_volume, {0, 0x8000, 0x10000}},
        {s.set_volume, {0, 0x1234, 0x4321}},
        {s.set_length, {0, 64}},
        {s.set_format, {0, kFormatMono}},
        {s.output, {8, 0x8000, 0x8000, buffer}},  // the extra channel only through its own calls
        {s.output_nonblocking, {0, 0xFFFF, 0x10000, buffer}},
        {s.release, {0}},
        {s.release, {0}},
    };
    const std::vector<std::uint32_t> expected = {
        kErrorNotReserved,
        kErrorNotReserved,
        kErrorInvalidVolume,
        kErrorNotReserved,
        kErrorNotReserved,
        kErrorNotReserved,
        kErrorReleaseUnreserved,
        0,
        kErrorInvalidSampleCount,
        kErrorInvalidChannel,
        kErrorInvalidFormat,
        kErrorInvalidVolume,
        0,
        0,
        0,
        kErrorInvalidChannel,
        kErrorInvalidVolume,
        0,
        kErrorReleaseUnreserved,
    };
    const std::vector<std::uint32_t> results = run_calls(s.h, calls);
    // Has to hold before the loop, which indexes results by the length of expected.
    ASSERT_EQ(results.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(hex(results[i]), hex(expected[i])) << "call " << i;
    const Audio::Channel& channel = s.audio.channel(0);
    EXPECT_FALSE(channel.reserved);
    EXPECT_EQ(channel.sample_count, 64u) << "release keeps the settings";
    EXPECT_EQ(channel.format, kFormatMono);
    // The refused output asked for 0xFFFF on the left and 0x10000 on the right. Neither was
    // stored, so both sides are checked before either is changed.
    EXPECT_EQ(channel.volume_left, 0x1234u);
    EXPECT_EQ(channel.volume_right, 0x4321u);
    // Each output in the list is refused, so no block may come through.
    EXPECT_TRUE(s.sunk.empty());
}

// The third call returns when the first block has ended and a place is free, not when its own
// block has played.
TEST(AudioChannels, TwoBlocksAreTakenAtOnceAndTheThirdWaitsOneBlock) {
    Channels s;
    const std::uint32_t buffer = s.block(2048);
    // The steps run later, inside h.run(); here they are only put together. Each makes its call
    // last, and the step after it starts once the call has returned.
    s.h.boot(s.h.function({
        [&](Guest& g) {
            g.call(s.reserve, {0, 1024, kFormatStereo});
        },
        [&](Guest& g) {
            g.call(s.output, {0, 0x8000, 0x4000, buffer});
        },
        [&](Guest& g) {
            g.log("first " + result_at(g));
            g.call(s.output, {0, 0x8000, 0x4000, buffer});
        },
        [&](Guest& g) {
            g.log("second " + result_at(g));
            g.call(s.output, {0, 0x8000, 0x4000, buffer});
        },
        [&](Guest& g) { g.log("third " + result_at(g)); },
    }));
    s.h.run();
    // An output returns the number of samples taken, 0x400 = 1,024, whether or not it had to wait.
    EXPECT_EQ(s.h.events(), (Events{"main: first 0x00000400 at 0", "main: second 0x00000400 at 0",
                                    "main: third 0x00000400 at " + std::to_string(kBlockUs)}));
    ASSERT_EQ(s.sunk.size(), 3u);
    EXPECT_EQ(s.sink_times(), (std::vector<std::uint64_t>{0, 0, kBlockUs}));
    EXPECT_FALSE(s.sunk[0].had_queued) << "a fresh channel plays nothing yet";
    EXPECT_TRUE(s.sunk[1].had_queued);
    EXPECT_TRUE(s.sunk[2].had_queued);
    for (const SinkCall& call : s.sunk) {
        EXPECT_EQ(call.channel, 0);
        EXPECT_FALSE(call.mono);
        EXPECT_EQ(call.samples.size(), 2048u);
        // The samples arrive as the guest wrote them; the volumes come beside them, and applying
        // them is left to the sink.
        EXPECT_EQ(call.samples[0], 1);
        EXPECT_EQ(call.samples[2047], 2048);
        EXPECT_EQ(call.left, 0x8000u);
        EXPECT_EQ(call.right, 0x4000u);
    }
    EXPECT_EQ(s.audio.channel(0).total_samples, 3072u);
    // The end is worked out from all 3,072 samples at once, so the rounding of single blocks does
    // not add up.
    EXPECT_EQ(s.audio.channel(0).end_time_us(), samples_end_us(0, 3072));
}

// Two blocks fill the channel, the third is refused as busy instead of waiting, and yet its
// volumes of 0x400 and 0x500 stay on the channel.
TEST(AudioChannels, NonBlockingRefusalStillTakesTheVolumes) {
    Channels s;
    const std::uint32_t buffer = s.block(1024);
    const std::vector<std::uint32_t> results = run_calls(s.h, {{s.reserve, {2, 1024, kFormatMono}},
                                                               {s.output_nonblocking, {2, 0x100, 0x200, buffer}},
                                                               {s.output_one_volume, {2, 0x300, buffer}},
                                                               {s.output_nonblocking, {2, 0x400, 0x500, buffer}}});
    // The first result is the channel number from the reservation, the next two are sample counts.
    EXPECT_EQ(results, (std::vector<std::uint32_t>{2, 1024, 1024, kErrorOutputBusy}));
    ASSERT_EQ(s.sunk.size(), 2u);
    EXPECT_TRUE(s.sunk[0].mono);
    EXPECT_EQ(s.sunk[0].samples.size(), 1024u) << "a mono block has one value per sample";
    EXPECT_EQ(s.sunk[1].left, 0x300u) << "one volume for both sides";
    EXPECT_EQ(s.sunk[1].right, 0x300u);
    EXPECT_EQ(s.audio.channel(2).volume_left, 0x400u);
    EXPECT_EQ(s.audio.channel(2).volume_right, 0x500u);
    EXPECT_EQ(s.audio.channel(2).total_samples, 2048u) << "the refused block is not counted";
}

// Releasing does not wake the waiting thread. It sleeps until the first block would have ended,
// then finds the channel unreserved and returns the error.
TEST(AudioChannels, ReleaseWhileBlockedEndsTheOutputWithNotReserved) {
    Channels s;
    const std::uint32_t buffer = s.block(2048);
    const std::uint32_t player = s.h.function({
        [&](Guest& g) {
            g.call(s.output, {1, 0x8000, 0x8000, buffer});
        },
        [&](Guest& g) {
            g.call(s.output, {1, 0x8000, 0x8000, buffer});
        },
        [&](Guest& g) {
            g.call(s.output, {1, 0x8000, 0x8000, buffer});
        },
        [&](Guest& g) { g.log("third " + result_at(g)); },
    });
    // A lower number runs first, so the player at 20 goes ahead of main at 40 as soon as main
    // yields.
    s.h.spawn("player", 20, player);
    s.h.boot(s.h.function({
                 [&](Guest& g) {
                     g.call(s.reserve, {1, 1024, kFormatStereo});
                 },
                 [&](Guest& g) {
                     // The player runs first (higher priority) and now waits.
                     g.call(s.h.kernel_calls().yield, {0});
                 },
                 [&](Guest& g) {
                     g.log("releases");
                     g.call(s.release, {1});
                 },
             }),
             "main", 40);
    s.h.run();
    EXPECT_EQ(s.h.events(), (Events{"main: releases", "player: third 0x80260001 at " + std::to_string(kBlockUs)}));
    // The block of the waiting call is dropped, since the reservation is checked again before
    // anything is sent on.
    EXPECT_EQ(s.sunk.size(), 2u);
}

// Guards the second look after a wait: two threads wake at the same moment for one free place, and
// the one that comes second must wait again.
TEST(AudioChannels, TwoThreadsBlockedOnOneChannelNeverQueueThreeBlocks) {
    Channels s;
    const std::uint32_t buffer = s.block(2048);
    auto player = [&](const std::string& name) {
        // The name is copied into the logging step because the step runs long after this call has
        // returned and its argument is gone.
        return s.h.function({
            [&](Guest& g) {
                g.call(s.output, {0, 0x8000, 0x8000, buffer});
            },
            [&, name](Guest& g) { g.log(name + " " + result_at(g)); },
        });
    };
    const std::uint32_t a = player("A");
    const std::uint32_t b = player("B");
    const std::uint32_t start = s.h.kernel_calls().start;
    // Filled in by one step and read by later ones, so they live outside the steps and are
    // captured by reference.
    std::int32_t a_id = 0, b_id = 0;
    s.h.boot(s.h.function({
                 [&](Guest& g) {
                     g.call(s.reserve, {0, 1024, kFormatStereo});
                 },
                 [&](Guest& g) {
                     // This output and the next fill the channel before either player exists.
                     g.call(s.output, {0, 0x8000, 0x8000, buffer});
                 },
                 [&](Guest& g) {
                     g.call(s.output, {0, 0x8000, 0x8000, buffer});
                 },
                 [&](Guest& g) {
                     // Both players find the channel full and wait for the same moment.
                     a_id = g.kernel().create_thread("A", a, 20, 0x1000, 0, 0);
                     b_id = g.kernel().create_thread("B", b, 20, 0x1000, 0, 0);
                     // At priority 20 against main's 30, A runs up to its wait before main goes on
                     // to start B, which fixes the order of the two.
                     g.call(start, {static_cast<std::uint32_t>(a_id), 0, 0});
                 },
                 [&](Guest& g) {
                     g.call(start, {static_cast<std::uint32_t>(b_id), 0, 0});
                 },
             }),
             "main", 30);
    s.h.run();
    // A's block goes in when the first block has played; B's only when the
    // second has, so never more than two blocks are pending.
    EXPECT_EQ(s.sink_times(), (std::vector<std::uint64_t>{0, 0, kBlockUs, samples_end_us(0, 2048)}));
    EXPECT_EQ(s.h.events(), (Events{"A: A 0x00000400 at " + std::to_string(kBlockUs),
                                    "B: B 0x00000400 at " + std::to_string(samples_end_us(0, 2048))}));
}

TEST(AudioChannels, LongPlaybackKeepsToTheSampleClock) {
    // A thread that feeds one channel back to back with 16 s of audio in
    // 64-sample blocks: each block goes in exactly when the block before the
    // last one has played, to the microsecond rounded up, never earlier.
    Channels s;
    constexpr std::uint32_t kBlocks = 11025;  // 705,600 samples: 16 s
    // 64 stereo samples, read again for each block.
    const std::uint32_t buffer = s.block(128);
    std::uint32_t submitted = 0;
    // Declared before it is assigned, because the last step refers to it; by the time that step
    // runs it holds the function's address.
    std::uint32_t entry = 0;
    entry = s.h.function({
        [&](Guest& g) {
            g.call(s.reserve, {0, 64, kFormatStereo});
        },
        [&](Guest& g) {
            g.call(s.output, {0, 0x8000, 0x8000, buffer});
        },
        [&](Guest& g) {
            // Steps lie 4 bytes apart, so entry + 4 is the second step and the reservation is not
            // repeated. The count goes up after each output, which ends the loop after exactly
            // kBlocks of them.
            if (++submitted < kBlocks) g.jump(entry + 4);  // the output step again
        },
    });
    s.h.boot(entry);
    s.h.run(10 * kBlocks);
    ASSERT_EQ(s.sunk.size(), kBlocks);
    // Blocks 0 and 1 go in without waiting, so the rule starts with block 2.
    for (std::uint32_t k = 2; k < kBlocks; ++k) {
        // Block 2 goes in when one block has played: 64 samples last 1,451.25 us, rounded up to
        // 1,452. Block 3 follows at 2,903 and not at 2,904, as the time comes from the total and
        // not from rounded blocks.
        ASSERT_EQ(s.sunk[k].now, samples_end_us(0, 64ull * (k - 1))) << "block " << k;
    }
    // Blocks of a truncated 1,451 us each would have ended 2.7 ms early.
    EXPECT_EQ(s.audio.channel(0).end_time_us(), 16000000u);
}

// Calls take no guest time here, so the delays alone set the moments of reading: 0, 10,000, 23,219
// and 23,220 us after the block went in.
TEST(AudioChannels, RemainingSamplesFollowGuestTime) {
    Channels s;
    const std::uint32_t buffer = s.block(2048);
    std::vector<std::uint32_t> remaining;
    s.h.boot(s.h.function({
        [&](Guest& g) {
            g.call(s.reserve, {0, 1024, kFormatStereo});
        },
        [&](Guest& g) { g.call(s.remaining, {0}); },
        [&](Guest& g) {
            remaining.push_back(g.v0());
            g.call(s.output, {0, 0x8000, 0x8000, buffer});
        },
        [&](Guest& g) { g.call(s.remaining, {0}); },
        [&](Guest& g) {
            remaining.push_back(g.v0());
            g.call(s.h.kernel_calls().delay, {10000, 0});
        },
        [&](Guest& g) { g.call(s.remaining, {0}); },
        [&](Guest& g) {
            remaining.push_back(g.v0());
            // 10,000 + 13,219 = 23,219 us, in which 1,023.96 samples pass; the count of played
            // samples is rounded down, so one remains.
            g.call(s.h.kernel_calls().delay, {13219, 0});
        },
        [&](Guest& g) { g.call(s.remaining, {0}); },
        [&](Guest& g) {
            remaining.push_back(g.v0());
            g.call(s.h.kernel_calls().delay, {1, 0});
        },
        [&](Guest& g) { g.call(s.remaining, {0}); },
        [&](Guest& g) { remaining.push_back(g.v0()); },
    }));
    s.h.run();
    // Before any block; right after one of 1,024; 441 played after 10 ms;
    // at 23,219 us the last sample is not quite played; at 23,220 it is.
    EXPECT_EQ(remaining, (std::vector<std::uint32_t>{0, 1024, 583, 1, 0}));
}

// The guest's timing must not depend on the buffer: a block that cannot be read still returns
// 1,024 and takes up its 23,220 us, while the sink gets nothing.
TEST(AudioChannels, BlockOutsideGuestMemoryPlaysWithoutReachingTheSink) {
    Channels s;
    const std::vector<std::uint32_t> results =
        run_calls(s.h, {{s.reserve, {0, 1024, kFormatStereo}}, {s.output, {0, 0x8000, 0x8000, 0x0BFFF000}}});
    EXPECT_EQ(results, (std::vector<std::uint32_t>{0, 1024}));
    EXPECT_TRUE(s.sunk.empty());
    EXPECT_EQ(s.audio.channel(0).end_time_us(), kBlockUs);
}

// Without a new start the second block would be placed right after the first, in a time already
// past, and would count as played at once.
TEST(AudioChannels, ChannelThatRanDryStartsAgainFromThePresent) {
    Channels s;
    const std::uint32_t buffer = s.block(2048);
    s.h.boot(s.h.function({
        [&](Guest& g) {
            g.call(s.reserve, {0, 1024, kFormatStereo});
        },
        [&](Guest& g) {
            g.call(s.output, {0, 0x8000, 0x8000, buffer});
        },
        [&](Guest& g) {
            // Far longer than the 23,220 us of the block, so nothing is pending when the next
            // output comes.
            g.call(s.h.kernel_calls().delay, {100000, 0});
        },
        [&](Guest& g) {
            g.call(s.output, {0, 0x8000, 0x8000, buffer});
        },
    }));
    s.h.run();
    ASSERT_EQ(s.sunk.size(), 2u);
    EXPECT_FALSE(s.sunk[1].had_queued) << "the first block had played long before";
    EXPECT_EQ(s.audio.channel(0).clock_start_us, 100000u);
    EXPECT_EQ(s.audio.channel(0).end_time_us(), 100000u + kBlockUs);
    // The total goes on counting across the restart, while the end time covers just the 1,024
    // samples since the new clock start.
    EXPECT_EQ(s.audio.channel(0).total_samples, 2048u);
}

// These calls take no channel number, and a successful reservation returns 0 rather than 8. The
// one volume given is used for both sides.
TEST(AudioChannels, ExtraChannelHasItsOwnCalls) {
    Channels s;
    const std::uint32_t buffer = s.block(2048);
    const std::vector<std::uint32_t> results = run_calls(s.h, {
                                                                  {s.extra_release, {}},
                                                                  {s.extra_reserve, {100}},
                                                                  {s.extra_reserve, {1024}},
                                                                  {s.extra_reserve, {1024}},
                                                                  {s.extra_output, {0x10000, buffer}},
                                                                  {s.extra_output, {0x2000, buffer}},
                                                                  {s.extra_release, {}},
                                                              });
    EXPECT_EQ(results, (std::vector<std::uint32_t>{kErrorReleaseUnreserved, kErrorInvalidSampleCount, 0,
                                                   kErrorAlreadyReserved, kErrorInvalidVolume, 1024, 0}));
    ASSERT_EQ(s.sunk.size(), 1u);
    EXPECT_EQ(s.sunk[0].channel, 8);
    EXPECT_FALSE(s.sunk[0].mono);
    EXPECT_EQ(s.sunk[0].samples.size(), 2048u);
    EXPECT_EQ(s.sunk[0].left, 0x2000u);
    EXPECT_EQ(s.sunk[0].right, 0x2000u);
}

TEST(AudioChannels, WaitingOutputTakesTheCurrentBlockLength) {
    // A block length changed while a thread waits applies to its block.
    Channels s;
    // Large enough for 2,048 stereo samples, the length the third block has by the time it is
    // read.
    const std::uint32_t buffer = s.block(4096);
    const std::uint32_t player = s.h.function({
        [&](Guest& g) {
            g.call(s.output, {0, 0x8000, 0x8000, buffer});
        },
        [&](Guest& g) {
            g.call(s.output, {0, 0x8000, 0x8000, buffer});
        },
        [&](Guest& g) {
            g.call(s.output, {0, 0x8000, 0x8000, buffer});
        },
        [&](Guest& g) { g.log("third " + result_at(g)); },
    });
    s.h.spawn("player", 20, player);
    s.h.boot(s.h.function({
                 [&](Guest& g) {
                     g.call(s.reserve, {0, 1024, kFormatStereo});
                 },
                 [&](Guest& g) { g.call(s.h.kernel_calls().yield, {0}); },
                 [&](Guest& g) {
                     // Runs while the player waits in its third output, which was called when the
                     // length was still 1,024.
                     g.call(s.set_length, {0, 2048});
                 },
             }),
             "main", 40);
    s.h.run();
    // The new length shows in the result, 0x800 = 2,048, but not in the time: the wait still ends
    // with the first block.
    EXPECT_EQ(s.h.events(), (Events{"player: third 0x00000800 at " + std::to_string(kBlockUs)}));
    ASSERT_EQ(s.sunk.size(), 3u);
    EXPECT_EQ(s.sunk[2].samples.size(), 4096u);
}

}  // namespace
}  // namespace kelvra2::audio
