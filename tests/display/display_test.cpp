// The display library: the frame grid at the native and the engine rates,
// the frame-buffer latch, the error codes, and the vertical-blank waits
// through the kernel.

#include "display/display.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "kernel/engine_rate.hpp"
#include "tests/display/support/timed_calls.hpp"
#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {
namespace {

using display::Display;
using Framebuffer = Display::Framebuffer;

// These numbers select functions of sceDisplay. stub() turns one into the target of a guest call,
// so the handler tests go through the kernel instead of calling the library from C++.
constexpr std::uint32_t kFrameRate = 0xDBA6C4C4;
constexpr std::uint32_t kSetMode = 0x0E20F177;
constexpr std::uint32_t kSetFrameBuffer = 0x289D82FE;
constexpr std::uint32_t kGetFrameBuffer = 0xEEDA2E54;
constexpr std::uint32_t kVcount = 0x9C6EAAD7;
constexpr std::uint32_t kIsInVblank = 0x4D4E10EC;
constexpr std::uint32_t kLineCount = 0x210EAB3A;
constexpr std::uint32_t kWaitVblankStart = 0x984C27E7;
constexpr std::uint32_t kWaitVblankStartCallbacks = 0x46F186C3;
constexpr std::uint32_t kWaitVblank = 0x36CDFADE;

// An aligned address where a frame buffer is accepted. The tests add offsets to tell buffers
// apart; an offset of 8 is enough to break the alignment.
constexpr std::uint32_t kEdram = 0x04000000;
// One past the last byte: a buffer may end exactly here, but not 16 bytes later.
constexpr std::uint32_t kRamEnd = 0x0A000000;  // 32 MiB from 0x08000000

// Sets the global engine rate for one scope. The grid functions take no rate argument and follow
// this global, so a rate left behind would change the results of whatever runs next.
class EngineRate {
public:
    // saved_ is initialised before the body assigns, so it holds the old rate. Guards can nest,
    // since destructors run in reverse order and the outermost rate comes back last.
    explicit EngineRate(std::uint32_t rate) : saved_(engine_rate_hz) { engine_rate_hz = rate; }
    ~EngineRate() { engine_rate_hz = saved_; }

private:
    std::uint32_t saved_;
};

// ---- The frame grid ----

struct GridCase {
    // 0 selects the native rate; the other values are frames per second.
    std::uint32_t rate;
    std::uint64_t first_frame_start;  // start(1)
    // Microseconds from a frame start during which is_in_vblank holds.
    std::uint64_t vblank_width;
    // Used only for the engine rates. The native row has 0 here because its lines are counted over
    // 1001000 us and not over a second.
    std::uint64_t lines_per_second;
};

// Frame starts are cut to whole microseconds, not rounded. 60 native frames take 1001000 us, so
// the first starts at 16683.33, stored as 16683; at 240 Hz 4166.67 becomes 4166.
const GridCase kGrids[] = {
    {0, 16683, 731, 0},  // the native rate counts 17160 lines in 1001000 us
    {120, 8333, 365, 120 * 286},
    {240, 4166, 182, 240 * 286},
};

// Probes both sides of each edge, since an off-by-one in a comparison shows only there. The first
// start and the blank's width are checked against the table's numbers before they are used to
// place the probes.
TEST(FrameGrid, BoundariesAtEachRate) {
    for (const GridCase& c : kGrids) {
        SCOPED_TRACE("rate " + std::to_string(c.rate));
        EngineRate rate(c.rate);
        const std::uint64_t s1 = c.first_frame_start;
        EXPECT_EQ(display::frame_start(1), s1);
        EXPECT_EQ(display::vblank_width(), c.vblank_width);
        struct Point {
            std::uint64_t t;
            std::uint64_t index;
            bool in_vblank;
            std::uint64_t next;
        };
        const std::uint64_t s2 = display::frame_start(2);
        // Frame 0 opens without a blank. Later blanks include their first microsecond and exclude
        // their end: at the native rate 17413 (16683 + 730) is still inside and 17414 is outside.
        const Point points[] = {
            {0, 0, false, s1},
            {s1 - 1, 0, false, s1},
            {s1, 1, true, s2},  // a time exactly at a frame start gives the following frame
            {s1 + c.vblank_width - 1, 1, true, s2},
            {s1 + c.vblank_width, 1, false, s2},
            {s2 - 1, 1, false, s2},
            {s2, 2, true, display::frame_start(3)},
        };
        for (const Point& p : points) {
            SCOPED_TRACE("t=" + std::to_string(p.t));
            EXPECT_EQ(display::frame_index(p.t), p.index);
            EXPECT_EQ(display::is_in_vblank(p.t), p.in_vblank);
            EXPECT_EQ(display::next_frame_time(p.t), p.next);
        }
    }
}

// The closed form of the frame index is the definition: the largest k whose
// start is not later than t. Checked at every microsecond of three seconds.
TEST(FrameGrid, FrameIndexIsTheLastFrameStartedAtEveryMicrosecond) {
    for (const GridCase& c : kGrids) {
        SCOPED_TRACE("rate " + std::to_string(c.rate));
        EngineRate rate(c.rate);
        // k is never reset within a rate: starts only grow with t, so one forward walk finds the
        // last frame started without using the closed form that is being checked.
        std::uint64_t k = 0;
        // Three seconds hold 179 native frame starts, enough for the fractions of a microsecond to
        // pass through their whole cycle many times.
        for (std::uint64_t t = 0; t < 3000000; ++t) {
            while (display::frame_start(k + 1) <= t) ++k;
            // An assertion that ends the test, because a wrong formula would otherwise report up
            // to three million failures.
            ASSERT_EQ(display::frame_index(t), k) << t;
            // The kernel has a count of its own. Both must give the same number at the same
            // microsecond, or a guest would see two different frame counters.
            ASSERT_EQ(display::frame_index(t), kernel::EarlyKernel::vblank_count(t)) << t;
        }
    }
}

TEST(FrameGrid, AccumulatedLines) {
    for (const GridCase& c : kGrids) {
        SCOPED_TRACE("rate " + std::to_string(c.rate));
        EngineRate rate(c.rate);
        EXPECT_EQ(display::accumulated_lines(0), 0u);
        // The native rate is measured over 1001000 us because only there is its line count whole:
        // 17160 lines, or 60 frames of 286.
        EXPECT_EQ(display::accumulated_lines(c.rate == 0 ? 1001000 : 1000000),
                  c.rate == 0 ? 17160u : c.lines_per_second);
        // 286 lines to a frame: ten frames have begun just after the tenth
        // frame start.
        EXPECT_EQ(display::accumulated_lines(display::frame_start(10) + 1) / 286, 10u);
    }
    // Years of guest time do not overflow the intermediate product.
    EngineRate native(0);
    // The time is about 31.7 years, a whole multiple of 1001000 us, so the expected count has no
    // rounding in it. Time multiplied by 17160 is about 1.72e19, close below the unsigned 64-bit
    // limit of 1.84e19.
    EXPECT_EQ(display::accumulated_lines(1001000ull * 1000000000), 17160ull * 1000000000);
}

// ---- Handlers ----

class DisplayHandlers : public ::testing::Test {
protected:
    // Builds a fresh kernel at the given rate and registers display_ with it. It must run before
    // h(), stub() or a call builder is used, since they all dereference harness_. Tests that loop
    // over cases call it once per case.
    void install(std::uint32_t rate = 0, display::VcountHook vcount = {}, display::VblankStartHook vblank_start = {}) {
        harness_.emplace(HarnessOptions{rate});
        display::register_display(display_, harness_->kernel(), harness_->runtime(), std::move(vcount),
                                  std::move(vblank_start),
                                  [this](std::string_view kind, const quennivar::AllegrexContext&, std::uint64_t now) {
                                      // Records a wait as its kind and the guest time of the call,
                                      // for example wait_start@16683.
                                      traces_.push_back(std::string(kind) + "@" + std::to_string(now));
                                  });
        // Runs for each accepted set call, whether or not that buffer is ever shown.
        display_.set_frame_hook([this](const Framebuffer& fb) { frames_.push_back(fb); });
    }

