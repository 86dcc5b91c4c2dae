// Runs arbitrary display lists through the GE as the game's lists run: list
// flow (jumps, calls, returns, signals, finish), every state command, and
// every PRIM, BEZIER and SPLINE decoded from guest memory into DrawCalls
// that a recording sink takes, block transfers included. The input lies in
// guest memory with the list at its start, so that vertex, index, texture
// and control-point addresses can point into it; the list may end anywhere
// or run off into the words after it, which end it. Failures must be stop
// requests or quennivar::Error; a crash, an out-of-range access found by the
// sanitizers, an index past the draw's vertices or an endless run is a
// finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "graphics/ge/ge_user.hpp"
#include "runtime/error.hpp"
#include "tests/fuzz/fuzz_inputs.hpp"
#include "tests/graphics/ge/support/ge_harness.hpp"

namespace {

namespace ge_commands = kelvra2::test::ge_commands;
using kelvra2::gpu::DrawCall;

// Decoded vertices one input may produce: a list that loops over large
// draws would otherwise run for minutes.
constexpr std::uint64_t kVertexBudget = 1 << 20;

struct VertexBudgetSpent {};

// Takes every draw as the renderer would, reading each vertex, so that a
// draw that claims more vertices than it holds shows.
struct RecordingSink {
    std::uint64_t draws = 0;
    std::uint64_t vertices = 0;
    double sum = 0;

    void take(const DrawCall& draw) {
        ++draws;
        vertices += draw.vertices.size();
        if (vertices > kVertexBudget) throw VertexBudgetSpent{};
        for (const DrawCall::Vertex& vertex : draw.vertices) {
            sum +=
                vertex.x + vertex.y + vertex.z + vertex.u + vertex.v + vertex.nx + vertex.ny + vertex.nz + vertex.color;
        }
        // The renderer reads vertices[index] for every index.
        for (const std::uint16_t index : draw.indices) {
            if (index >= draw.vertices.size()) std::abort();
        }
    }
};

// Keeps the sums from being optimised away.
volatile double observed_sum = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kelvra2::fuzz::kGeMaxInput) return 0;
    kelvra2::test::GeHarness harness;
    quennivar::GuestMemory& memory = harness.memory();
    memory.copy_in(kelvra2::fuzz::kGeListAddress, {data, size});
    // A list that runs past the input ends at once.
    const auto end = kelvra2::fuzz::kGeListAddress + static_cast<std::uint32_t>((size + 3) & ~std::size_t{3});
    ge_commands::write_words(memory, end, {ge_commands::finish(), ge_commands::end()});

    RecordingSink sink;
    harness.ge.processor.set_draw_sink([&sink](const DrawCall& draw) { sink.take(draw); });
    try {
        harness.ge.enqueue_list(kelvra2::fuzz::kGeListAddress, 0, -1, 0, false);
    } catch (const quennivar::Error&) {
    } catch (const VertexBudgetSpent&) {
    }
    observed_sum = sink.sum;
    return 0;
}
