#pragma once
// The diagnostic switches that choose between the fast dispatch loop, the
// profile window and the diagnostic loop. Read once per run.

#include <cstdint>
#include <optional>

namespace quennivar {

inline constexpr std::uint32_t kDefaultWorldStreamManager = 0x08E91200;

struct DispatchSwitches {
    bool profile = false;
    std::uint64_t profile_start = 0;
    std::uint64_t profile_count = 0;
    bool trace_on_error = false;
    bool trace = false;
    std::optional<std::uint32_t> trace_pc;
    bool strict_progress = false;
    bool heap_diag = false;
    bool request_alloc_diag = false;
    bool world_stream_diag = false;
    bool world_stream_stop_at_callback = false;
    std::uint32_t world_stream_manager = kDefaultWorldStreamManager;
    bool file_object_diag = false;
    bool file_object_stop_on_null = false;

    static DispatchSwitches read();
    // Any switch that leaves the fast loop, apart from profiling itself.
    bool any_diagnostic_besides_profile() const;
    bool wants_fast_loop() const { return !profile && !any_diagnostic_besides_profile(); }
    bool wants_profile_window() const { return profile && profile_start != 0 && !any_diagnostic_besides_profile(); }
};

}  // namespace quennivar