    KernelHarness& h() { return *harness_; }
    std::uint32_t stub(std::uint32_t nid) { return harness_->stub("sceDisplay", nid); }

    // Only describes the call; nothing happens until run_timed_calls runs the list at the given
    // guest times.
    TimedCall set_buffer(std::uint64_t at, std::uint32_t address, std::uint32_t stride, std::uint32_t format,
                         std::uint32_t sync) {
        return {at, stub(kSetFrameBuffer), {address, stride, format, sync}};
    }
    // Reads the frame buffer into three scratch words.
    TimedCall get_buffer(std::uint64_t at, std::uint32_t which) {
        // The 12 bytes are taken once and reused, so each read overwrites the one before it. The
        // address belongs to the harness that was current at that moment, which limits these reads
        // to one harness in a test.
        if (words_ == 0) words_ = h().scratch(12);
        return {at, stub(kGetFrameBuffer), {words_, words_ + 4, words_ + 8, which}};
    }
    // The result of the latest get_buffer call that has run, in the order address, stride, format.
    // It has to be read before the next such call.
    Framebuffer got() { return {h().read_word(words_), h().read_word(words_ + 4), h().read_word(words_ + 8)}; }

    // Declared before harness_ and so destroyed after it: the registered handlers write to this
    // object for as long as the kernel exists.
    Display display_;
    std::optional<KernelHarness> harness_;
    std::vector<Framebuffer> frames_;
    std::vector<std::string> traces_;
    std::uint32_t words_ = 0;
};

// A wrong mode and a wrong size have different codes, and a size larger than the screen is refused
// just like a smaller one.
TEST_F(DisplayHandlers, SetModeAcceptsOnlyTheNativeMode) {
    install();
    display_.width = 1;  // proves that the accepted call sets the size
    const std::vector<Answer> answers = run_timed_calls(h(), {
                                                                 {0, stub(kSetMode), {1, 480, 272}},
                                                                 {0, stub(kSetMode), {0, 480, 270}},
                                                                 {0, stub(kSetMode), {0, 512, 272}},
                                                                 {0, stub(kSetMode), {0, 480, 272}},
                                                             });
    // An answer is v0 with the guest time of the return. The times stay 0 because this call does
    // not block.
    EXPECT_EQ(answers, (std::vector<Answer>{{0x80000107, 0}, {0x80000104, 0}, {0x80000104, 0}, {0, 0}}));
    EXPECT_EQ(display_.width, 480u);
    EXPECT_EQ(display_.height, 272u);
}

// Rows with two faults show the order of the checks by the code that comes back: sync first, then
// the exemption for address 0, then format, stride and finally the address.
TEST_F(DisplayHandlers, SetFrameBufferChecksInOrder) {
    struct Case {
        const char* name;
        std::uint32_t address, stride, format, sync;
        std::uint32_t expected;
    };
    // The highest start for 272 lines of 1024 pixels at 4 bytes: 0x0A000000 - 0x110000 =
    // 0x09EF0000. A 16-bit format needs half of that and may start at 0x09F78000.
    const std::uint32_t last_fit = kRamEnd - 4 * 272 * 1024;
    const Case cases[] = {
        {"sync 2", kEdram, 512, 3, 2, 0x80000107},
        {"sync 2 at address 0", 0, 512, 3, 2, 0x80000107},
        {"format 4", kEdram, 512, 4, 0, 0x80000109},
        {"format before stride", kEdram, 100, 4, 0, 0x80000109},
        {"stride 256", kEdram, 256, 3, 0, 0x80000104},
        {"stride 511", kEdram, 511, 3, 0, 0x80000104},
        {"stride 768", kEdram, 768, 3, 0, 0x80000104},
        {"stride before address", kEdram + 8, 768, 3, 0, 0x80000104},
        {"misaligned", kEdram + 8, 512, 3, 0, 0x80000103},
        {"leaves RAM", last_fit + 16, 1024, 3, 0, 0x80000103},
        {"outside guest memory", 0x02000000, 512, 0, 0, 0x80000103},
        {"ends at the end of RAM", last_fit, 1024, 3, 0, 0},
        {"16-bit at the end of RAM", kRamEnd - 2 * 272 * 1024, 1024, 1, 0, 0},
        {"address 0 skips every check", 0, 7, 9, 0, 0},
        {"address 0 next frame", 0, 7, 9, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the counters left by the previous case. This has to come before install, which
        // sets the frame hook on this object.
        display_ = Display{};
        frames_.clear();
        install();
        const std::vector<Answer> answers =
            run_timed_calls(h(), {set_buffer(0, c.address, c.stride, c.format, c.sync)});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(hex(answers[0].v0), hex(c.expected));
        const bool accepted = c.expected == 0;
        EXPECT_EQ(display_.set_count, accepted ? 1u : 0u);
        EXPECT_EQ(frames_.size(), accepted ? 1u : 0u);
        if (accepted) {
            // The hook gets the arguments as passed, even the stride 7 and format 9 that go
            // unchecked with address 0.
            EXPECT_EQ(frames_[0], (Framebuffer{c.address, c.stride, c.format}));
        } else {
            // A refused call must leave no trace, so the requested buffer is still the initial
            // one.
            EXPECT_EQ(display_.requested, Framebuffer{});
        }
        harness_.reset();
    }
}

// A switch for the next frame shows from the first call at or after the
// next frame start; a second one in the same frame replaces the buffer and
// keeps the latch; an immediate set drops a latched switch.
TEST_F(DisplayHandlers, LatchedSwitchAppliesAtTheNextFrame) {
    install();
    const Framebuffer a{kEdram, 512, 3};
    const Framebuffer b{kEdram + 0x100000, 512, 0};
    const Framebuffer c{kEdram + 0x80000, 512, 1};
    const Framebuffer d{kEdram + 0x40000, 1024, 2};
    const Framebuffer e{kEdram + 0x20000, 512, 3};
    struct Expect {
        Framebuffer got;
        std::uint64_t change_count;
    };
    std::vector<TimedCall> calls;
    std::vector<std::optional<Expect>> expects;
    // Fills both lists together, so that expects[i] always belongs to calls[i]; set calls have no
    // expectation.
    auto add = [&](TimedCall call, std::optional<Expect> expect = std::nullopt) {
        calls.push_back(std::move(call));
        expects.push_back(expect);
    };
    add(set_buffer(0, a.address, a.stride, a.format, 0));
    add(set_buffer(20000, b.address, b.stride, b.format, 1));  // frame 1: latched for frame 2 (33366)
    add(get_buffer(20000, 1), Expect{a, 1});
    // Selector 0 reads the buffer last asked for and selector 1 the one on show, so b is visible
    // here at once while a stays on show.
    add(get_buffer(20000, 0), Expect{b, 1});
    add(set_buffer(25000, c.address, c.stride, c.format, 1));  // same frame: replaces b
    // The last microsecond of frame 1. One later, c appears and the change count goes from 1 to 2;
    // b was replaced before it was shown and is not counted.
    add(get_buffer(33365, 1), Expect{a, 1});
    add(get_buffer(33366, 1), Expect{c, 2});
    add(get_buffer(40000, 1), Expect{c, 2});
    add(set_buffer(40000, d.address, d.stride, d.format, 1));  // latched for frame 3 ...
    add(set_buffer(40000, e.address, e.stride, e.format, 0));  // ... and dropped
    add(get_buffer(60000, 1), Expect{e, 3});
    add(get_buffer(60000, 0), Expect{e, 3});

    // Each expectation is checked in the step after its call.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // All reads share the same three words, so a result must be compared before the next call
        // overwrites it. The last call has no successor; its result is checked after the run.
        if (i + 1 < calls.size() && expects[i]) {
            // The expectation is captured by value, because the hook runs later, when this loop
            // has finished.
            calls[i + 1].before = [this, expect = *expects[i], i](Guest&) {
                SCOPED_TRACE("call " + std::to_string(i));
                EXPECT_EQ(got(), expect.got);
                EXPECT_EQ(display_.change_count, expect.change_count);
            };
        }
    }
    const std::vector<Answer> answers = run_timed_calls(h(), calls);
    for (const Answer& answer : answers) EXPECT_EQ(answer.v0, 0u);
    EXPECT_EQ(got(), e);
    // Three changes for five accepted calls: a, c and e were shown, b and d were not.
    EXPECT_EQ(display_.change_count, 3u);
    EXPECT_EQ(display_.set_count, 5u);
    EXPECT_FALSE(display_.pending);
    EXPECT_EQ(frames_, (std::vector<Framebuffer>{a, b, c, d, e}));
}

TEST_F(DisplayHandlers, GetFrameBufferChecksEveryPointerFirst) {
    install();
    const std::uint32_t word = h().word(0x5A5A5A5A);
    const std::vector<Answer> answers =
        run_timed_calls(h(), {
                                 set_buffer(0, kEdram, 512, 3, 0),
                                 {0, stub(kGetFrameBuffer), {word, 0x00000004, 0, 1}},  // the second is invalid
                                 {0, stub(kGetFrameBuffer), {word, 0, 0, 2}},
                                 {0, stub(kGetFrameBuffer), {0, 0, 0, 1}},
                                 {0, stub(kGetFrameBuffer), {0, word, 0, 1}},
                             });
    // Address 4 is refused as a pointer and selector 2 as a mode. A zero pointer is no error: that
    // output is left out and the call still returns 0.
    EXPECT_EQ(answers, (std::vector<Answer>{{0, 0}, {0x80000103, 0}, {0x80000107, 0}, {0, 0}, {0, 0}}));
    EXPECT_EQ(h().read_word(word), 512u);  // only the last call wrote, its stride
}

TEST_F(DisplayHandlers, CountsAndRate) {
    struct Case {
        std::uint32_t rate;
        float frames_per_second;
    };
    // The bits are those of the float 59.94006, which is 60 frames in 1001000 us.
    for (const Case& c : {Case{0, std::bit_cast<float>(0x426FC29Fu)}, Case{120, 120.0f}, Case{240, 240.0f}}) {
        SCOPED_TRACE(c.rate);
        std::vector<std::uint32_t> vcount_hook_saw;
        install(c.rate,
                [&](quennivar::Runtime&, quennivar::AllegrexContext& ctx) { vcount_hook_saw.push_back(ctx.gpr[2]); });
        // Needs the rate that install has just put in effect; computed earlier, it would belong to
        // another grid.
        const std::uint64_t s1 = display::frame_start(1);
        const std::vector<Answer> answers =
            run_timed_calls(h(), {
                                     {0, stub(kFrameRate), {}},
                                     {0, stub(kIsInVblank), {}},
                                     {s1, stub(kIsInVblank), {}},
                                     {s1, stub(kVcount), {}},
                                     {s1 + display::vblank_width(), stub(kIsInVblank), {}},
                                     {1001000, stub(kVcount), {}},
                                     {1001000, stub(kLineCount), {}},
                                 });
        ASSERT_EQ(answers.size(), 7u);
        EXPECT_EQ(answers[0].v0, kUnwrittenV0);  // the rate goes to f0 only
        // Compares bits, so that a rate differing only in its last digit fails.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(h().ctx().fpr[0]), std::bit_cast<std::uint32_t>(c.frames_per_second));
        EXPECT_EQ(answers[1].v0, 0u);
        EXPECT_EQ(answers[2].v0, 1u);
        EXPECT_EQ(answers[3].v0, 1u);
        EXPECT_EQ(answers[4].v0, 0u);
        // 1001000 us is the exact start of native frame 60; at 120 Hz it lies in frame 120.
        EXPECT_EQ(answers[5].v0, display::frame_index(1001000));
        EXPECT_EQ(answers[6].v0, display::accumulated_lines(1001000));
        EXPECT_EQ(vcount_hook_saw, (std::vector<std::uint32_t>{1, answers[5].v0}));
        harness_.reset();
    }
}

// The two kinds of wait differ inside a blank: the start waits go on to the next frame start,
// while the vblank wait returns at once. At 16683 the first returns at 33366 and the second at
// 16683.
TEST_F(DisplayHandlers, VblankWaitsBlockUntilTheNextFrameStart) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::uint64_t at;
        std::uint32_t nid;
        std::uint64_t returns_at;
        const char* trace;
    };
    // The table needs a 120 Hz frame start before there is a harness to set the rate. It gives
    // 8333, and 364 more is the last microsecond of that blank.
    EngineRate probe(120);
    const std::uint64_t s120 = display::frame_start(1);
    const Case cases[] = {
        {"start, at a frame start", 0, 16683, kWaitVblankStart, 33366, "wait_start@16683"},
        {"start, inside frame 0", 0, 100, kWaitVblankStart, 16683, "wait_start@100"},
        {"vblank, at a frame start", 0, 16683, kWaitVblank, 16683, "wait_vblank@16683"},
        {"vblank, at the end of the blank", 0, 17413, kWaitVblank, 17413, "wait_vblank@17413"},
        {"vblank, after the blank", 0, 17414, kWaitVblank, 33366, "wait_vblank@17414"},
        {"vblank, frame 0 has none", 0, 0, kWaitVblank, 16683, "wait_vblank@0"},
        {"start with callbacks", 0, 100, kWaitVblankStartCallbacks, 16683, "wait_start_cb@100"},
        {"start at 120 Hz", 120, s120, kWaitVblankStart, 16666, "wait_start@8333"},
        {"vblank at 120 Hz", 120, s120 + 364, kWaitVblank, s120 + 364, "wait_vblank@8697"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // install does not clear the traces, so those of the previous case have to go first.
        traces_.clear();
        install(c.rate);
        const std::vector<Answer> answers = run_timed_calls(h(), {{c.at, stub(c.nid), {}}});
        EXPECT_EQ(answers, (std::vector<Answer>{{0, c.returns_at}}));
        EXPECT_EQ(traces_, (std::vector<std::string>{c.trace}));
        harness_.reset();
    }
}

