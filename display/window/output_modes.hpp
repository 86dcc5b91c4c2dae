#pragma once
// The presentation output's modes, decided once per presented frame: the
// size of the picture it composes, whether the surface runs in exclusive
// full screen, and whether the picture leaves in HDR. Every frame is composed
// into an 8-bit SDR target; with HDR the HDR pass turns it into linear light
// in a 16-bit float target (1.0 is 80 nits) with SDR white at the paper-white
// brightness and nothing above the display's peak. A failed exclusive switch
// or HDR switch falls back (borderless, SDR) and is not tried again until
// what it depends on changes. The one-line status says which mode is in
// force, for the overlay.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "display/host_settings.hpp"
#include "display/window/output_surface.hpp"
#include "platform/gpu/device.hpp"

namespace kelvra2::display {

// Linear light where 1.0 is 80 nits, from SDR pictures that are sRGB
// encoded.
class HdrPass {
public:
    static constexpr float kNitsPerUnit = 80.0f;

    // Throws quennivar::Error with the failing step.
    explicit HdrPass(gpu::Device& device);
    // Draws sdr (sampled per pixel, clamped to 0..1 and decoded from sRGB)
    // into the whole float target as min(linear * paper_white / 80,
    // peak / 80) per channel, alpha 1.
    void draw(const gpu::Texture& sdr, const gpu::DrawTarget& target, float paper_white_nits, float peak_nits);

private:
    gpu::Device& device_;
    gpu::Program program_;
    gpu::Buffer brightness_;
    gpu::Sampler sampler_;
};

class OutputModes {
public:
    static constexpr std::uint32_t kDefaultPeakNits = 1000;
    static constexpr std::uint64_t kDisplayQueryIntervalNs = 1000000000;

    OutputModes(gpu::Device& device, OutputSurface& surface);
    ~OutputModes();
    OutputModes(const OutputModes&) = delete;
    OutputModes& operator=(const OutputModes&) = delete;

    // The per-frame decision for a picture of width x height pixels at host
    // time now_ns (which paces the display queries).
    void configure(std::uint32_t width, std::uint32_t height, const HostSettings& settings, std::uint64_t now_ns);

    // Where the frame and the overlay are composed: always the SDR target,
    // which is also what output captures read.
    const gpu::DrawTarget& composition_target() const { return composition_target_; }
    const gpu::Texture& composition() const { return composition_; }
    // What the surface shows: the float target while HDR is active, else
    // the composition.
    const gpu::DrawTarget& shown_target() const { return hdr_active_ ? hdr_target_ : composition_target_; }
    // The HDR pass, when HDR is active.
    void draw_hdr(const HostSettings& settings);
    // The surface leaves exclusive full screen (for borderless); the next
    // configure enters what the settings then ask for.
    void leave_exclusive();

    bool hdr_active() const { return hdr_active_; }
    bool exclusive_active() const { return exclusive_active_; }
    bool exclusive_failed() const { return exclusive_failed_; }
    bool hdr_failed() const { return hdr_failed_; }
    std::uint32_t display_peak_nits() const { return display_peak_nits_; }
    const std::string& status_text() const { return status_; }
    std::uint32_t buffer_width() const { return buffer_width_; }
    std::uint32_t buffer_height() const { return buffer_height_; }
    // Tests of the SDR fallback: the next float target cannot be made.
    void fail_next_hdr_buffer() { fail_next_hdr_buffer_ = true; }

private:
    void switch_exclusive(const HostSettings& settings);
    void query_display(const HostSettings& settings, std::uint64_t now_ns);
    void make_buffers(std::uint32_t width, std::uint32_t height, bool hdr);
    std::string compose_status(const HostSettings& settings) const;

    gpu::Device& device_;
    OutputSurface& surface_;
    std::unique_ptr<HdrPass> hdr_pass_;  // made on first use
    gpu::Texture composition_;
    gpu::DrawTarget composition_target_;
    gpu::Texture hdr_buffer_;
    gpu::DrawTarget hdr_target_;
    std::uint32_t buffer_width_ = 0;
    std::uint32_t buffer_height_ = 0;
    std::uint32_t display_peak_nits_ = kDefaultPeakNits;
    bool hdr_active_ = false;
    bool output_supports_hdr_ = false;
    bool exclusive_active_ = false;
    bool hdr_failed_ = false;
    bool exclusive_failed_ = false;
    bool fail_next_hdr_buffer_ = false;
    std::uint32_t exclusive_width_ = 0;
    std::uint32_t exclusive_height_ = 0;
    std::string status_ = "HDR off";
    std::optional<std::uint64_t> last_probe_ns_;
    std::int32_t last_display_ = -1;
    std::optional<std::uint32_t> last_hdr_setting_;
};

}  // namespace kelvra2::display
