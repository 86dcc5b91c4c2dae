// The host audio device's mixing: one callback's worth (1,024 frames) taken
// from nine streams, summed, scaled and clamped. The counter audio_share is
// the callback's cost as a share of the real time those frames last, shown
// with an SI prefix (250u is 0.025 %).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/audio.hpp"

namespace {

constexpr std::size_t kStreams = 9;
constexpr std::size_t kFrames = 1024;
constexpr double kSecondsPerCallback = static_cast<double>(kFrames) / kelvra2::platform::kAudioFrameRate;

void mix_nine_streams(benchmark::State& state) {
    kelvra2::platform::AudioStreamMixer mixer(kStreams);
    mixer.set_gain(state.range(0) != 0 ? 0.8f : 1.0f);
    std::vector<std::int16_t> block(2 * kFrames);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>((i * 977) % 20000 - 10000);
    std::vector<std::int16_t> out(2 * kFrames);
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t stream = 0; stream < kStreams; ++stream) mixer.put(stream, block);
        state.ResumeTiming();
        mixer.mix(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["audio_share"] = benchmark::Counter(
        kSecondsPerCallback, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(mix_nine_streams)->Arg(0)->Arg(1)->ArgName("gain");

}  // namespace
