/*
 * Turns settings, key codes and frame times into the strings and numbers that the overlay shows.
 * The two line builders sit on top of the rest: input_hint_lines looks names up through key_name
 * and gamepad_button_name, while performance_lines combines finished statistics with the render
 * size. Codes outside the tables get a placeholder name instead of an error. The scan order table
 * is built once, on first use, and then shared.
 */
#include "display/overlay/overlay_content.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kelvra2::display {
namespace {

constexpr std::uint32_t kKeySpace = 32;
constexpr std::uint32_t kFirstNamedKey = 256;
// Indexed by key code minus 256, so the order is part of the key codes: moving an entry would
// rename keys that settings refer to by number.
constexpr std::array<std::string_view, 8> kNamedKeys = {"Enter", "Backspace", "Escape", "Tab",
                                                        "Up",    "Down",      "Left",   "Right"};
constexpr std::uint32_t kLastCharacter = 127;
constexpr float kNativeDisplayHz = 59.94006f;
constexpr float kMinimumPlotScaleMs = 40.0f;
constexpr float kPlotHeadroom = 1.2f;

// Gamepad button names per label set, by button number.
constexpr std::array<std::array<std::string_view, kPadButtons>, kLabelSets> kButtonNames = {{
    {"South / A", "East / B", "West / X", "North / Y", "View / Back", "Guide", "Menu / Start", "L3", "R3", "LB", "RB",
     "D-pad up", "D-pad down", "D-pad left", "D-pad right"},
    {"Cross", "Circle", "Square", "Triangle", "Share / Select", "PS", "Options / Start", "L3", "R3", "L1", "R1",
     "D-pad up", "D-pad down", "D-pad left", "D-pad right"},
    {"South / B", "East / A", "West / Y", "North / X", "Minus", "Home", "Plus", "Left stick", "Right stick", "L", "R",
     "D-pad up", "D-pad down", "D-pad left", "D-pad right"},
    {"South", "East", "West", "North", "Back", "Guide", "Start", "Left stick", "Right stick", "Left shoulder",
     "Right shoulder", "D-pad up", "D-pad down", "D-pad left", "D-pad right"},
}};

std::array<std::uint32_t, 44> make_scan_order() {
    // 26 letters, 10 digits, Space and 7 named keys make 44. Another key needs a larger size here
    // and in capture_scan_order, because the writes below are not bounds-checked.
    std::array<std::uint32_t, 44> order{};
    std::size_t n = 0;
    for (std::uint32_t c = 'A'; c <= 'Z'; ++c) order[n++] = c;
    for (std::uint32_t c = '0'; c <= '9'; ++c) order[n++] = c;
    order[n++] = kKeySpace;
    // Enter, Backspace, Tab, then the arrows; Escape cancels instead.
    for (const std::uint32_t code : {256u, 257u, 259u, 260u, 261u, 262u, 263u}) order[n++] = code;
    return order;
}

template <typename... Args>
std::string format(const char* pattern, Args... args) {
    // Longer text is cut at 255 characters. The arguments must match the pattern's conversions, so
    // a std::string has to be passed as its c_str().
    char text[256];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

}  // namespace

std::string_view gamepad_button_name(std::uint32_t label_set, std::uint32_t button) {
    if (label_set >= kLabelSets || button >= kPadButtons) return "?";
    return kButtonNames[label_set][button];
}

std::string frame_rate_cap_name(std::uint32_t cap) { return cap == 0 ? "Unlimited" : format("%u fps", cap); }

std::string key_name(std::uint32_t code) {
    if (code == 0) return "Unbound";
    if (code == kKeySpace) return "Space";
    // The first test keeps the subtraction from wrapping for codes below 256. Code 258 gives index
    // 2, "Escape"; 264 gives 8, past the table, and falls through to "Invalid".
    if (code >= kFirstNamedKey && code - kFirstNamedKey < kNamedKeys.size()) {
        return std::string(kNamedKeys[code - kFirstNamedKey]);
    }
    if (code <= kLastCharacter) return std::string(1, static_cast<char>(code));
    return "Invalid";
}

const std::array<std::uint32_t, 44>& capture_scan_order() {
    static const std::array<std::uint32_t, 44> order = make_scan_order();
    return order;
}

FrameTimeStats frame_time_stats(std::span<const float> ring, std::uint32_t filled) {
    const std::size_t count = std::min<std::size_t>(filled, ring.size());
    // Leaving here keeps the division below from seeing a zero count and the extreme starting
    // values from being returned as results.
    if (count == 0) return {};
    double sum = 0.0;
    float minimum = std::numeric_limits<float>::max();
    float maximum = std::numeric_limits<float>::lowest();
    for (std::size_t i = 0; i < count; ++i) {
        sum += ring[i];
        minimum = std::min(minimum, ring[i]);
        maximum = std::max(maximum, ring[i]);
    }
    FrameTimeStats stats;
    stats.average_ms = static_cast<float>(sum / static_cast<double>(count));
    stats.minimum_ms = minimum;
    stats.maximum_ms = maximum;
    // The rate comes from the average time, not from averaging rates: 10, 20 and 30 ms average 20
    // ms, which gives 50 fps.
    stats.fps = stats.average_ms > 0.0f ? 1000.0f / stats.average_ms : 0.0f;
    return stats;
}

std::uint32_t plot_offset(std::uint32_t count, std::uint32_t filled, std::size_t slots) {
    // With 120 slots, all filled, a count of 130 starts the plot at slot 10.
    return filled >= slots ? static_cast<std::uint32_t>(count % slots) : 0;
}

// A 50 ms maximum gives a 60 ms scale; 20 ms would give 24, so the 40 ms floor applies and small
// variations stay small.
float plot_scale_max(float maximum_ms) { return std::max(maximum_ms * kPlotHeadroom, kMinimumPlotScaleMs); }

RenderSize render_size(const HostSettings& settings, std::uint32_t output_height) {
    const float scale = settings.effective_render_scale(output_height);
    const auto side = [scale](float pixels) {
        // A scale of 1.5 turns 480 x 272 into 720 x 408. The lower bound of 1 keeps a tiny scale
        // from rounding a side to zero.
        return static_cast<std::uint32_t>(std::max(1.0f, std::round(scale * pixels)));
    };
    return {side(480.0f), side(272.0f), scale};
}

std::uint32_t planned_output_height(const HostSettings& settings, std::uint32_t client_height) {
    return settings.window_mode == kWindowModeWindowed && settings.height != 0 ? settings.height : client_height;
}

std::array<std::string, 4> input_hint_lines(const HostSettings& settings) {
    const auto key = [&](std::size_t slot) { return key_name(settings.input.key[slot]); };
    const auto pad = [&](std::size_t slot) {
        return std::string(gamepad_button_name(settings.input.controller_labels, settings.input.pad[slot]));
    };
    // The movement slots are read as up, left, down, right, so the presets show as "IJKL" and
    // "WASD". The temporary strings behind c_str() live until the whole return expression is done.
    return {
        format("Keyboard: %s interact | %s cancel", key(0).c_str(), key(1).c_str()),
        format("Move %s%s%s%s | camera %s/%s or RMB drag", key(12).c_str(), key(14).c_str(), key(13).c_str(),
               key(15).c_str(), key(4).c_str(), key(5).c_str()),
        format("Controller: %s interact | %s cancel", pad(0).c_str(), pad(1).c_str()),
        "PSP prompts: Cross = interact; Circle = cancel. F1 settings / F2 performance.",
    };
}

std::array<std::string, 6> performance_lines(const HostSettings& settings, const FrameTimeStats& stats,
                                             const PerformanceView& view) {
    const RenderSize render = render_size(settings, view.client_height);
    // The views are copied into strings because %s needs a terminating zero, which a string_view
    // does not promise.
    const std::string backend(view.backend_name);
    const std::string aspect(aspect_name(settings.aspect));
    const double engine_hz = view.engine_rate_hz != 0 ? static_cast<double>(view.engine_rate_hz) : kNativeDisplayHz;
    return {
        format("%s | Present %.1f FPS | %.2f ms", view.settings_open ? "Paused" : "Running",
               static_cast<double>(stats.fps), static_cast<double>(stats.average_ms)),
        format("%s | output %u x %u", backend.c_str(), view.client_width, view.client_height),
        format("Render %u x %u | aspect %s", render.width, render.height, aspect.c_str()),
        format("VSync %s | cap %u | %s", settings.vsync ? "On" : "Off", settings.fps_cap,
               view.hdr_active ? "HDR" : "SDR"),
        format("Engine %.2f Hz%s", engine_hz, view.engine_rate_hz != 0 ? " (experimental)" : ""),
        format("%.2f - %.2f ms", static_cast<double>(stats.minimum_ms), static_cast<double>(stats.maximum_ms)),
    };
}

}  // namespace kelvra2::display
