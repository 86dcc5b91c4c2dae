/*
 * Chooses between exclusive full screen, borderless SDR and HDR output, and owns the textures each
 * choice needs. On each call, configure settles exclusive mode, probes the display, rebuilds the
 * buffers if their size or the HDR choice changed, and finally composes the status text from the
 * resulting flags. That order matters: the HDR choice reads the exclusive flag and the display's
 * answer set just before it. Failure flags make a refused mode stay off across frames. Once the
 * frame has been composed, draw_hdr runs HdrPass from the SDR texture into the float target.
 */
#include "display/window/output_modes.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "platform/gpu/full_screen_triangle.hpp"
#include "runtime/error.hpp"

namespace kelvra2::display {
namespace {

constexpr std::uint32_t kTextureSlot = 0;
constexpr std::uint32_t kBrightnessBinding = 0;
// Reports below this are discarded in favour of the default peak, while reports above the maximum
// are cut down to it.
constexpr double kMinimumReportedPeakNits = 80.0;
constexpr double kMaximumReportedPeakNits = 10000.0;

// With paper white at 200 nits, SDR white (1.0) becomes 200 / 80 = 2.5; a 1000 nit peak limits
// each channel to 12.5.
constexpr std::string_view kHdrFragmentShader = R"(#version 450 core
layout(binding = 0) uniform sampler2D sdr;
layout(std140, binding = 0) uniform Brightness {
    float paper_white;
    float peak;
    vec2 padding;
};
in vec2 v_uv;
out vec4 result;
vec3 decode_srgb(vec3 c) {
    vec3 low = c / 12.92;
    vec3 high = pow((c + 0.055) / 1.055, vec3(2.4));
    return mix(high, low, lessThanEqual(c, vec3(0.04045)));
}
void main() {
    vec3 c = clamp(texture(sdr, v_uv).rgb, 0.0, 1.0);
    // In this light 1.0 is 80 nits.
    vec3 nits_units = decode_srgb(c) * (paper_white / 80.0);
    result = vec4(min(nits_units, vec3(peak / 80.0)), 1.0);
}
)";

// Matches the std140 block in the shader byte for byte: floats at offsets 0 and 4, the vec2 at 8,
// 16 bytes in all. Change both together.
struct BrightnessConstants {
    float paper_white;
    float peak;
    float padding[2];
};

}  // namespace

HdrPass::HdrPass(gpu::Device& device)
    : device_(device),
      program_(device.create_program(gpu::kFullScreenTriangleShader, kHdrFragmentShader, "Compile HDR shaders")),
      brightness_(device.create_buffer(sizeof(BrightnessConstants), "Create HDR constants")),
      sampler_(device.create_sampler({}, "Create HDR sampler")) {}

void HdrPass::draw(const gpu::Texture& sdr, const gpu::DrawTarget& target, float paper_white_nits, float peak_nits) {
    const BrightnessConstants constants{paper_white_nits, peak_nits, {0.0f, 0.0f}};
    brightness_.update(&constants, sizeof constants);
    device_.bind_target(&target);
    device_.set_depth({});
    device_.set_blend({});
    device_.set_raster({});
    device_.set_viewport({0, 0, static_cast<std::int32_t>(target.width()), static_cast<std::int32_t>(target.height())});
    device_.use_program(program_);
    device_.bind_no_vertices();
    device_.bind_constants(kBrightnessBinding, brightness_);
    device_.bind_texture(kTextureSlot, &sdr);
    device_.bind_sampler(kTextureSlot, &sampler_);
    device_.draw(gpu::Topology::triangles, 0, 3);
    // The SDR texture is a draw target again in the next frame, so it must not stay bound for
    // sampling.
    device_.bind_texture(kTextureSlot, nullptr);
}

OutputModes::OutputModes(gpu::Device& device, OutputSurface& surface) : device_(device), surface_(surface) {}

OutputModes::~OutputModes() {
    // The display gets its own mode back before anything else goes.
    leave_exclusive();
}

// Leaves the failure flag and remembered size alone, so the next configure can enter again at the
// same size.
void OutputModes::leave_exclusive() {
    if (surface_.exclusive()) surface_.set_exclusive(false, {});
    exclusive_active_ = false;
}

void OutputModes::switch_exclusive(const HostSettings& settings) {
    // A refusal holds for one size only: after 1920x1080 fails, it is retried once another size is
    // asked for or the window mode has left full screen. Losing the foreground does not clear it.
    if (settings.window_mode != kWindowModeFullscreen || settings.width != exclusive_width_ ||
        settings.height != exclusive_height_) {
        exclusive_failed_ = false;
    }
    // Exclusive full screen is always SDR, and only for a window the player
    // is looking at.
    const bool want_exclusive = !exclusive_failed_ && settings.window_mode == kWindowModeFullscreen &&
                                surface_.visible() && surface_.foreground();
    // The float target is dropped before the switch, so shown_target already returns the SDR
    // composition. If the switch then fails, configure can build HDR again in the same call.
    if (want_exclusive && hdr_active_) make_buffers(buffer_width_, buffer_height_, false);
    const bool size_changed = settings.width != exclusive_width_ || settings.height != exclusive_height_;
    // A new size matters only while exclusive mode is wanted; otherwise an unchanged state needs
    // no call to the surface.
    if (surface_.exclusive() == want_exclusive && !(want_exclusive && size_changed)) return;
    const bool switched = surface_.set_exclusive(want_exclusive, {settings.width, settings.height});
    exclusive_active_ = switched && want_exclusive;
    if (!switched) {
        exclusive_failed_ = true;
        surface_.set_exclusive(false, {});
    }
    // Recorded after a failure too; otherwise the size test at the top would clear the failure and
    // retry on every frame.
    exclusive_width_ = settings.width;
    exclusive_height_ = settings.height;
}

