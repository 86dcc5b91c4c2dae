// The controller library: host input history, samples on the guest-time
// grid with the records the guest reads, the blocked read, the script over
// host input, and the handlers' checks.

#include "display/controller.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "display/display.hpp"
#include "tests/display/support/timed_calls.hpp"
#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {
namespace {

using ctrl::Controller;
using ctrl::ControllerState;
using ctrl::ScriptEntry;

constexpr std::uint32_t kRead = 0x1F803938;
constexpr std::uint32_t kSetMode = 0x1F4011E6;
constexpr std::uint32_t kSetCycle = 0x6A2774F3;
constexpr std::uint32_t kSetIdle = 0xA7144800;

const ControllerState kNeutral{};
const ControllerState kCross{ctrl::kCross};
const ControllerState kCircleLeft{ctrl::kCircle, 0, 128};
const ControllerState kStart{ctrl::kStart, 128, 255};

// One 16-byte record as the guest reads it.
struct Record {
    std::uint32_t time = 0;
    std::uint32_t buttons = 0;
    std::uint8_t x = 0;
    std::uint8_t y = 0;

    bool operator==(const Record&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Record& r) {
    return out << "{" << r.time << " " << hex(r.buttons) << " " << int{r.x} << "," << int{r.y} << "}";
}

std::vector<Record> records_at(const quennivar::GuestMemory& memory, std::uint32_t address, std::uint32_t count) {
    std::vector<Record> records;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t at = address + 16 * i;
        records.push_back({memory.read32_checked(at), memory.read32_checked(at + 4), memory.read8_checked(at + 8),
                           memory.read8_checked(at + 9)});
        for (std::uint32_t pad = 10; pad < 16; ++pad) EXPECT_EQ(memory.read8_checked(at + pad), 0) << i;
    }
    return records;
}

class ControllerSamples : public ::testing::Test {
protected:
    // A buffer filled with a pattern, so that the padding bytes are seen being
    // zeroed.
    std::uint32_t buffer(std::uint32_t records) {
        const std::uint32_t address = 0x08800000;
        for (std::uint32_t i = 0; i < 16 * records; ++i) memory().write8_checked(address + i, 0xEE);
        return address;
    }
    std::vector<Record> read(std::uint32_t count, std::uint64_t now) {
        const std::uint32_t address = buffer(count);
        const std::uint32_t written = controller_.read_samples(memory(), address, count, now);
        return records_at(memory(), address, written);
    }
    quennivar::GuestMemory& memory() { return runtime_.memory; }

