// The UI draw trace: which draws fall into its window of guest time, and the
// line each one writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/diagnostics/ui_draw_trace.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_folder.hpp"

namespace kelvra2::host {
namespace {

namespace fs = std::filesystem;

// A textured two-vertex draw whose fields mostly hold distinct values, so that swapped fields show
// in the traced line. Whatever is not set here, such as the matrices and the material, keeps its
// default and is printed too.
gpu::DrawCall sprite() {
    gpu::DrawCall draw;
    draw.primitive = gpu::DrawCall::kSprites;
    draw.through = true;
    draw.vertex_color = true;
    draw.vertex_type = 0x0080011C;
    draw.vertex_address = 0x08A00000;
    draw.vertices = {{.x = 0, .y = 256, .z = 0, .u = 0.5f, .v = 0.25f, .color = 0xFF302010},
                     {.x = 480, .y = 272, .z = 1.5f, .u = 1, .v = 1, .color = 0xFFFFFFFF}};
    draw.texture.enabled = true;
    draw.texture.address = 0x04100000;
    draw.texture.width = 64;
    draw.texture.height = 32;
    draw.texture.format = 3;
    draw.texture.function = 2;
    draw.texture.scale_u = 2;
    draw.texgen[12] = 0.125f;
    draw.blend_depth.blend_enabled = true;
    draw.blend_depth.src_factor = 2;
    draw.blend_depth.dst_factor = 3;
    draw.blend_depth.depth_func = 7;
    draw.lighting.ambient_alpha = 0x80;
    draw.viewport = {.scale_x = 240,
                     .scale_y = -136,
                     .scale_z = 32767.5f,
                     .center_x = 2048,
                     .center_y = 2048,
                     .center_z = 32767.5f,
                     .offset_x = 1808,
                     .offset_y = 1912};
    return draw;
}

// Addresses, colors and register words are printed in decimal: the texture address 0x04100000
// becomes 68157440 and the color 0xFF302010 becomes 4281344016. Register 0xC0 opens the `map`
// part, while 0x27, 0x28, 0x50 and 0xE6 make up `regs` in that order. The identity matrices and
// `mat 4294967295` come from defaults that `sprite` leaves alone.
TEST(UiTraceLine, NamesEveryPartInOrder) {
    GeRegisters registers{};
    registers[0xC0] = 0xC0000001;
    registers[0x27] = 0x27000000;
    registers[0x28] = 0x28000001;
    registers[0x50] = 0x50000000;
    registers[0xE6] = 0xE6000002;
    std::ostringstream out;
    write_ui_trace_line(out, 5000123, sprite(), registers);
    EXPECT_EQ(out.str(),
              "5000123 through 1 lit 0 prim 6 n 2 xy 0,256,480,272 z 0,1.5 color 4281344016,4294967295 vc 1 "
              "mat 4294967295 light 8388892,0,0,0,128,0 tex 1,68157440,64,32,3,2 uv 0.5,0.25,1,1 "
              "map 3221225473,0.125,0,2,1,0,0 blend 1,2,3 depth 0,7 "
              "regs 654311424,671088641,1342177280,3858759682 vertex_address 144703488 "
              "world 1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1 view 1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1 "
              "projection 1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1 viewport 240,-136,32767.5,2048,2048,32767.5,1808,1912\n");
}

class UiTrace : public ::testing::Test {
protected:
    // The clock callback reads `now_` from the fixture, so a test moves guest time by changing
    // that field; the trace must not outlive the fixture.
    std::unique_ptr<UiDrawTrace> make(std::optional<std::string> start) {
        return std::make_unique<UiDrawTrace>(
            UiTraceSwitches{trace_, std::move(start)}, [this] { return now_; }, registers_);
    }
    // The guest times of the traced lines.
    std::vector<std::string> traced_times() const {
        // Tests call this while the trace object still exists, so it relies on each line having
        // reached the file by the time `on_draw` returns.
        std::ifstream in(trace_);
        std::vector<std::string> times;
        for (std::string line; std::getline(in, line);) times.push_back(line.substr(0, line.find(' ')));
        return times;
    }
    // The clock has to be set before the draw, because `on_draw` asks for the time itself.
    void draw_at(UiDrawTrace& trace, std::uint64_t now, const gpu::DrawCall& draw = sprite()) {
        now_ = now;
        trace.on_draw(draw);
    }

