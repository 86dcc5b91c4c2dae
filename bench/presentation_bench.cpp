// What presenting one frame costs on the software rasteriser: converting the
// guest frame buffer, uploading it, drawing it scaled into the output and
// showing it, at 1x (480 x 272) and 4x (1920 x 1088) output size; and the
// same with the renderer's own copy of the frame buffer in place of the
// conversion and upload. With an X display (run under xvfb-run) the picture
// goes to a window and is swapped; without one it stays in the output's
// target. Every iteration waits until the GPU has finished the frame, as
// the swap of a real window does.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "display/window/frame_image.hpp"
#include "display/window/presentation_output.hpp"
#include "graphics/renderer/native_renderer.hpp"
#include "platform/gpu/headless_context.hpp"
#include "platform/window/sdl_window.hpp"

namespace {

using kelvra2::display::HostSettings;

constexpr std::uint32_t kGuestFrame = 0x08800000;
constexpr std::uint32_t kRenderedFrame = 0x04000000;

// The picture on a platform window: copied to its back buffer and swapped.
class WindowSurface final : public kelvra2::display::OutputSurface {
public:
    explicit WindowSurface(kelvra2::platform::Window& window) : window_(window) {}
    kelvra2::platform::WindowSize size() const override { return window_.drawable_size(); }
    bool minimized() const override { return false; }
    bool visible() const override { return true; }
    bool foreground() const override { return false; }
    std::int32_t display() const override { return 0; }
    bool hdr_supported() const override { return false; }
    std::optional<double> peak_nits() const override { return std::nullopt; }
    bool exclusive() const override { return false; }
    bool set_exclusive(bool, kelvra2::platform::WindowSize) override { return false; }
    void show(kelvra2::gpu::Device& device, const kelvra2::gpu::DrawTarget& picture, bool vsync) override {
        const kelvra2::platform::WindowSize size = window_.drawable_size();
        device.copy_to_window(picture, size.width, size.height);
        window_.swap(vsync);
    }

private:
    kelvra2::platform::Window& window_;
};

// The process's one GL context: a window's when there is an X display.
struct Host {
    std::unique_ptr<kelvra2::platform::Window> window;
    std::optional<kelvra2::gpu::HeadlessContext> headless;
    std::optional<kelvra2::gpu::NativeRenderer> renderer;

    Host() {
        if (std::getenv("DISPLAY") != nullptr) {
            window = kelvra2::platform::Window::create({"Presentation benchmark", 480, 272});
            window->show();
        } else {
            headless.emplace(true);
        }
        renderer.emplace();
    }
};

Host& host() {
    static Host instance;
    return instance;
}

// The frame buffer's own 32-bit pixels, a gradient with some detail.
void fill_guest_frame(quennivar::GuestMemory& memory, std::uint32_t address) {
    for (std::uint32_t y = 0; y < 272; ++y) {
        for (std::uint32_t x = 0; x < 512; ++x) {
            memory.write32_checked(address + (y * 512 + x) * 4, 0xFF000000u | (x * 3 + y) << 8 | (x ^ y));
        }
    }
}

void present_frames(benchmark::State& state, bool renderer_copy) {
    Host& h = host();
    const std::uint32_t scale = static_cast<std::uint32_t>(state.range(0));
    const kelvra2::platform::WindowSize size{480 * scale, 272 * scale};
    std::unique_ptr<kelvra2::display::OutputSurface> surface;
    if (h.window) {
        h.window->set_client_size(size);
        surface = std::make_unique<WindowSurface>(*h.window);
    } else {
        surface = std::make_unique<kelvra2::display::OffscreenSurface>(size);
    }
    kelvra2::gpu::Device& device = h.renderer->device();
    kelvra2::display::PresentationOutput output(device, *surface);
    quennivar::GuestMemory memory(0x2000000);
    fill_guest_frame(memory, kGuestFrame);
    std::shared_ptr<const kelvra2::gpu::Texture> view;
    if (renderer_copy) {
        // A rendered frame buffer the renderer keeps a copy of: one GE clear.
        kelvra2::gpu::DrawCall clear;
        clear.primitive = kelvra2::gpu::DrawCall::kSprites;
        clear.through = true;
        clear.vertex_color = true;
        clear.raster.clear_mode = true;
        clear.raster.clear_flags = 7;
        clear.framebuffer.address = kRenderedFrame;
        clear.framebuffer.format = 3;
        clear.vertices.resize(2);
        clear.vertices[0].color = clear.vertices[1].color = 0xFF336699;
        clear.vertices[1].x = 480;
        clear.vertices[1].y = 272;
        h.renderer->draw(memory, clear);
        h.renderer->flush_framebuffers(memory);
        view = h.renderer->scaled_view_for(memory, kRenderedFrame, 512, 3);
        if (!view) state.SkipWithError("the renderer kept no copy");
    }
    kelvra2::display::FrameImage frame;
    HostSettings settings;
    settings.vsync = false;  // the cost of presenting, not the display's rate
    settings.filter = kelvra2::display::kFilterLinear;
    for (auto _ : state) {
        frame.convert(memory, {kGuestFrame, 512, kelvra2::display::kFormat8888});
        output.present(frame.pixels(), settings, true, view.get());
        device.wait_for_gpu("Finish benchmark frame");
    }
    state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height) +
                   (h.window ? " window" : " off-screen"));
}

void BM_PresentConvertedFrame(benchmark::State& state) { present_frames(state, false); }
void BM_PresentRendererCopy(benchmark::State& state) { present_frames(state, true); }

BENCHMARK(BM_PresentConvertedFrame)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PresentRendererCopy)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

// The conversion alone, per pixel format.
void BM_ConvertFrame(benchmark::State& state) {
    quennivar::GuestMemory memory(0x2000000);
    fill_guest_frame(memory, kGuestFrame);
    kelvra2::display::FrameImage frame;
    const auto format = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        frame.convert(memory, {kGuestFrame, 512, format});
        benchmark::DoNotOptimize(frame.pixels().data());
    }
    state.SetItemsProcessed(state.iterations() * kelvra2::display::kFramePixels);
}
BENCHMARK(BM_ConvertFrame)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace
