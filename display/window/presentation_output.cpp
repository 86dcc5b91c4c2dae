/*
 * Turns one game frame into a finished output picture. present configures the modes, uploads the
 * CPU frame if there is one, records the frame interval and lets the overlay build its windows. It
 * then layers picture, overlay and panel into the SDR composition, writes a requested capture,
 * runs the HDR pass and hands the result to the surface. The picture and panel draws share one
 * shader and one parameter buffer, which each refills before drawing. A panel stays up across
 * frames until it is cleared.
 */
#include "display/window/presentation_output.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "display/window/frame_image.hpp"
#include "platform/gpu/full_screen_triangle.hpp"
#include "platform/window/waitable_timer.hpp"
#include "runtime/error.hpp"

namespace kelvra2::display {
namespace {

constexpr std::uint32_t kTextureSlot = 0;
constexpr std::uint32_t kParametersBinding = 0;
constexpr std::uint32_t kOpaqueBlack = 0xFF000000;
constexpr float kUiReferenceHeight = 1080.0f;
constexpr float kUiScaleSteps = 4.0f;

// The picture's colour scaled into the viewport; the alpha of the source
// is kept for panels, which blend. Pictures made on the CPU are uploaded as
// they are (blue in the low byte), which is much cheaper than having the
// upload reorder them: the shader reads their channels the other way round.
constexpr std::string_view kOutputFragmentShader = R"(#version 450 core
layout(binding = 0) uniform sampler2D image;
layout(std140, binding = 0) uniform Parameters {
    vec2 uv_scale;
    float keep_alpha;
    float blue_first;
};
in vec2 v_uv;
out vec4 result;
void main() {
    vec4 texel = texture(image, v_uv * uv_scale);
    vec3 color = mix(texel.rgb, texel.bgr, blue_first);
    result = vec4(color, mix(1.0, texel.a, keep_alpha));
}
)";

// Mirrors the shader's std140 block: uv_scale at offset 0, keep_alpha at 8, blue_first at 12.
// Reordering one side alone would feed the shader wrong values.
struct OutputParameters {
    float uv_scale[2];
    float keep_alpha;
    float blue_first;
};

// The rectangle holds edges, not a size: x 10 with width 100 gives a right edge of 110.
gpu::Rect rect_of(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
    return {x, y, x + static_cast<std::int32_t>(width), y + static_cast<std::int32_t>(height)};
}

}  // namespace

PresentationOutput::PresentationOutput(gpu::Device& device, OutputSurface& surface,
                                       std::unique_ptr<OverlayLayer> overlay)
    : device_(device),
      surface_(surface),
      overlay_(std::move(overlay)),
      modes_(device, surface),
      now_us_([] { return platform::monotonic_ns() / 1000; }),
      program_(device.create_program(gpu::kFullScreenTriangleShader, kOutputFragmentShader, "Compile output shaders")),
      parameters_(device.create_buffer(sizeof(OutputParameters), "Create output parameters")),
      upload_(device.create_texture(kFrameWidth, kFrameHeight, nullptr, 0, "Create output upload")),
      nearest_(device.create_sampler({}, "Create nearest output filter")),
      linear_(device.create_sampler({.linear_min = true, .linear_mag = true}, "Create linear output filter")) {
    // The other methods call the overlay without a null check, so a missing one is replaced here.
    if (!overlay_) overlay_ = std::make_unique<NoOverlay>();
}

PresentationOutput::~PresentationOutput() = default;

// Rounds to quarter steps and never goes below 1. A height of 1440 gives 1.333, times 4 is 5.33,
// rounded to 5, so 1.25; a height of 720 gives 1.
float PresentationOutput::overlay_scale(std::uint32_t height) {
    const float s = std::max(static_cast<float>(height) / kUiReferenceHeight, 1.0f);
    return std::min(std::round(s * kUiScaleSteps) / kUiScaleSteps, kMaximumUiScale);
}

void PresentationOutput::show_panel(std::uint32_t width, std::uint32_t height, std::span<const std::uint32_t> pixels) {
    // The product is computed in size_t so that large dimensions cannot wrap in 32 bits and pass
    // the check.
    if (width == 0 || height == 0 || pixels.size() < std::size_t{width} * height) {
        throw quennivar::Error("Panel image smaller than its size");
    }
    // A panel of the same size reuses the texture and only replaces its pixels.
    if (!panel_texture_ || panel_texture_.width() != width || panel_texture_.height() != height) {
        panel_texture_ = device_.create_texture(width, height, nullptr, 0, "Create panel texture");
    }
    panel_texture_.upload(pixels.data(), width * 4, "Upload panel");
    panel_shown_ = true;
}

// The texture is kept for the next panel; only its visibility and last placement are forgotten.
void PresentationOutput::clear_panel() {
    panel_shown_ = false;
    panel_placement_.reset();
}

// Stores the time between consecutive counted frames. An uncounted frame or an open settings
// window breaks the chain, so the pause does not show up as one very long frame.
void PresentationOutput::record_frame_time(bool count_frame) {
    const std::uint64_t now = now_us_();
    if (!count_frame || overlay_->settings_open()) {
        last_present_valid_ = false;
        return;
    }
    // The first frame after a break only sets the starting point. Later, 1000000 us followed by
    // 1016700 us stores 16.7 ms in slot count % kFrameTimeSlots, overwriting the oldest entry once
    // the ring is full.
    if (last_present_valid_ && last_present_us_ < now) {
        frame_times_[frame_time_count_ % kFrameTimeSlots] = static_cast<float>(now - last_present_us_) / 1000.0f;
        ++frame_time_count_;
        frame_time_filled_ = std::min<std::uint32_t>(frame_time_filled_ + 1, kFrameTimeSlots);
    }
    last_present_us_ = now;
    last_present_valid_ = true;
}

OverlayResult PresentationOutput::present(std::span<const std::uint32_t> pixels, const HostSettings& settings,
                                          bool count_frame, const gpu::Texture* scaled_view) {
    const platform::WindowSize size = surface_.size();
    // Nothing is composed for a surface without area, and the interval chain is broken so the
    // hidden time is not measured.
    if (size.width < 1 || size.height < 1 || surface_.minimized()) {
        last_present_valid_ = false;
        return {};
    }
    // The clock counts microseconds, while the modes pace their display queries in nanoseconds.
    modes_.configure(size.width, size.height, settings, now_us_() * 1000);
    ui_scale_ = overlay_scale(size.height);
    // With fewer pixels than a whole frame the upload is skipped, and the texture's earlier
    // contents are drawn again.
    if (scaled_view == nullptr && pixels.size() >= kFramePixels) {
        upload_.upload(pixels.data(), FrameImage::row_pitch(), "Upload output frame");
    }
    // Runs before build, so the overlay's figures include the interval that ends with this frame.
    record_frame_time(count_frame);
    const OverlayResult result = overlay_->build(OverlayFrame{
        .settings = settings,
        .frame_times_ms = frame_times_,
        .frame_time_count = frame_time_count_,
        .frame_time_filled = frame_time_filled_,
        .ui_scale = ui_scale_,
        .hdr_status = modes_.status_text(),
        .hdr_active = modes_.hdr_active(),
        .width = size.width,
        .height = size.height,
    });

    // The order sets the layers: the overlay covers the picture, and the panel covers both.
    draw_picture(settings, scaled_view);
    overlay_->draw(device_);
    draw_panel();
    // Taken after all layers but before the HDR pass, so a capture holds the complete SDR picture.
    // The request is cleared before writing, so a write that throws is not repeated on the next
    // frame.
    if (capture_path_) {
        const std::filesystem::path path = std::move(*capture_path_);
        capture_path_.reset();
        write_capture(path);
    }
    modes_.draw_hdr(settings);
    surface_.show(device_, modes_.shown_target(), settings.vsync);
    // The renderer draws into its copy again next; the frame that read it
    // must be done by then.
    if (scaled_view != nullptr) device_.wait_for_gpu("Finish output frame");
    ++presentation_count_;
    return result;
}

