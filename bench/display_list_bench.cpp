// Display lists: commands per second through the command processor, alone
// and behind the display-list processor, with a sink that records what each
// draw holds. The list is a typical frame's mix: a world matrix, texture and
// blend state, then a two-vertex sprite, over and over.

#include <benchmark/benchmark.h>

#include <vector>

#include "graphics/ge/ge_user.hpp"
#include "kernel/early_kernel.hpp"

namespace {

using kelvra2::gpu::DrawCall;

constexpr std::uint32_t kVertices = 0x08100000;
constexpr std::uint32_t kList = 0x08200000;
constexpr std::uint32_t kObjects = 4096;

// Packs the opcode into bits 24 to 31 and the argument below it: command(0x04, 6 << 16 | 2) gives
// 0x04060002. The argument is not masked, so one wider than 24 bits would corrupt the opcode.
constexpr std::uint32_t command(std::uint32_t opcode, std::uint32_t argument) { return opcode << 24 | argument; }

// One object: 29 commands ending in a sprite draw.
void append_object(std::vector<std::uint32_t>& words, std::uint32_t i) {
    words.push_back(command(0x3A, 0));
    // Entries 0, 4 and 8 of the twelve get 0x3F8000, the top 24 bits of the float 1.0f
    // (0x3F800000); the rest vary with the object's number, so neighbouring objects send different
    // matrices.
    for (std::uint32_t k = 0; k < 12; ++k) words.push_back(command(0x3B, k % 4 == 0 ? 0x3F8000 : (i & 0xFF) << 8));
    for (const std::uint32_t word :
         {command(0xA0, 0x100000 + (i & 7) * 0x1000), command(0xA8, 0x080080), command(0xB8, 0x0707), command(0xC3, 5),
          command(0xC2, 1), command(0xC5, 0x00FF03), command(0xB0, 0x300000), command(0xB1, 0x080000),
          command(0xC4, 0x20), command(0x21, 1), command(0xDF, 0x0A), command(0x22, 1), command(0xDB, 0xFF1004),
          command(0x12, 2 | 7 << 2 | 2 << 7 | 1u << 23), command(0x01, kVertices & 0xFFFFFF),
          command(0x04, 6 << 16 | 2)}) {
        words.push_back(word);
    }
}

// What a sink keeps of each draw.
struct Recording {
    // Totals over all iterations of a run, never reset between them.
    std::uint64_t draws = 0;
    std::uint64_t vertices = 0;
    std::uint32_t last_texture = 0;
};

// One leading 0x10 command, then 29 words for each of 4,096 objects: 118,785 words. That first
// command carries the 0x08 of the vertex address, since append_object sends only the low 24 bits
// of kVertices.
std::vector<std::uint32_t> frame_words() {
    std::vector<std::uint32_t> words;
    words.push_back(command(0x10, 0x080000));
    for (std::uint32_t i = 0; i < kObjects; ++i) append_object(words, i);
    return words;
}

void write_vertices(quennivar::GuestMemory& memory) {
    // i is a byte offset: six words, each with a different multiple of the pattern, fill 24 bytes.
    for (std::uint32_t i = 0; i < 2 * 12; i += 4) memory.write32_checked(kVertices + i, 0x01020304u * (i + 1));
}

void BM_CommandProcessor(benchmark::State& state) {
    quennivar::GuestMemory memory(quennivar::kRamSize32);
    write_vertices(memory);
    kelvra2::gpu::CommandProcessor processor;
    Recording recording;
    processor.set_draw_sink([&recording](const DrawCall& draw) {
        ++recording.draws;
        recording.vertices += draw.vertices.size();
        recording.last_texture = draw.texture.address;
    });
    const std::vector<std::uint32_t> words = frame_words();
    for (auto _ : state) {
        // The address only tells the processor where each word would lie. The words come straight
        // from the vector, and the list is not written to guest memory here.
        std::uint32_t address = kList;
        for (const std::uint32_t word : words) {
            processor.execute(memory, address, word);
            address += 4;
        }
    }
    benchmark::DoNotOptimize(recording);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * words.size()));
    // Comes to kObjects when every object's last command reaches the sink once.
    state.counters["draws"] = static_cast<double>(recording.draws) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CommandProcessor);

void BM_DisplayList(benchmark::State& state) {
    quennivar::Runtime runtime(quennivar::kRamSize32);
    kelvra2::kernel::EarlyKernel kernel;
    kernel.initialize(runtime, 0x08800000, 0x09F00000);
    kelvra2::ge::Ge ge(kernel);
    write_vertices(runtime.memory);
    Recording recording;
    ge.processor.set_draw_sink([&recording](const DrawCall& draw) {
        ++recording.draws;
        recording.vertices += draw.vertices.size();
        recording.last_texture = draw.texture.address;
    });
    std::vector<std::uint32_t> words = frame_words();
    // enqueue_list gets a start address but no length, so the list itself must end with these two
    // words.
    words.push_back(command(0x0F, 0));
    words.push_back(command(0x0C, 0));
    for (std::size_t i = 0; i < words.size(); ++i) {
        runtime.memory.write32_checked(kList + static_cast<std::uint32_t>(4 * i), words[i]);
    }
    for (auto _ : state) ge.enqueue_list(kList, 0, -1, 0, false);
    benchmark::DoNotOptimize(recording);
    // Counts the two closing words too, 118,787 per iteration.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * words.size()));
}
BENCHMARK(BM_DisplayList);

}  // namespace
