// Glyph images drawn by the font library's handler into a guest buffer (the
// host font renders each character once, then the image is clipped and
// converted into the buffer's pixel format), and the host font's rendering
// of a character on its own, which the first use of a character costs.

#include <benchmark/benchmark.h>

#include <string_view>

#include "kernel/early_kernel.hpp"
#include "media/font.hpp"
#include "runtime/hle_call.hpp"

namespace {

constexpr std::uint32_t kRecord = 0x08800000;
constexpr std::uint32_t kBuffer = 0x08900000;
constexpr std::int32_t kFont = 1;
constexpr std::string_view kText = "The quick brown fox jumps over the lazy dog 0123456789";

void BM_GlyphBlit(benchmark::State& state) {
    const auto format = static_cast<std::uint32_t>(state.range(0));
    quennivar::Runtime runtime(quennivar::kRamSize32);
    kelvra2::kernel::EarlyKernel kernel;
    kelvra2::font::NativeFont font(kernel);
    font.libraries[0x08A00000] = {};
    font.fonts[kFont] = 0x08A00000;

    const std::uint32_t bytes_per_pixel[] = {1, 1, 1, 3, 4};
    runtime.memory.write32_checked(kRecord, format);
    runtime.memory.write32_checked(kRecord + 4, 10 << 6);
    runtime.memory.write32_checked(kRecord + 8, 2 << 6);
    runtime.memory.write16_checked(kRecord + 12, 64);
    runtime.memory.write16_checked(kRecord + 14, 32);
    runtime.memory.write16_checked(kRecord + 16, static_cast<std::uint16_t>(64 * bytes_per_pixel[format]));
    runtime.memory.write32_checked(kRecord + 20, kBuffer);

    quennivar::AllegrexContext& ctx = runtime.context();
    std::size_t next = 0;
    for (auto _ : state) {
        ctx.gpr[quennivar::kRegA0] = kFont;
        ctx.gpr[quennivar::kRegA1] = static_cast<std::uint8_t>(kText[next]);
        ctx.gpr[quennivar::kRegA2] = kRecord;
        font.char_glyph_image(runtime, ctx);
        benchmark::DoNotOptimize(quennivar::result(ctx));
        next = (next + 1) % kText.size();
    }
    state.counters["glyphs_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GlyphBlit)->Arg(0)->Arg(2)->Arg(4)->ArgName("format");

void BM_GlyphRender(benchmark::State& state) {
    const auto glyphs =
        kelvra2::platform::GlyphSource::open(kelvra2::platform::default_sans_font_paths(), kelvra2::font::kPixelHeight);
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(glyphs->render(static_cast<std::uint8_t>(kText[next])));
        next = (next + 1) % kText.size();
    }
    state.counters["glyphs_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GlyphRender);

}  // namespace