    quennivar::Runtime runtime_{quennivar::kRamSize32};
    Controller controller_;
};

TEST_F(ControllerSamples, PushingKeepsOneEntryPerChange) {
    controller_.push_input(kCross, 100);
    controller_.push_input(kCross, 200);  // no change
    controller_.push_input(kStart, 300);
    controller_.push_input(kCircleLeft, 300);  // same time: replaces
    EXPECT_EQ(controller_.history, (std::deque<ScriptEntry>{{100, kCross}, {300, kCircleLeft}}));
    EXPECT_EQ(controller_.latest, kCircleLeft);
    // Back to a state pushed before is a change.
    controller_.push_input(kCross, 400);
    EXPECT_EQ(controller_.history.size(), 3u);
}

// Entries older than 1.28 s of guest time fold into the baseline; the input
// they described is still reported for every later sample.
TEST_F(ControllerSamples, OldHistoryFoldsIntoTheBaseline) {
    controller_.push_input(kCross, 1000);
    controller_.push_input(kStart, 500000);
    controller_.push_input(kCircleLeft, 1780000);  // cutoff 500000: the entry at 1000 goes
    EXPECT_EQ(controller_.baseline, kCross);
    EXPECT_EQ(controller_.history.size(), 2u);
    EXPECT_EQ(controller_.state_at(0), kCross);  // the baseline stands for all before
    controller_.push_input(kCross, 1780001);     // cutoff 500001: the entry at 500000 goes
    EXPECT_EQ(controller_.baseline, kStart);
    EXPECT_EQ(controller_.history, (std::deque<ScriptEntry>{{1780000, kCircleLeft}, {1780001, kCross}}));
    EXPECT_EQ(controller_.state_at(600000), kStart);
    EXPECT_EQ(controller_.state_at(1780000), kCircleLeft);
    EXPECT_EQ(controller_.state_at(99999999), kCross);
    // A state held since long ago, never pruned, is still the input.
    Controller held;
    held.push_input(kStart, 5);
    EXPECT_EQ(held.state_at(100000000), kStart);
}

// The k most recent missed samples, each at its own time with the input in
// force then; the older ones are never delivered.
TEST_F(ControllerSamples, MissedSamplesKeepTheNewest) {
    controller_.push_input(kCross, display::frame_start(14) + 1);
    controller_.push_input(kNeutral, display::frame_start(17));
    const std::uint64_t now = display::frame_start(20) + 5;  // sample 20, 20 samples missed
    const std::vector<Record> records = read(8, now);
    std::vector<Record> expected;
    for (std::uint64_t i = 13; i <= 20; ++i) {
        const bool held = i >= 15 && i < 17;
        expected.push_back({static_cast<std::uint32_t>(display::frame_start(i)), held ? ctrl::kCross : 0, 128, 128});
    }
    EXPECT_EQ(records, expected);
    EXPECT_EQ(controller_.last_sample, 20u);
    // Nothing new in the same sample period.
    EXPECT_TRUE(read(8, display::frame_start(21) - 1).empty());
    EXPECT_EQ(read(8, display::frame_start(21)),
              (std::vector<Record>{{static_cast<std::uint32_t>(display::frame_start(21)), 0, 128, 128}}));
}

TEST_F(ControllerSamples, AtMostSixtyFourRecords) {
    controller_.cycle = 5555;
    const std::vector<Record> records = read(64, 5555 * 1000);
    ASSERT_EQ(records.size(), 64u);
    EXPECT_EQ(records.front().time, 5555u * 937);
    EXPECT_EQ(records.back().time, 5555u * 1000);
}

TEST_F(ControllerSamples, DigitalModeCentresTheSticks) {
    controller_.push_input(kCircleLeft, 0);
    controller_.cycle = 10000;
    EXPECT_EQ(read(1, 10000), (std::vector<Record>{{10000, ctrl::kCircle, 128, 128}}));
    controller_.mode = Controller::kModeAnalog;
    EXPECT_EQ(read(1, 20000), (std::vector<Record>{{20000, ctrl::kCircle, 0, 128}}));
}

// Sample times are written as their low 32 bits.
TEST_F(ControllerSamples, SampleTimeKeepsItsLowWord) {
    controller_.cycle = 10000;
    const std::uint64_t late = 0x100000000ull + 20000;
    EXPECT_EQ(read(1, late + 5), (std::vector<Record>{{20000 - 7296, 0, 128, 128}}));
}

// From its first entry's time on, the script alone decides the input.
TEST_F(ControllerSamples, ScriptOverridesHostInput) {
    controller_.mode = Controller::kModeAnalog;
    controller_.cycle = 250000;
    controller_.set_script({{1000000, kCross}, {1500000, kStart}});
    controller_.push_input(kCircleLeft, 0);
    controller_.push_input(kNeutral, 1250000);
    EXPECT_EQ(read(8, 2000000), (std::vector<Record>{
                                    {250000, ctrl::kCircle, 0, 128},
                                    {500000, ctrl::kCircle, 0, 128},
                                    {750000, ctrl::kCircle, 0, 128},
                                    {1000000, ctrl::kCross, 128, 128},
                                    {1250000, ctrl::kCross, 128, 128},
                                    {1500000, ctrl::kStart, 128, 255},
                                    {1750000, ctrl::kStart, 128, 255},
                                    {2000000, ctrl::kStart, 128, 255},
                                }));
}

// A change of the sampling cycle keeps what was delivered delivered: a finer
// grid does not hand out the samples between the last read and the change.
TEST_F(ControllerSamples, CycleChangeDeliversNoStaleBurst) {
    const std::uint64_t t = display::frame_start(100) + 10;
    EXPECT_EQ(read(1, t).size(), 1u);
    controller_.set_cycle(5555, t);
    EXPECT_TRUE(read(64, t + 1).empty());  // without the rebase: 64 records from before the change
    // The next sample of the new grid after the last delivered one.
    const std::uint64_t next = (display::frame_start(100) / 5555 + 1) * 5555;
    EXPECT_EQ(read(64, next), (std::vector<Record>{{static_cast<std::uint32_t>(next), 0, 128, 128}}));
    // Back to frames: the frame of the last delivered sample counts as read.
    controller_.set_cycle(0, next);
    EXPECT_TRUE(read(64, next).empty());
    EXPECT_EQ(read(64, display::frame_start(101)).size(), 1u);
}

// ---- Through the handlers and the kernel ----

class ControllerHandlers : public ::testing::Test {
protected:
    ControllerHandlers() { ctrl::register_ctrl(controller_, h_.kernel(), h_.runtime()); }
    std::uint32_t stub(std::uint32_t nid) { return h_.stub("sceCtrl", nid); }