void OutputModes::query_display(const HostSettings& settings, std::uint64_t now_ns) {
    const std::int32_t display = surface_.display();
    const bool setting_changed = last_hdr_setting_ != settings.hdr;
    const bool display_changed = display != last_display_;
    // The first call has no earlier probe and counts as stale. After that an unchanged display is
    // asked again once more than a second has passed.
    const bool stale = !last_probe_ns_ || now_ns - *last_probe_ns_ > kDisplayQueryIntervalNs;
    if (!setting_changed && !display_changed && !stale) return;
    const bool supported_before = output_supports_hdr_;
    last_hdr_setting_ = settings.hdr;
    last_display_ = display;
    last_probe_ns_ = now_ns;
    output_supports_hdr_ = surface_.hdr_supported();
    // Starting from the default keeps the previous display's peak from surviving when the new one
    // reports nothing usable. A report of 1499.6 gives 1500, 20000 gives 10000, and 79 or NaN
    // leaves 1000.
    display_peak_nits_ = kDefaultPeakNits;
    if (const std::optional<double> peak = surface_.peak_nits();
        peak && std::isfinite(*peak) && *peak >= kMinimumReportedPeakNits) {
        display_peak_nits_ = static_cast<std::uint32_t>(std::lround(std::min(*peak, kMaximumReportedPeakNits)));
    }
    // A routine probe with the same answer keeps the failure, so a broken HDR setup is not rebuilt
    // every second.
    if (setting_changed || display_changed || output_supports_hdr_ != supported_before) hdr_failed_ = false;
}

void OutputModes::make_buffers(std::uint32_t width, std::uint32_t height, bool hdr) {
    // Targets are released before the textures they were made from, and everything old goes before
    // new memory is requested.
    composition_target_ = {};
    composition_ = {};
    hdr_target_ = {};
    hdr_buffer_ = {};
    composition_ = device_.create_texture(width, height, nullptr, 0, "Create presentation buffer");
    composition_target_ = device_.create_draw_target(composition_, nullptr, "Create presentation view");
    // Stays false until the pass, texture and target all exist, so a failure at any step shows the
    // composition.
    hdr_active_ = false;
    if (hdr) {
        try {
            if (fail_next_hdr_buffer_) {
                fail_next_hdr_buffer_ = false;
                device_.fail_next_step("Create HDR output buffer");
            }
            if (!hdr_pass_) hdr_pass_ = std::make_unique<HdrPass>(device_);
            hdr_buffer_ = device_.create_float_texture(width, height, "Create HDR output buffer");
            hdr_target_ = device_.create_draw_target(hdr_buffer_, nullptr, "Create HDR output view");
            hdr_active_ = true;
        } catch (const quennivar::Error&) {
            // The display keeps its SDR picture; the switch is not tried
            // again until the display or the setting changes.
            hdr_failed_ = true;
            hdr_target_ = {};
            hdr_buffer_ = {};
        }
    }
    buffer_width_ = width;
    buffer_height_ = height;
}

void OutputModes::configure(std::uint32_t width, std::uint32_t height, const HostSettings& settings,
                            std::uint64_t now_ns) {
    switch_exclusive(settings);
    query_display(settings, now_ns);
    const bool use_hdr = settings.hdr != kHdrOff && output_supports_hdr_ && !exclusive_active_ && !hdr_failed_;
    // After an HDR failure both use_hdr and hdr_active_ are false, so the SDR buffers are kept
    // rather than rebuilt each frame.
    if (!composition_ || width != buffer_width_ || height != buffer_height_ || use_hdr != hdr_active_) {
        make_buffers(width, height, use_hdr);
    }
    status_ = compose_status(settings);
}

void OutputModes::draw_hdr(const HostSettings& settings) {
    if (!hdr_active_) return;
    // A peak setting of 0 means the display's own value.
    const float peak = static_cast<float>(settings.peak_nits != 0 ? settings.peak_nits : display_peak_nits_);
    hdr_pass_->draw(composition_, hdr_target_, static_cast<float>(settings.paper_white), peak);
}

std::string OutputModes::compose_status(const HostSettings& settings) const {
    std::string text;
    if (hdr_active_) {
        text = "HDR active (linear scRGB), display peak " + std::to_string(display_peak_nits_) + " nits";
    } else if (settings.hdr == kHdrOff) {
        text = "HDR off";
    } else if (exclusive_active_) {
        text = "HDR uses borderless/windowed mode; exclusive fullscreen is SDR";
    } else if (output_supports_hdr_) {
        text = "HDR unsupported by this output; SDR fallback active";
    } else {
        text = "HDR unavailable: this display does not offer HDR output";
    }
    if (exclusive_failed_) text = "Exclusive mode unavailable; borderless active. " + text;
    return text;
}

}  // namespace kelvra2::display
