#pragma once
// What the settings and performance overlay shows, apart from the
// user-interface library that draws it: the names of keys and of gamepad
// buttons in each label set, the labels of the PSP bindings, the output
// resolution presets and frame-rate caps, the keyboard and controller
// presets, the statistics of the presented-frame times and the order the
// plots read them in, the render size the settings give, the order in which
// a key capture scans the keys, and the lines of the performance and
// input-hint windows.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "display/host_settings.hpp"

namespace kelvra2::display {

inline constexpr std::size_t kBindingSlots = 16;  // key_0 .. key_15
inline constexpr std::size_t kPadSlots = 12;      // pad_0 .. pad_11
inline constexpr std::size_t kPadButtons = 15;    // bindable gamepad buttons 0 .. 14
inline constexpr std::size_t kLabelSets = 4;

// The PSP side of each binding slot, in slot order.
inline constexpr std::array<std::string_view, kBindingSlots> kPspBindingLabels = {
    "Cross / interact", "Circle / cancel",  "Square",      "Triangle",
    "L / camera left",  "R / camera right", "Start",       "Select",
    "D-pad up",         "D-pad down",       "D-pad left",  "D-pad right",
    "Analog up",        "Analog down",      "Analog left", "Analog right",
};

inline constexpr std::array<std::string_view, kLabelSets> kLabelSetNames = {"Xbox / Steam Deck", "PlayStation",
                                                                            "Nintendo", "Physical positions"};

// The name of gamepad button 0..14 in a label set (0..3); "?" outside.
std::string_view gamepad_button_name(std::uint32_t label_set, std::uint32_t button);

struct Resolution {
    std::uint32_t width;
    std::uint32_t height;
};
inline constexpr std::array<Resolution, 15> kResolutionPresets = {{
    {960, 544},
    {1280, 800},
    {1280, 720},
    {1600, 900},
    {1680, 1050},
    {1920, 1200},
    {2560, 1600},
    {3840, 1080},
    {3840, 1600},
    {1920, 1080},
    {2560, 1080},
    {2560, 1440},
    {3440, 1440},
    {3840, 2160},
    {5120, 1440},
}};

// 0 is shown "Unlimited", the others "%u fps".
inline constexpr std::array<std::uint32_t, 8> kFrameRateCaps = {0, 30, 60, 72, 120, 144, 165, 240};
std::string frame_rate_cap_name(std::uint32_t cap);

// Key codes of the keyboard presets; the classic one is the default.
inline constexpr std::array<std::uint32_t, kBindingSlots> kClassicKeyboard = {'X', 'Z', 'A', 'S', 'Q', 'E', 256, 257,
                                                                              260, 261, 262, 263, 'I', 'K', 'J', 'L'};
inline constexpr std::array<std::uint32_t, kBindingSlots> kWasdKeyboard = {' ', 258, 'F', 'G', 'Q', 'E', 256, 259,
                                                                           260, 261, 262, 263, 'W', 'S', 'A', 'D'};
inline constexpr std::array<std::uint32_t, kPadSlots> kDefaultController = {0, 1, 2, 3, 9, 10, 6, 4, 11, 12, 13, 14};

// The name of a key code: "Unbound", "Space", the digit or capital letter,
// "Enter", "Backspace", "Escape", "Tab", "Up", "Down", "Left", "Right"; any
// other code 1..127 as its character, else "Invalid".
std::string key_name(std::uint32_t code);

// The keys a capture looks at, in the order it scans them: the letters, the
// digits, then Space, Enter, Backspace, Tab, Up, Down, Left, Right. The last
// one pressed in a frame wins.
const std::array<std::uint32_t, 44>& capture_scan_order();

// What one frame of a key capture decides.
struct CaptureDecision {
    enum class Kind : std::uint8_t { waiting, cancel, unbind, bind } kind = Kind::waiting;
    std::uint32_t code = 0;  // for bind
};
// pressed(code) tells whether a key code's key was pressed this frame;
// escape and delete whether those keys were.
template <typename Pressed>
CaptureDecision decide_capture(bool escape, bool delete_key, Pressed pressed) {
    if (escape) return {CaptureDecision::Kind::cancel};
    if (delete_key) return {CaptureDecision::Kind::unbind};
    CaptureDecision decision;
    for (const std::uint32_t code : capture_scan_order()) {
        if (pressed(code)) decision = {CaptureDecision::Kind::bind, code};
    }
    return decision;
}

// Average, minimum and maximum of the recorded frame times (ms) and the
// frames per second of the average; all 0 without entries.
struct FrameTimeStats {
    float average_ms = 0.0f;
    float minimum_ms = 0.0f;
    float maximum_ms = 0.0f;
    float fps = 0.0f;
};
FrameTimeStats frame_time_stats(std::span<const float> ring, std::uint32_t filled);

// Where a plot of the ring starts: the oldest entry once the ring is full,
// else its first entry.
std::uint32_t plot_offset(std::uint32_t count, std::uint32_t filled, std::size_t slots);
// The top of a plot's scale: 1.2 times the maximum, at least 40 ms.
float plot_scale_max(float maximum_ms);

// The size the renderer draws at for settings on an output of this height.
struct RenderSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float scale = 0.0f;
};
RenderSize render_size(const HostSettings& settings, std::uint32_t output_height);
// The output height the settings window's render size uses: the configured
// height of a windowed output, else the window's.
std::uint32_t planned_output_height(const HostSettings& settings, std::uint32_t client_height);

// The lines of the input-hints window for the settings in force.
std::array<std::string, 4> input_hint_lines(const HostSettings& settings);

// What the performance window shows, besides its plot.
struct PerformanceView {
    bool settings_open = false;
    std::string_view backend_name;
    std::uint32_t client_width = 0;
    std::uint32_t client_height = 0;
    bool hdr_active = false;
    std::uint32_t engine_rate_hz = 0;  // 0: the PSP's own rate
};
std::array<std::string, 6> performance_lines(const HostSettings& settings, const FrameTimeStats& stats,
                                             const PerformanceView& view);

}  // namespace kelvra2::display