    test::TempFolder folder_;
    fs::path trace_ = folder_.path() / "ui.txt";
    GeRegisters registers_{};
    std::uint64_t now_ = 0;
};

TEST_F(UiTrace, TracesTwentyMillisecondsFromTheStartInAFile) {
    const fs::path start = folder_.path() / "start.txt";
    std::ofstream(start) << "5000000\n";
    const auto trace = make(std::string("@").append(start.string()));
    // The window includes its start and excludes its end: from 5000000 it covers draws up to
    // 5019999, so 4999999 and 5020000 leave no line.
    for (const std::uint64_t t : {4999999u, 5000000u, 5019999u, 5020000u}) draw_at(*trace, t);
    // The number moves the window at the next draw with a new guest time.
    std::ofstream(start) << " 6000000";
    // Guest time has not moved since the last draw, so the start file is not read again here. The
    // draw at 6000001 picks up the new number, leading blank included.
    draw_at(*trace, 5020000);
    draw_at(*trace, 6000001);
    fs::remove(start);
    // 6000002 would still lie in the window that began at 6000000; its absence from the list shows
    // that a missing start file closes the window.
    draw_at(*trace, 6000002);
    EXPECT_EQ(traced_times(), (std::vector<std::string>{"5000000", "5019999", "6000001"}));
}

TEST_F(UiTrace, StartsAtTheNumberGivenOrAtTwentyThreeSeconds) {
    struct Case {
        std::optional<std::string> start;
        std::uint64_t start_us;
    };
    // Leading blanks are skipped and parsing stops at the first character that is no digit, so "
    // 700us" gives 700 and "abc" gives 0. A bare "@" names no file to read and leaves no window at
    // all.
    const Case cases[] = {
        {std::nullopt, 23000000}, {"1500", 1500}, {"  700us", 700}, {"abc", 0}, {"@", kNoUiTraceWindow}};
    for (const Case& c : cases) EXPECT_EQ(make(c.start)->start_us(), c.start_us) << c.start.value_or("unset");

    const auto trace = make(std::nullopt);
    gpu::DrawCall empty = sprite();
    empty.vertices.clear();
    // This time is the first one inside the window, so only the missing vertices can keep the draw
    // out of the file.
    draw_at(*trace, 23000000, empty);
    draw_at(*trace, 23000001);
    EXPECT_EQ(traced_times(), std::vector<std::string>{"23000001"}) << "draws without vertices are never traced";
}

// A trace with lines missing would mislead: a file that cannot be opened,
// or the first line that cannot be written, ends the run.
TEST_F(UiTrace, AFileThatCannotBeWrittenIsAnError) {
    // A folder cannot be opened for writing, and the constructor already reports it, before any
    // draw.
    EXPECT_EQ(test::error_of([&] {
                  UiDrawTrace(
                      UiTraceSwitches{folder_.path(), "0"}, [] { return 0; }, registers_);
              }),
              "Cannot open KELVRA2_TRACE_UI");
    // /dev/full opens normally but refuses every write for lack of space, which separates a write
    // error from an open error.
    fs::create_symlink("/dev/full", trace_);
    const auto trace = make("0");
    EXPECT_EQ(test::error_of([&] { draw_at(*trace, 30000); }), "") << "outside the window nothing is written";
    // Time 10 lies in the window from 0 to 19999. The error has to come out of this very draw, so
    // the line cannot be left waiting in a stream buffer.
    EXPECT_EQ(test::error_of([&] { draw_at(*trace, 10); }), "Cannot write KELVRA2_TRACE_UI: No space left on device");
}

TEST_F(UiTrace, IsOffWithoutATraceFile) {
    // With start 0 and a clock fixed at 0 the draw would fall in the window; the absent file name
    // alone turns the trace off.
    const auto trace = std::make_unique<UiDrawTrace>(
        UiTraceSwitches{std::nullopt, "0"}, [] { return 0; }, registers_);
    EXPECT_FALSE(trace->enabled());
    trace->on_draw(sprite());
    EXPECT_FALSE(fs::exists(trace_));
}

}  // namespace
}  // namespace kelvra2::host