TEST_F(DisplayHandlers, VblankStartHookChoosesTheDeadlineWithCallbacks) {
    for (const std::optional<std::uint64_t> chosen :
         {std::optional<std::uint64_t>(20000), std::optional<std::uint64_t>()}) {
        SCOPED_TRACE(chosen ? "hook's deadline" : "no deadline from the hook");
        install(0, {}, [&](quennivar::Runtime&, quennivar::AllegrexContext&, std::uint64_t) { return chosen; });
        const std::vector<Answer> answers = run_timed_calls(h(), {{100, stub(kWaitVblankStartCallbacks), {}}});
        // 20000 is not a frame start, so returning then shows that the hook's time is used as it
        // is. Without one the wait ends at the next frame start, 16683.
        EXPECT_EQ(answers, (std::vector<Answer>{{0, chosen.value_or(16683)}}));
        harness_.reset();
    }
}

// A stop requested before the wait with callbacks blocks (here by the hook)
// leaves the thread running and v0 unwritten.
TEST_F(DisplayHandlers, StopRequestedSkipsTheWaitWithCallbacks) {
    install(0, {}, [](quennivar::Runtime& runtime, quennivar::AllegrexContext&, std::uint64_t) {
        runtime.request_stop("stopping");
        return std::optional<std::uint64_t>();
    });
    const std::uint32_t wait = stub(kWaitVblankStartCallbacks);
    // The marker goes into v0 before the call, so any value the handler stored would replace it.
    h().boot(h().function({[&](Guest& g) {
        g.ctx.gpr[2] = kUnwrittenV0;
        g.call(wait, {});
    }}));
    EXPECT_EQ(h().run(), "stopping");
    EXPECT_EQ(h().ctx().gpr[2], kUnwrittenV0);
    // The clock has not moved and the thread is still running, so the wait never began.
    EXPECT_EQ(h().kernel().now_us, 0u);
    EXPECT_EQ(h().kernel().threads.begin()->second.state, kernel::EarlyKernel::ThreadState::running);
}

// A thread that may not block gets the kernel's refusal.
TEST_F(DisplayHandlers, WaitRefusedWhereTheKernelCannotBlock) {
    install();
    const std::vector<Answer> answers = run_timed_calls(
        h(), {{100, stub(kWaitVblankStart), {}, [this](Guest&) { h().kernel().dispatch_enabled = false; }},
              {100, stub(kWaitVblank), {}}});
    EXPECT_EQ(answers, (std::vector<Answer>{{0x800201A7, 100}, {0x800201A7, 100}}));
}

}  // namespace
}  // namespace kelvra2::test