void PresentationOutput::draw_picture(const HostSettings& settings, const gpu::Texture* scaled_view) {
    const gpu::DrawTarget& target = modes_.composition_target();
    // The 480:272 picture keeps its shape when the game's camera is told
    // to match the output, unless the renderer's copy already follows it.
    const std::uint32_t aspect =
        settings.match_camera_aspect && scaled_view == nullptr ? kAspectNative : settings.aspect;
    const Viewport viewport = aspect_viewport(target.width(), target.height(), aspect);
    // Black bars where the picture leaves room; a picture that covers the
    // whole output needs no clear (a whole pass on large outputs).
    if (viewport.width != target.width() || viewport.height != target.height()) {
        device_.clear_color(target, kOpaqueBlack);
    }
    device_.bind_target(&target);
    device_.set_blend({});
    device_.set_depth({});
    device_.set_raster({});
    device_.set_viewport(rect_of(static_cast<std::int32_t>(viewport.x), static_cast<std::int32_t>(viewport.y),
                                 viewport.width, viewport.height));
    // The renderer's copy is RGBA; the converted frame has blue first.
    const OutputParameters parameters{
        {scaled_view != nullptr ? kScaledViewWidthShown : 1.0f, 1.0f}, 0.0f, scaled_view != nullptr ? 0.0f : 1.0f};
    // A keep_alpha of 0 makes the picture opaque whatever its source alpha. For the renderer's
    // copy, uv_scale limits sampling to the shown part of its width.
    parameters_.update(&parameters, sizeof parameters);
    device_.use_program(program_);
    device_.bind_no_vertices();
    device_.bind_constants(kParametersBinding, parameters_);
    device_.bind_texture(kTextureSlot, scaled_view != nullptr ? scaled_view : &upload_);
    device_.bind_sampler(kTextureSlot, settings.filter == kFilterLinear ? &linear_ : &nearest_);
    device_.draw(gpu::Topology::triangles, 0, 3);
    // The source is written again for a later frame, so it must not remain bound for reading.
    device_.bind_texture(kTextureSlot, nullptr);
}

void PresentationOutput::draw_panel() {
    if (!panel_shown_) return;
    const std::uint32_t panel_width = panel_texture_.width();
    const std::uint32_t panel_height = panel_texture_.height();
    const gpu::DrawTarget& target = modes_.composition_target();
    // A panel larger than the output shrinks to fit, keeping its shape.
    const double fit = std::min(
        {1.0, static_cast<double>(target.width()) / panel_width, static_cast<double>(target.height()) / panel_height});
    // A 1920x800 panel on a 960x544 output gets fit = min(1, 0.5, 0.68) = 0.5, so 960x400 at (0,
    // 72). The lower bound of 1 keeps a very thin panel from shrinking to nothing.
    const auto width = static_cast<std::uint32_t>(std::max(1.0, std::floor(panel_width * fit)));
    const auto height = static_cast<std::uint32_t>(std::max(1.0, std::floor(panel_height * fit)));
    // The fitted size never exceeds the target, so these unsigned subtractions cannot wrap.
    const PanelPlacement placement{static_cast<std::int32_t>((target.width() - width) / 2),
                                   static_cast<std::int32_t>((target.height() - height) / 2), width, height};
    panel_placement_ = placement;
    device_.bind_target(&target);
    device_.set_blend({.enable = true,
                       .source = gpu::BlendFactor::source_alpha,
                       .destination = gpu::BlendFactor::inverse_source_alpha});
    device_.set_viewport(rect_of(placement.x, placement.y, placement.width, placement.height));
    // The panel uses its whole texture with blue first, and keeps its alpha because the blend
    // weights it by that value.
    const OutputParameters parameters{{1.0f, 1.0f}, 1.0f, 1.0f};
    parameters_.update(&parameters, sizeof parameters);
    device_.use_program(program_);
    device_.bind_no_vertices();
    device_.bind_constants(kParametersBinding, parameters_);
    device_.bind_texture(kTextureSlot, &panel_texture_);
    // Only a shrunken panel is filtered; at full size texels map one to one and stay sharp.
    device_.bind_sampler(kTextureSlot, fit < 1.0 ? &linear_ : &nearest_);
    device_.draw(gpu::Topology::triangles, 0, 3);
    device_.bind_texture(kTextureSlot, nullptr);
    // Blending is switched off again so that it does not carry over into later draws.
    device_.set_blend({});
}

void PresentationOutput::write_capture(const std::filesystem::path& path) {
    const gpu::DrawTarget& target = modes_.composition_target();
    gpu::ReadbackBuffer readback = device_.create_readback(target.width(), target.height(), "Create output capture");
    device_.copy_to_readback(target, readback, "Create output capture");
    const std::uint8_t* rgba = readback.map("Read output capture");
    // Rows are read as tightly packed, four bytes per pixel. The loop swaps red and blue for the
    // bitmap writer, and the copy must be complete before unmap ends access to the mapped memory.
    std::vector<std::uint8_t> bgra(std::size_t{target.width()} * target.height() * 4);
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i] = rgba[i + 2];
        bgra[i + 1] = rgba[i + 1];
        bgra[i + 2] = rgba[i];
        bgra[i + 3] = rgba[i + 3];
    }
    readback.unmap();
    write_bmp(path, target.width(), target.height(), bgra, "Cannot write output capture");
}

}  // namespace kelvra2::display