    KernelHarness h_;
    Controller controller_;
};

TEST_F(ControllerHandlers, ChecksTheirArguments) {
    const std::uint32_t buffer = h_.scratch(16 * 64);
    const std::vector<Answer> answers =
        run_timed_calls(h_, {
                                {0, stub(kRead), {buffer, 65}},
                                {0, stub(kRead), {buffer, 0}},
                                {0, stub(kRead), {0x0A000000 - 16 * 3, 4}},  // the fourth record leaves RAM
                                {0, stub(kSetMode), {2}},
                                {0, stub(kSetMode), {1}},
                                {0, stub(kSetMode), {0}},
                                {0, stub(kSetCycle), {5554}},
                                {0, stub(kSetCycle), {20001}},
                                {0, stub(kSetCycle), {5555}},
                                {0, stub(kSetCycle), {20000}},
                                {0, stub(kSetCycle), {0}},
                                {0, stub(kSetIdle), {0xFFFFFFFE, 0}},
                                {0, stub(kSetIdle), {0, 129}},
                                {0, stub(kSetIdle), {0xFFFFFFFF, 128}},
                            });
    const std::vector<std::uint32_t> expected = {
        0x80000104, 0, 0x80000103, 0x80000107, 0, 1, 0x800001FE, 0x800001FE, 0, 5555, 20000, 0x800001FE, 0x800001FE, 0};
    ASSERT_EQ(answers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(hex(answers[i].v0), hex(expected[i])) << i;
    EXPECT_EQ(controller_.idle_reset, -1);
    EXPECT_EQ(controller_.idle_back, 128);
    EXPECT_EQ(controller_.last_sample, 0u);  // no read got as far as reading
}

// A read with nothing new blocks until the next sample time and then gets
// exactly the one sample of that time.
TEST_F(ControllerHandlers, BlockedReadGetsOneRecordAtItsDeadline) {
    const std::uint32_t buffer = h_.scratch(16 * 8);
    h_.memory().write32_checked(buffer, 0xDEADBEEF);
    controller_.push_input(kCross, 16000);
    const std::vector<Answer> answers = run_timed_calls(h_, {
                                                                {0, stub(kRead), {buffer, 8}},
                                                                {20000, stub(kRead), {buffer, 8}},
                                                                {20001, stub(kRead), {buffer, 8}},
                                                            });
    EXPECT_EQ(answers, (std::vector<Answer>{{1, 16683}, {1, 33366}, {1, 50050}}));
    EXPECT_EQ(records_at(h_.memory(), buffer, 1), (std::vector<Record>{{50050, ctrl::kCross, 128, 128}}));
}

// Another thread changes the sampling cycle while a read waits: the read
// never ends with zero records, and gets no samples from before the last one
// it delivered.
TEST(ControllerCycleChange, DuringABlockedRead) {
    struct Case {
        const char* name;
        std::uint32_t first_cycle;
        std::uint64_t first_read_at;   // delivers one sample
        std::uint64_t second_read_at;  // blocks
        std::uint64_t change_at;
        std::uint32_t new_cycle;
        Answer second;
        std::vector<std::uint32_t> record_times;
    };
    const Case cases[] = {
        // The wait ends at 11110, before the frame grid has a new sample:
        // the read waits on for the next frame.
        {"finer to coarser", 5555, 5555, 5555, 6000, 0, {1, 16683}, {16683}},
        // Delivered up to 16683: the finer grid's samples after it only.
        {"coarser to finer", 0, 16683, 16783, 20000, 5555, {3, 33366}, {22220, 27775, 33330}},
        {"finer to much coarser", 5555, 5555, 5555, 6000, 20000, {1, 20000}, {20000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelHarness h;
        Controller controller;
        ctrl::register_ctrl(controller, h.kernel(), h.runtime());
        const std::uint32_t read = h.stub("sceCtrl", kRead);
        const std::uint32_t set_cycle = h.stub("sceCtrl", kSetCycle);
        const std::uint32_t delay = h.kernel_calls().delay;
        const std::uint32_t buffer = h.scratch(16 * 64);
        h.spawn("changer", 20,
                h.function({
                    [&](Guest& g) {
                        g.call(delay, {static_cast<std::uint32_t>(c.change_at), 0});
                    },
                    [&](Guest& g) { g.call(set_cycle, {c.new_cycle}); },
                }));
        const std::vector<Answer> answers = run_timed_calls(h, {
                                                                   {0, set_cycle, {c.first_cycle}},
                                                                   {c.first_read_at, read, {buffer, 64}},
                                                                   {c.second_read_at, read, {buffer, 64}},
                                                               });
        ASSERT_EQ(answers.size(), 3u);
        EXPECT_EQ(answers[1], (Answer{1, c.first_read_at}));
        EXPECT_EQ(answers[2], c.second);
        std::vector<std::uint32_t> times;
        for (const Record& record : records_at(h.memory(), buffer, answers[2].v0)) times.push_back(record.time);
        EXPECT_EQ(times, c.record_times);
    }
}

}  // namespace
}  // namespace kelvra2::test
