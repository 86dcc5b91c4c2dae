// Movie decoding speed: a 480x272 clip with B-frames, encoded by the build,
// decoded by the movie player's H.264 decoder on one thread and converted
// into 32-bit guest pixels, as the game's movie loop does every frame. The
// rate counter is pictures per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "media/movie/h264_decoder.hpp"
#include "media/movie/yuv_frame.hpp"
#include "tests/media/movie/support/movie_packer.hpp"

namespace {

using kelvra2::movie::H264Decoder;
using kelvra2::movie::YuvFrame;
using kelvra2::test::movie::Bytes;

constexpr std::uint32_t kWidth = 480;
constexpr std::uint32_t kHeight = 272;
constexpr std::uint32_t kStride = 512;

std::vector<Bytes> clip_units() {
    return kelvra2::test::movie::access_units(kelvra2::test::movie::read_binary_file(BENCH_MOVIE_CLIP));
}

// Decodes the whole clip, drain included, converting every picture when
// asked; the number of pictures.
std::int64_t play(const std::vector<Bytes>& units, bool convert, std::vector<std::uint8_t>& pixels) {
    H264Decoder decoder;
    if (!decoder.open()) return 0;
    YuvFrame frame;
    std::int64_t pictures = 0;
    const auto take = [&] {
        ++pictures;
        if (convert) frame.convert(3, kStride, 0, 0, kWidth, kHeight, pixels);
    };
    for (const Bytes& unit : units) {
        if (decoder.decode(unit, frame)) take();
    }
    while (decoder.drain(frame)) take();
    return pictures;
}

void run(benchmark::State& state, bool convert) {
    const std::vector<Bytes> units = clip_units();
    std::vector<std::uint8_t> pixels(kStride * kHeight * 4);
    std::int64_t pictures = 0;
    for (auto _ : state) {
        pictures += play(units, convert, pixels);
        benchmark::DoNotOptimize(pixels.data());
    }
    state.counters["pictures_per_second"] =
        benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}

void BM_DecodeAndConvert480x272(benchmark::State& state) { run(state, true); }
void BM_Decode480x272(benchmark::State& state) { run(state, false); }

// The conversion alone, per pixel mode.
void BM_Convert480x272(benchmark::State& state) {
    const std::vector<Bytes> units = clip_units();
    H264Decoder decoder;
    YuvFrame frame;
    bool decoded = decoder.open();
    for (std::size_t i = 0; decoded && i < units.size() && frame.width == 0; ++i) decoder.decode(units[i], frame);
    if (!decoded || frame.width == 0) {
        state.SkipWithError("The clip's first picture did not decode");
        return;
    }
    const auto mode = static_cast<std::uint32_t>(state.range(0));
    std::vector<std::uint8_t> pixels(kStride * kHeight * 4);
    for (auto _ : state) {
        frame.convert(mode, kStride, 0, 0, kWidth, kHeight, pixels);
        benchmark::DoNotOptimize(pixels.data());
    }
    state.counters["pictures_per_second"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_DecodeAndConvert480x272)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode480x272)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert480x272)->Arg(0)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace
