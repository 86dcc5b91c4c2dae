// Decoding speed as a multiple of real time (counter realtime_x): one
// compressed frame per iteration through the codec library, and whole
// decode calls of the ATRAC3plus library from guest memory. No ATRAC encoder
// exists here: ATRAC3plus frames are the ones that decode to silence, so
// their figure is the floor of the codec's cost; the hand-coded ATRAC3 frame
// runs the full inverse transform and filter bank.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "media/atrac/atrac_library.hpp"
#include "media/audio/ffmpeg_frame_decoder.hpp"
#include "tests/media/support/atrac_fixtures.hpp"

namespace {

using kelvra2::audio::AtracLibrary;
using kelvra2::audio::FfmpegFrameDecoder;

constexpr int kAtrac3plusAlign = 376;
constexpr int kAtrac3Align = 384;

benchmark::Counter realtime(double seconds_per_iteration) {
    return benchmark::Counter(seconds_per_iteration, benchmark::Counter::kIsIterationInvariantRate);
}

void atrac3plus_frames(benchmark::State& state) {
    FfmpegFrameDecoder decoder;
    if (!decoder.open(1, 2, kAtrac3plusAlign, {})) return state.SkipWithError("no ATRAC3plus decoder");
    const std::vector<std::uint8_t> frame = kelvra2::test::atrac3plus_silent_frame(kAtrac3plusAlign);
    std::vector<std::int16_t> out(2 * 2048);
    for (auto _ : state) benchmark::DoNotOptimize(decoder.decode(frame, out.data()));
    state.counters["realtime_x"] = realtime(2048.0 / 44100.0);
}
BENCHMARK(atrac3plus_frames);

void atrac3_frames(benchmark::State& state) {
    FfmpegFrameDecoder decoder;
    if (!decoder.open(0, 2, kAtrac3Align, kelvra2::test::atrac3_extradata())) {
        return state.SkipWithError("no ATRAC3 decoder");
    }
    const std::vector<std::uint8_t> frame = kelvra2::test::atrac3_frame(kAtrac3Align, 2, {true, true});
    std::vector<std::int16_t> out(2 * 1024);
    for (auto _ : state) benchmark::DoNotOptimize(decoder.decode(frame, out.data()));
    state.counters["realtime_x"] = realtime(1024.0 / 44100.0);
}
BENCHMARK(atrac3_frames);

// The library's whole decode call: frame decode, then 2,048 pairs stored in
// guest memory one sample at a time; the track loops for ever.
void atrac3plus_library_decode(benchmark::State& state) {
    quennivar::Runtime runtime(quennivar::kRamSize32);
    AtracLibrary library(kelvra2::audio::create_ffmpeg_frame_decoder);
    kelvra2::test::AtracSound sound;
    sound.block_align = kAtrac3plusAlign;
    sound.loop_start = 0;
    sound.loop_end = 64 * 2048;
    sound.frames = kelvra2::test::silent_atrac3plus_frames(64, kAtrac3plusAlign);
    const std::vector<std::uint8_t> file = kelvra2::test::atrac_file(sound);
    constexpr std::uint32_t kBuffer = 0x08900000;
    constexpr std::uint32_t kOut = 0x09000000;
    runtime.memory.copy_in(kBuffer, file);
    quennivar::AllegrexContext ctx{};
    ctx.gpr[4] = kelvra2::audio::kCodecAtrac3plus;
    library.get_id(runtime, ctx);
    if (library.set_data(0, runtime.memory, kBuffer, static_cast<std::uint32_t>(file.size())) != 0) {
        return state.SkipWithError("set data failed");
    }
    library.context(0)->loop_count = -1;
    std::uint64_t samples = 0;
    for (auto _ : state) {
        AtracLibrary::DecodeResult result;
        library.decode(0, runtime.memory, kOut, result);
        samples += result.samples;
    }
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(samples) / 44100.0, benchmark::Counter::kIsRate);
}
BENCHMARK(atrac3plus_library_decode);

}  // namespace
