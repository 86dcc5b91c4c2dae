#pragma once
// The user-interface layer the presentation output composes over the game's
// picture: the settings window, the performance window and the input hints.
// The output owns one, offers it every window event, has it build its
// windows once per presented frame from what the output measured, and draws
// it over the picture. NoOverlay stands in while there is none: it never
// opens and draws nothing.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "display/host_settings.hpp"
#include "platform/gpu/device.hpp"
#include "platform/window/sdl_window.hpp"

namespace kelvra2::display {

// What the settings window asks of the window after a frame: apply the
// edited settings, save the settings in force, or both.
struct OverlayResult {
    bool apply = false;
    bool save = false;
    HostSettings settings;
};

// What the output knows when the overlay builds its windows.
struct OverlayFrame {
    const HostSettings& settings;
    std::span<const float> frame_times_ms;  // ring of presented-frame intervals
    std::uint32_t frame_time_count = 0;     // intervals ever recorded; the next goes to count % size
    std::uint32_t frame_time_filled = 0;    // valid entries
    float ui_scale = 1.0f;
    std::string_view hdr_status;
    bool hdr_active = false;
    std::uint32_t width = 0;  // of the picture
    std::uint32_t height = 0;
};

class OverlayLayer {
public:
    virtual ~OverlayLayer() = default;

    virtual bool settings_open() const = 0;
    // Opens the settings window with a copy of the settings in force, or
    // closes it.
    virtual void toggle_settings(const HostSettings& current) = 0;
    virtual void set_show_performance(bool show) = 0;
    // The status line ("Settings applied", "Settings saved", an error).
    virtual void set_status(std::string text) = 0;
    // True when the overlay consumed the event.
    virtual bool handle_event(const platform::WindowEvent& event) = 0;
    virtual OverlayResult build(const OverlayFrame& frame) = 0;
    // Draws what build made into the bound target.
    virtual void draw(gpu::Device& device) = 0;
};

class NoOverlay final : public OverlayLayer {
public:
    bool settings_open() const override { return false; }
    void toggle_settings(const HostSettings&) override {}
    void set_show_performance(bool) override {}
    void set_status(std::string) override {}
    bool handle_event(const platform::WindowEvent&) override { return false; }
    OverlayResult build(const OverlayFrame&) override { return {}; }
    void draw(gpu::Device&) override {}
};

}  // namespace kelvra2::display
