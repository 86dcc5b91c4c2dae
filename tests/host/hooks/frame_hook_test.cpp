// The frame hook as start-up fills it: which render targets it writes back,
// the frame limit and how its switch is read, the order of the diagnostics'
// points, and a window closed in the same frame as another stop.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/hooks/frame_hook.hpp"
#include "platform/gpu/headless_context.hpp"

namespace kelvra2::host {
namespace {

constexpr std::uint32_t kShown = 0x04000000;
constexpr std::uint32_t kOther = 0x04088000;
constexpr std::uint32_t kRed = 0xFF0000FF;

// Records the diagnostics' points as the hook reaches them.
class RecordingDiagnostics final : public FrameDiagnostics {
public:
    bool timed() const override { return true; }
    void statistics_row(std::uint64_t frame, std::uint64_t start_ns, std::uint64_t end_ns) override {
        points.push_back("row " + std::to_string(frame) + (end_ns >= start_ns ? "" : " backwards"));
    }
    bool live_input(std::uint64_t frame) override {
        points.push_back("live " + std::to_string(frame));
        return pause_at == frame;
    }
    void state_file(std::uint64_t frame, bool paused) override {
        points.push_back("state " + std::to_string(frame) + (paused ? " paused" : ""));
    }
    void frame_end(std::uint64_t) override { points.push_back("end"); }

    std::vector<std::string> points;
    std::uint64_t pause_at = 0;
};

class FrameHookTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { context_.emplace(true); }
    static void TearDownTestSuite() { context_.reset(); }

    void draw_into(std::uint32_t framebuffer) {
        gpu::DrawCall draw;
        draw.primitive = gpu::DrawCall::kSprites;
        draw.through = true;
        draw.vertex_color = true;
        draw.vertices.resize(2);
        draw.vertices[0].color = draw.vertices[1].color = kRed;
        draw.vertices[1].x = 4;
        draw.vertices[1].y = 1;
        draw.framebuffer.address = framebuffer;
        draw.framebuffer.format = 3;
        renderer_.draw(runtime_.memory, draw);
    }

    // One accepted frame-buffer set, as the display makes it.
    void set_frame(display::Display::FrameHook& hook, std::uint32_t address = kShown) {
        ++display_.set_count;
        hook(display::Display::Framebuffer{address, 512, 3});
    }

    static inline std::optional<gpu::HeadlessContext> context_;
    quennivar::Runtime runtime_{quennivar::kRamSize32};
    gpu::NativeRenderer renderer_;
    display::Display display_;
};

TEST_F(FrameHookTest, WritesBackEveryTargetOnlyForFrameCaptures) {
    for (const bool capture : {false, true}) {
        runtime_.memory.write32_checked(kOther, 0);
        draw_into(kShown);
        draw_into(kOther);
        FrameHookSwitches switches;
        switches.capture_every_frame = capture;
        display::Display::FrameHook hook = frame_hook({runtime_, renderer_, display_, {}, nullptr}, switches);
        set_frame(hook);
        // Only a capture needs the other frame buffer in guest memory now.
        EXPECT_EQ(runtime_.memory.read32_checked(kOther), capture ? kRed : 0u) << capture;
        EXPECT_FALSE(runtime_.stop_requested());
    }
}

TEST(FrameLimit, SwitchIsReadUpToTheFirstOtherCharacter) {
    struct Case {
        const char* text;
        std::uint64_t count;
    };
    const Case cases[] = {
        {"3", 3}, {"abc", 0}, {"", 0}, {"  12x", 12}, {"\t7", 7}, {"-5", 0}, {"99999999999999999999999", ~0ull},
    };
    for (const Case& c : cases) EXPECT_EQ(leading_frame_count(c.text), c.count) << c.text;
}

TEST_F(FrameHookTest, StopsAtTheFrameLimit) {
    display::Display::FrameHook hook =
        frame_hook({runtime_, renderer_, display_, {}, nullptr}, FrameHookSwitches{.stop_after_frames = 3});
    set_frame(hook);
    set_frame(hook);
    EXPECT_FALSE(runtime_.stop_requested());
    set_frame(hook);
    EXPECT_TRUE(runtime_.stop_requested());
    EXPECT_EQ(runtime_.stop_message(), kFrameLimitMessage);
}

TEST_F(FrameHookTest, DiagnosticsRunAfterPresentingInTheirOrder) {
    RecordingDiagnostics diagnostics;
    diagnostics.pause_at = 2;
    std::vector<std::uint32_t> presented;
    PresentFrame present = [&](const display::Display::Framebuffer& framebuffer) {
        presented.push_back(framebuffer.address);
        diagnostics.points.push_back("present");
        return true;
    };
    display::Display::FrameHook hook = frame_hook({runtime_, renderer_, display_, present, &diagnostics}, {});
    set_frame(hook);
    set_frame(hook, 0);  // no frame buffer: presented all the same
    EXPECT_EQ(presented, (std::vector<std::uint32_t>{kShown, 0}));
    EXPECT_EQ(diagnostics.points, (std::vector<std::string>{"present", "row 1", "live 1", "state 1", "end", "present",
                                                            "row 2", "live 2", "state 2 paused", "end"}));
}

// The player closed the window in the frame that also reached the frame
// limit: the run ends as closed (exit code 0), after the frame's
// diagnostics.
TEST_F(FrameHookTest, WindowClosedWinsOverAnotherStopInTheSameFrame) {
    RecordingDiagnostics diagnostics;
    bool open = true;
    PresentFrame present = [&](const display::Display::Framebuffer&) { return open; };
    display::Display::FrameHook hook =
        frame_hook({runtime_, renderer_, display_, present, &diagnostics}, FrameHookSwitches{.stop_after_frames = 2});
    set_frame(hook);
    open = false;
    set_frame(hook);
    EXPECT_EQ(runtime_.stop_message(), kWindowClosedMessage);
    EXPECT_EQ(diagnostics.points,
              (std::vector<std::string>{"row 1", "live 1", "state 1", "end", "row 2", "live 2", "state 2", "end"}));
}

}  // namespace
}  // namespace kelvra2::host
