// How long a display list that loops forever holds the host before its
// budget ends it: one list each of large draws, of small draws, of patches
// and of block transfers, jumping back to its start. Each iteration runs the
// list once, from its queueing to the stop; the time per iteration is the
// time to the stop. Draws go nowhere (the GE's own work) or to the renderer
// on the software rasteriser (what a run does).

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graphics/ge/ge_user.hpp"
#include "graphics/renderer/native_renderer.hpp"
#include "kernel/early_kernel.hpp"
#include "platform/gpu/headless_context.hpp"
#include "platform/gpu/software_rasteriser.hpp"

namespace {

using kelvra2::gpu::DrawCall;

constexpr std::uint32_t kList = 0x08200000;
constexpr std::uint32_t kVertices = 0x08300000;

constexpr std::uint32_t command(std::uint32_t opcode, std::uint32_t argument) { return opcode << 24 | argument; }

enum class Loop { large_draw, small_draw, patches, transfer, textured_draw, walking_targets, ping_pong, feedback };

// A through-mode sprite of the square 32-bit texture of side 2^side_log2
// at a texture pointer and width word (0xA0, 0xA8).
std::vector<std::uint32_t> textured_sprite(std::uint32_t pointer, std::uint32_t width_word, std::uint32_t side_log2) {
    return {command(0x1E, 1),
            command(0xA0, pointer),
            command(0xA8, width_word),
            command(0xB8, side_log2 << 8 | side_log2),
            command(0xC3, 3),
            command(0x12, 0x183 | 1u << 23),
            command(0x01, kVertices & 0xFFFFFF),
            command(0x04, 6 << 16 | 2)};
}

// The list's body; a JUMP back to its first word follows. Draws go to the
// frame buffer at the start of EDRAM unless the body says otherwise.
std::vector<std::uint32_t> loop_body(Loop loop) {
    const std::uint32_t base = command(0x10, (kList >> 8) & 0x0F0000);
    std::vector<std::uint32_t> words = {base};
    const auto append = [&words](const std::vector<std::uint32_t>& more) {
        words.insert(words.end(), more.begin(), more.end());
    };
    switch (loop) {
        case Loop::large_draw:  // float positions, 65,535 of them
            append({command(0x12, 0x180), command(0x01, kVertices & 0xFFFFFF), command(0x04, 3 << 16 | 65535)});
            break;
        case Loop::small_draw:  // one through-mode sprite
            append({command(0x12, 0x180 | 1u << 23), command(0x01, kVertices & 0xFFFFFF), command(0x04, 6 << 16 | 2)});
            break;
        case Loop::patches:  // two 16 x 16 Bezier patches at the largest division count
            append({command(0x12, 0x180), command(0x36, 64 << 8 | 64), command(0x01, kVertices & 0xFFFFFF),
                    command(0x05, 16 << 8 | 16), command(0x01, kVertices & 0xFFFFFF), command(0x05, 16 << 8 | 16)});
            break;
        case Loop::transfer:  // 1024 x 1024 pixels of 4 bytes within RAM
            append({command(0xB2, 0x400000), command(0xB3, 0x080400), command(0xB4, 0x800000), command(0xB5, 0x080400),
                    command(0xEB, 0), command(0xEC, 0), command(0xEE, 0x0FFFFF), command(0xEA, 1)});
            break;
        case Loop::textured_draw:  // one sprite of a 1024 x 1024 texture in RAM
            append(textured_sprite(0x400000, 0x080400, 10));
            break;
        case Loop::walking_targets:  // a sprite into each of 33 32-bit frame buffers in RAM
            append({command(0x12, 0x180 | 1u << 23)});
            for (std::uint32_t i = 0; i < 33; ++i) {
                const std::uint32_t frame = 0x08400000 + i * 0x88000;
                append({command(0x9C, frame & 0xFFFFFF), command(0x9D, 0x080200), command(0xD2, 3),
                        command(0x01, kVertices & 0xFFFFFF), command(0x04, 6 << 16 | 2)});
            }
            break;
        case Loop::ping_pong:  // a sprite into one frame buffer, then one that samples it into another
            append({command(0x9C, 0), command(0x1E, 0), command(0x12, 0x183 | 1u << 23),
                    command(0x01, kVertices & 0xFFFFFF), command(0x04, 6 << 16 | 2), command(0x9C, 0x088000)});
            append(textured_sprite(0, 0x000200, 9));
            break;
        case Loop::feedback:  // a sprite that samples the frame buffer it draws into
            append(textured_sprite(0, 0x000200, 8));
            break;
    }
    return words;
}

struct Rendering {
    Rendering() {
        [[maybe_unused]] static const auto sized =
            kelvra2::gpu::size_software_rasteriser(kelvra2::gpu::kNativeWidth * kelvra2::gpu::kNativeHeight);
        static kelvra2::gpu::HeadlessContext context(true);
        renderer.emplace();
    }
    std::optional<kelvra2::gpu::NativeRenderer> renderer;
};

void BM_LoopingList(benchmark::State& state) {
    const auto loop = static_cast<Loop>(state.range(0));
    const bool render = state.range(1) != 0;
    std::unique_ptr<Rendering> rendering;
    if (render) rendering = std::make_unique<Rendering>();
    std::vector<std::uint32_t> words = loop_body(loop);
    words.insert(words.begin(), command(0x9C, 0));
    words.push_back(command(0x08, kList & 0xFFFFFC));
    std::uint64_t commands = 0;
    std::string stop;
    for (auto _ : state) {
        state.PauseTiming();
        auto runtime = std::make_unique<quennivar::Runtime>(quennivar::kRamSize32);
        auto kernel = std::make_unique<kelvra2::kernel::EarlyKernel>();
        kernel->initialize(*runtime, 0x08800000, 0x09F00000);
        auto ge = std::make_unique<kelvra2::ge::Ge>(*kernel);
        if (rendering) {
            ge->processor.set_draw_sink(
                [&rendering, &runtime](const DrawCall& draw) { rendering->renderer->draw(runtime->memory, draw); });
        }
        for (std::size_t i = 0; i < words.size(); ++i) {
            runtime->memory.write32_checked(kList + static_cast<std::uint32_t>(4 * i), words[i]);
        }
        state.ResumeTiming();
        ge->enqueue_list(kList, 0, -1, 0, false);
        state.PauseTiming();
        if (rendering) rendering->renderer->flush_framebuffers(runtime->memory);
        commands = ge->command_count;
        stop = runtime->stop_message();
        state.ResumeTiming();
    }
    state.counters["commands"] = static_cast<double>(commands);
    state.SetLabel(stop.substr(stop.find(": ") + 2, 24));
}
BENCHMARK(BM_LoopingList)
    ->ArgNames({"loop",
                "render"})  // loop 0: 65,535-vertex draws, 1: sprites, 2: patches, 3: transfers, 4: textured sprites
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Args({3, 0})
    ->Args({4, 1})
    ->Args({5, 1})
    ->Args({6, 1})
    ->Args({7, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
