/*
 * Wraps the renderer and the runtime's guest memory in two callables, one run per draw and one per
 * block transfer.
 */
#include "host/hooks/ge_hooks.hpp"

#include "graphics/ge/block_transfer.hpp"

namespace kelvra2::host {

gpu::DrawSink draw_sink(gpu::NativeRenderer& renderer, quennivar::Runtime& runtime, DrawWatcher watcher) {
    // Whether there is a watcher is settled here, once, so the plain sink has no empty function to
    // test or call.
    if (!watcher) return [&renderer, &runtime](const gpu::DrawCall& draw) { renderer.draw(runtime.memory, draw); };
    return [&renderer, &runtime, watcher = std::move(watcher)](const gpu::DrawCall& draw) {
        watcher(draw);
        renderer.draw(runtime.memory, draw);
    };
}

gpu::TransferSink transfer_sink(gpu::NativeRenderer& renderer, quennivar::Runtime& runtime) {
    return [&renderer, &runtime](const gpu::BlockTransfer& transfer) {
        // Has to come before the copy, which works on guest memory and would otherwise read pixels
        // the renderer had not yet written back.
        renderer.flush_for_transfer(runtime.memory, transfer);
        if (!ge::execute_block_transfer(runtime.memory, transfer)) runtime.request_stop(kTransferOutsideMemory);
    };
}

}  // namespace kelvra2::host
