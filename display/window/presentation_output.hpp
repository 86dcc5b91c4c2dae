#pragma once
// The displayed PSP frame on the window's screen. Each presented frame is
// composed into the output's own target: the converted 480 x 272 guest
// picture (or the renderer's scaled copy of the displayed frame buffer, when
// it still holds what guest memory holds) scaled into the aspect viewport
// with nearest or linear filtering over black, then the overlay, then an
// in-window dialog panel when one is up. The finished picture goes through
// the HDR pass when HDR is active and to the surface. The output also keeps
// the ring of presented-frame intervals the performance window shows, and
// writes the output capture (the composed SDR picture as a BMP).

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "display/host_settings.hpp"
#include "display/window/output_modes.hpp"
#include "display/window/output_surface.hpp"
#include "display/window/overlay_layer.hpp"
#include "platform/gpu/device.hpp"

namespace kelvra2::display {

struct PanelPlacement {
    std::int32_t x = 0;  // output pixels
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class PresentationOutput {
public:
    static constexpr std::size_t kFrameTimeSlots = 120;
    // The renderer's copy is 512 texels wide for 480 shown pixels.
    static constexpr float kScaledViewWidthShown = 480.0f / 512.0f;
    static constexpr float kMaximumUiScale = 3.0f;

    // Throws quennivar::Error with the failing step. The device, the
    // surface and whatever the overlay holds must outlive the output.
    PresentationOutput(gpu::Device& device, OutputSurface& surface,
                       std::unique_ptr<OverlayLayer> overlay = std::make_unique<NoOverlay>());
    ~PresentationOutput();
    PresentationOutput(const PresentationOutput&) = delete;
    PresentationOutput& operator=(const PresentationOutput&) = delete;

    // One frame: pixels is the converted guest frame (480 x 272), count_frame
    // is false for the repeated frames while the game is held, scaled_view
    // is the renderer's copy of the displayed frame buffer or null. A
    // minimised or empty surface presents nothing and returns no request.
    OverlayResult present(std::span<const std::uint32_t> pixels, const HostSettings& settings, bool count_frame,
                          const gpu::Texture* scaled_view);

    // The next present writes the composed picture to path (one request,
    // one file); throws quennivar::Error "Cannot write output capture".
    void request_output_capture(std::filesystem::path path) { capture_path_ = std::move(path); }
    bool capture_pending() const { return capture_path_.has_value(); }
    const std::optional<std::filesystem::path>& pending_capture() const { return capture_path_; }

    // A panel (a dialog) drawn centred over every following frame until
    // cleared: width x height 32-bit pixels with blue in the low byte, then
    // green, red and alpha (not premultiplied), rows from the top. A panel
    // larger than the output shrinks to fit.
    void show_panel(std::uint32_t width, std::uint32_t height, std::span<const std::uint32_t> pixels);
    void clear_panel();
    // Where the panel was drawn last, in output pixels.
    std::optional<PanelPlacement> panel_placement() const { return panel_placement_; }

    bool settings_open() const { return overlay_->settings_open(); }
    void toggle_settings(const HostSettings& current) { overlay_->toggle_settings(current); }
    void set_show_performance(bool show) { overlay_->set_show_performance(show); }
    void set_status(std::string text) { overlay_->set_status(std::move(text)); }
    bool handle_event(const platform::WindowEvent& event) { return overlay_->handle_event(event); }
    void leave_exclusive() { modes_.leave_exclusive(); }

    std::uint64_t presentation_count() const { return presentation_count_; }
    float ui_scale() const { return ui_scale_; }
    std::span<const float> frame_times_ms() const { return frame_times_; }
    std::uint32_t frame_time_count() const { return frame_time_count_; }
    std::uint32_t frame_time_filled() const { return frame_time_filled_; }
    const OutputModes& modes() const { return modes_; }
    OutputModes& modes() { return modes_; }
    // The host clock of the frame intervals, in microseconds (tests give
    // their own).
    void set_clock(std::function<std::uint64_t()> now_us) { now_us_ = std::move(now_us); }

    // The overlay's scale for an output of this height: quarter steps from
    // 1.0 (1080 rows and below) up to 3.0.
    static float overlay_scale(std::uint32_t height);

private:
    void record_frame_time(bool count_frame);
    void draw_picture(const HostSettings& settings, const gpu::Texture* scaled_view);
    void draw_panel();
    void write_capture(const std::filesystem::path& path);

    gpu::Device& device_;
    OutputSurface& surface_;
    std::unique_ptr<OverlayLayer> overlay_;
    OutputModes modes_;
    std::function<std::uint64_t()> now_us_;

    gpu::Program program_;
    gpu::Buffer parameters_;
    gpu::Texture upload_;
    gpu::Sampler nearest_;
    gpu::Sampler linear_;
    gpu::Texture panel_texture_;
    bool panel_shown_ = false;
    std::optional<PanelPlacement> panel_placement_;

    std::array<float, kFrameTimeSlots> frame_times_{};
    std::uint32_t frame_time_count_ = 0;
    std::uint32_t frame_time_filled_ = 0;
    std::uint64_t last_present_us_ = 0;
    bool last_present_valid_ = false;
    float ui_scale_ = 1.0f;
    std::uint64_t presentation_count_ = 0;
    std::optional<std::filesystem::path> capture_path_;
};

}  // namespace kelvra2::display
