#pragma once
// The game-specific probes of the diagnostic loop. When the supported
// executable's code reaches one of a few fixed guest addresses they print the
// guest data structures it is about to use (heap manager, request allocator,
// world-stream manager, file objects), and two of them can stop the run
// before the function there runs. They never change guest memory or
// registers.

#include <cstdint>

namespace quennivar {

class Runtime;
struct DispatchSwitches;

// Guest addresses of the supported executable that the probes watch.
namespace probe_pc {
inline constexpr std::uint32_t kHeapCallback = 0x089345B0;
inline constexpr std::uint32_t kWorldStreamCallback = 0x089563C0;
inline constexpr std::uint32_t kFileOpen = 0x08938F04;
inline constexpr std::uint32_t kFileSeekObjectA0 = 0x08938F7C;
inline constexpr std::uint32_t kFileSeekObjectA1 = 0x089394A4;
}  // namespace probe_pc

// One per run of the diagnostic loop; the world-stream state lives as long
// as it does. The file-object state is process-wide.
class DispatchProbes {
public:
    explicit DispatchProbes(const DispatchSwitches& switches) : switches_(switches) {}

    // Runs the probes due before the dispatch at pc. False when one of them
    // requested a stop: the function at pc must then not be called.
    bool before_call(Runtime& runtime, std::uint32_t pc);

    // The world-stream check after the call (also when the call requested a
    // stop). uid_before is the running thread's uid before the call.
    void after_call(Runtime& runtime, std::uint32_t pc, std::uint32_t uid_before);

private:
    const DispatchSwitches& switches_;
    bool world_stream_seen_ = false;
    std::uint32_t world_stream_last_active_ = 0;
};

}  // namespace quennivar
