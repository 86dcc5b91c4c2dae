// Runs arbitrary display lists through the GE as the game's lists run: list
// flow (jumps, calls, returns, signals, finish), every state command, and
// every PRIM, BEZIER and SPLINE decoded from guest memory into DrawCalls
// that a recording sink takes, block transfers included. The input lies in
// guest memory with the list at its start, so that vertex, index, texture
// and control-point addresses can point into it; every other guest word is
// END, so a list that leaves its input ends there. Failures must be stop
// requests or quennivar::Error; a crash, an out-of-range access found by the
// sanitizers, an index past the draw's vertices or an endless run is a
// finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graphics/ge/block_transfer.hpp"
#include "graphics/ge/ge_user.hpp"
#include "runtime/error.hpp"
#include "tests/fuzz/fuzz_inputs.hpp"
#include "tests/graphics/ge/support/ge_commands.hpp"
#include "tests/kernel/support/kernel_harness.hpp"

namespace {

namespace ge_commands = kelvra2::test::ge_commands;
using kelvra2::gpu::BlockTransfer;
using kelvra2::gpu::DrawCall;

// Decoded vertices one input may produce: a list that loops over large
// draws would otherwise run for minutes.
constexpr std::uint64_t kVertexBudget = 1 << 20;

struct VertexBudgetSpent {};

// What the GE says of a list that spent its command budget.
constexpr std::string_view kLoopingList = "the list probably loops";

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

// Every guest word outside the input is END: a list that jumps or runs out
// of its input ends at once instead of running through megabytes of zero
// words (NOP), and data read from there is as arbitrary as any.
constexpr std::uint32_t kEndWord = ge_commands::end();

void fill_with_end(quennivar::GuestMemory& memory, std::uint32_t address, std::uint64_t length) {
    if (length == 0 || !memory.valid_range(address, length)) return;
    std::vector<std::uint8_t> pattern(length);
    for (std::uint64_t i = 0; i < length; ++i)
        pattern[i] = static_cast<std::uint8_t>(kEndWord >> 8 * ((address + i) % 4));
    memory.copy_in(address, pattern);
}

void fill_all_with_end(quennivar::GuestMemory& memory) {
    using namespace quennivar;
    for (const auto& [base, size] : {std::pair{kRamBase, kRamSize32}, std::pair{kEdramBase, kEdramSize},
                                     std::pair{kScratchpadBase, kScratchpadSize}}) {
        fill_with_end(memory, base, size);
    }
}

// Guest memory a run wrote outside its input, filled again for the next one
// so that every input runs on the same memory.
void restore_transfer_targets(quennivar::GuestMemory& memory, const std::vector<BlockTransfer>& transfers) {
    for (const BlockTransfer& t : transfers) {
        for (std::uint64_t row = 0; row < t.height; ++row) {
            const std::uint64_t at = t.dst_address + ((t.dst_y + row) * t.dst_stride + t.dst_x) * t.bytes_per_pixel;
            if (at <= UINT32_MAX)
                fill_with_end(memory, static_cast<std::uint32_t>(at), std::uint64_t{t.width} * t.bytes_per_pixel);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kelvra2::fuzz::kGeMaxInput) return 0;
    // One kernel for every input (setting one up costs more than most
    // lists); each input gets a GE of its own.
    static kelvra2::test::KernelHarness harness;
    quennivar::GuestMemory& memory = harness.memory();
    static const bool filled = (fill_all_with_end(memory), true);
    (void)filled;
    memory.copy_in(kelvra2::fuzz::kGeListAddress, {data, size});

    // A list that failed left a stop request, which would keep the next
    // list from running; a run of no dispatches clears it.
    harness.runtime().run(kelvra2::fuzz::kGeListAddress, 0);
    kelvra2::ge::Ge ge(harness.kernel());
    RecordingSink sink;
    std::vector<BlockTransfer> transfers;
    ge.processor.set_draw_sink([&sink](const DrawCall& draw) { sink.take(draw); });
    ge.processor.set_transfer_sink([&](const BlockTransfer& transfer) {
        transfers.push_back(transfer);
        if (!kelvra2::ge::execute_block_transfer(memory, transfer)) {
            harness.runtime().request_stop("GE block transfer outside guest memory");
        }
    });
    bool looped = false;
    try {
        ge.enqueue_list(kelvra2::fuzz::kGeListAddress, 0, -1, 0, false);
        looped = harness.runtime().stop_message().find(kLoopingList) != std::string::npos;
    } catch (const quennivar::Error&) {
    } catch (const VertexBudgetSpent&) {
        looped = true;
    }
    observed_sum = sink.sum;
    restore_transfer_targets(memory, transfers);
    fill_with_end(memory, kelvra2::fuzz::kGeListAddress, size);
    // A list that loops runs for up to a second; kept in the corpus, its
    // variants would take most of the time.
    return looped ? -1 : 0;
}
