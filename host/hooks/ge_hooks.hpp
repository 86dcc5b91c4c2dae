#pragma once
// The GE command processor's two hooks as start-up fills them: every draw
// goes to the renderer, and every block transfer first has the renderer
// write back the targets it reads or overwrites, then copies in guest
// memory.

#include <functional>

#include "graphics/ge/draw_call.hpp"
#include "graphics/renderer/native_renderer.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::host {

inline constexpr const char* kTransferOutsideMemory = "GE transfer outside guest memory";

// Sees every draw before the renderer does (the UI draw trace).
using DrawWatcher = std::function<void(const gpu::DrawCall&)>;

// Both hold references; the renderer and the runtime must outlive them.
gpu::DrawSink draw_sink(gpu::NativeRenderer& renderer, quennivar::Runtime& runtime, DrawWatcher watcher = {});
// A transfer that leaves guest memory keeps the rows copied before the
// failing one and stops the run.
gpu::TransferSink transfer_sink(gpu::NativeRenderer& renderer, quennivar::Runtime& runtime);

}  // namespace kelvra2::host
