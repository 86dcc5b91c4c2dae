// What the overlay shows apart from the user-interface library: key and
// button names, the frame-time statistics and the order plots read them in,
// the render size, the key capture's choice, and the lines of the small
// windows.

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "display/overlay/overlay_content.hpp"

namespace kelvra2::display {
namespace {

// Calls the overlay's content functions directly with hand-made settings, counts and key sets, and
// compares the exact text or numbers they return, so no window, renderer or user-interface frame
// is needed. Each test builds its own input and shares nothing with the others, so their order
// does not matter. Names and sizes checked on their own here appear again inside the hint and
// performance lines, whose wording is compared whole.
TEST(KeyName, NamesEveryKeyCode) {
    // Codes up to 127 are characters and keep their case, apart from 0 and Space, which have
    // words. The named keys start at 256, past the range of a byte, and end at 263; the gap from
    // 128 to 255 is invalid.
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0, "Unbound"}, {32, "Space"},  {'0', "0"},         {'9', "9"},       {'A', "A"},
        {'Z', "Z"},     {256, "Enter"}, {257, "Backspace"}, {258, "Escape"},  {259, "Tab"},
        {260, "Up"},    {261, "Down"},  {262, "Left"},      {263, "Right"},   {'a', "a"},
        {1, "\x01"},    {127, "\x7F"},  {128, "Invalid"},   {264, "Invalid"}, {255, "Invalid"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(key_name(code), name) << code;
}

TEST(GamepadButtonName, FollowsTheLabelSet) {
    // The first argument is the label set (0 to 3), the second the button (0 to 14). One past
    // either end gives "?" and not a read outside the tables.
    EXPECT_EQ(gamepad_button_name(0, 0), "South / A");
    EXPECT_EQ(gamepad_button_name(1, 0), "Cross");
    EXPECT_EQ(gamepad_button_name(2, 0), "South / B");
    EXPECT_EQ(gamepad_button_name(3, 10), "Right shoulder");
    EXPECT_EQ(gamepad_button_name(1, 4), "Share / Select");
    EXPECT_EQ(gamepad_button_name(2, 14), "D-pad right");
    EXPECT_EQ(gamepad_button_name(4, 0), "?");
    EXPECT_EQ(gamepad_button_name(0, 15), "?");
}

TEST(FrameTimeStats, AveragesTheRecordedEntries) {
    std::array<float, 120> ring{};
    // No recorded entries must give 0 and not a division by zero.
    EXPECT_EQ(frame_time_stats(ring, 0).fps, 0.0f);
    ring[0] = 10.0f;
    ring[1] = 20.0f;
    ring[2] = 30.0f;
    ring[3] = 99.0f;  // not recorded yet
    // The count of 3 keeps the 99 out. The rate comes from the average time, 1000 / 20 = 50, and
    // is not the mean of the three separate rates, which would be about 61.
    const FrameTimeStats stats = frame_time_stats(ring, 3);
    EXPECT_FLOAT_EQ(stats.average_ms, 20.0f);
    EXPECT_FLOAT_EQ(stats.minimum_ms, 10.0f);
    EXPECT_FLOAT_EQ(stats.maximum_ms, 30.0f);
    EXPECT_FLOAT_EQ(stats.fps, 50.0f);
}

// With 200 frame times recorded the plot shows the last 120, oldest first
// (index 200 mod 120); with 50, those 50 from index 0.
TEST(PlotOffset, StartsAtTheOldestEntry) {
    EXPECT_EQ(plot_offset(200, 120, 120), 80u);
    EXPECT_EQ(plot_offset(120, 120, 120), 0u);
    EXPECT_EQ(plot_offset(50, 50, 120), 0u);
    // The top of the scale has a floor of 40 for short times and stays above longer ones.
    EXPECT_FLOAT_EQ(plot_scale_max(10.0f), 40.0f);
    EXPECT_FLOAT_EQ(plot_scale_max(50.0f), 60.0f);
}

TEST(RenderSize, FollowsTheScaleOrTheOutput) {
    HostSettings settings;
    settings.render_scale = 2;
    EXPECT_EQ(render_size(settings, 1080).width, 960u);
    EXPECT_EQ(render_size(settings, 1080).height, 544u);
    // A percentage takes over from the scale of 2 still set above: 100 percent of 1080 lines gives
    // 1080 / 272 = 3.9705882. Until here the output height played no part, as 480 x 272 was simply
    // doubled.
    settings.render_percent = 100;
    const RenderSize relative = render_size(settings, 1080);
    EXPECT_EQ(relative.width, 1906u);  // 3.9705882 x 480, rounded
    EXPECT_EQ(relative.height, 1080u);
    EXPECT_FLOAT_EQ(relative.scale, 1080.0f / 272.0f);
    // The settings window plans with the configured height of a window.
    settings.window_mode = kWindowModeWindowed;
    // This height stays set for the borderless check too, where the 1440 passed in wins over it.
    settings.height = 720;
    EXPECT_EQ(planned_output_height(settings, 1440), 720u);
    settings.window_mode = kWindowModeBorderless;
    EXPECT_EQ(planned_output_height(settings, 1440), 1440u);
}

TEST(KeyCapture, TheLastPressedKeyInScanOrderWins) {
    // The returned function holds its own copy of the keys, since the parameter is gone by the
    // time it is called.
    const auto pressed_of = [](std::set<std::uint32_t> keys) {
        return [keys](std::uint32_t code) { return keys.contains(code); };
    };
    // The scan passes letters, then digits, then Space, and a later hit replaces an earlier one,
    // whatever the order in the set.
    const CaptureDecision space = decide_capture(false, false, pressed_of({'K', 32}));
    EXPECT_EQ(space.kind, CaptureDecision::Kind::bind);
    EXPECT_EQ(space.code, 32u) << "Space comes after the letters";
    EXPECT_EQ(decide_capture(false, false, pressed_of({263, 'A', '7'})).code, 263u);
    EXPECT_EQ(decide_capture(false, false, pressed_of({'7', 'Q'})).code, static_cast<std::uint32_t>('7'));
    // Cancel is looked at before unbind, and both before any pressed key.
    EXPECT_EQ(decide_capture(true, true, pressed_of({'K'})).kind, CaptureDecision::Kind::cancel);
    EXPECT_EQ(decide_capture(false, true, pressed_of({'K'})).kind, CaptureDecision::Kind::unbind);
    EXPECT_EQ(decide_capture(false, false, pressed_of({258, 0})).kind, CaptureDecision::Kind::waiting)
        << "Escape is no binding and 0 no key";
}

TEST(InputHints, NameTheBoundKeysAndButtons) {
    HostSettings settings;
    EXPECT_EQ(
        input_hint_lines(settings),
        (std::array<std::string, 4>{"Keyboard: X interact | Z cancel", "Move IJKL | camera Q/E or RMB drag",
                                    "Controller: South / A interact | East / B cancel",
                                    "PSP prompts: Cross = interact; Circle = cancel. F1 settings / F2 performance."}));
    // The preset binds Escape, which a key capture never accepts, so the hints must still be able
    // to name it.
    settings.input.key = kWasdKeyboard;
    settings.input.controller_labels = 1;
    // Entry 0 is the interact button; button 9 reads "L1" under label set 1.
    settings.input.pad[0] = 9;
    const std::array<std::string, 4> lines = input_hint_lines(settings);
    EXPECT_EQ(lines[0], "Keyboard: Space interact | Escape cancel");
    EXPECT_EQ(lines[1], "Move WASD | camera Q/E or RMB drag");
    EXPECT_EQ(lines[2], "Controller: L1 interact | Circle cancel");
}

TEST(PerformanceLines, ShowWhatRunsAndHowFast) {
    HostSettings settings;
    settings.render_scale = 3;
    settings.aspect = kAspect16x9;
    settings.fps_cap = 60;
    settings.vsync = false;
    const FrameTimeStats stats{.average_ms = 16.6833f, .minimum_ms = 15.5f, .maximum_ms = 33.25f, .fps = 59.94f};
    // An engine rate of 0 must print as 59.94 Hz, not as 0. The render size is 3 x 480 by 3 x 272,
    // independent of the 1920 x 1080 output.
    const PerformanceView view{.settings_open = true,
                               .backend_name = "OpenGL",
                               .client_width = 1920,
                               .client_height = 1080,
                               .hdr_active = false,
                               .engine_rate_hz = 0};
    EXPECT_EQ(performance_lines(settings, stats, view),
              (std::array<std::string, 6>{"Paused | Present 59.9 FPS | 16.68 ms", "OpenGL | output 1920 x 1080",
                                          "Render 1440 x 816 | aspect 16:9", "VSync Off | cap 60 | SDR",
                                          "Engine 59.94 Hz", "15.50 - 33.25 ms"}));
    // The same settings and statistics again, so the lines that differ do so through the view
    // alone: HDR comes from hdr_active, and a rate of 120 is marked experimental.
    const std::array<std::string, 6> fast = performance_lines(settings, stats,
                                                              {.settings_open = false,
                                                               .backend_name = "OpenGL",
                                                               .client_width = 1920,
                                                               .client_height = 1080,
                                                               .hdr_active = true,
                                                               .engine_rate_hz = 120});
    EXPECT_EQ(fast[0].substr(0, 7), "Running");
    EXPECT_EQ(fast[3], "VSync Off | cap 60 | HDR");
    EXPECT_EQ(fast[4], "Engine 120.00 Hz (experimental)");
}

}  // namespace
}  // namespace kelvra2::display
