#pragma once
// The timing trace of a run (KELVRA2_TIMING_TRACE): how often the game asked
// the display for its frame count or waited for the vertical blank, counted
// per kind of call and per return address, written once after the run as
// one JSON line with the native and the active display rate.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "display/display.hpp"
#include "runtime/context.hpp"

namespace kelvra2::host {

class TimingTrace {
public:
    // Counts one call of a kind from the context's return address.
    void count(std::string_view kind, const quennivar::AllegrexContext& context);
    // The display's trace hook, counting into this table (which must
    // outlive it).
    display::TraceHook hook();

    // {"native_vblank_hz":59.94005994,"active_display_hz":..,"calls":[..]}
    // and a line feed; calls ordered by kind, then return address.
    void write_json(std::ostream& out, std::uint32_t engine_rate_hz) const;
    // Writes the file whole (platform::write_named_file); throws
    // quennivar::Error "Cannot write KELVRA2_TIMING_TRACE: " and the reason
    // when it cannot.
    void write_file(const std::filesystem::path& path, std::uint32_t engine_rate_hz) const;

    const std::map<std::pair<std::string, std::uint32_t>, std::uint64_t>& calls() const { return calls_; }

private:
    std::map<std::pair<std::string, std::uint32_t>, std::uint64_t> calls_;
};

// KELVRA2_TIMING_TRACE, read once at start-up.
std::optional<std::filesystem::path> timing_trace_path();

}  // namespace kelvra2::host
