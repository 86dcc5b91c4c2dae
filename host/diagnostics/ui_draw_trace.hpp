#pragma once
// The UI draw trace of a run (KELVRA2_TRACE_UI): every draw with vertices in
// a 20 ms window of guest time, one line each, with what decides how it
// looks (positions, colours, lighting, texture, blending, depth, the raw GE
// registers of texture mapping and the matrices). The window starts at
// KELVRA2_TRACE_UI_US, at the number a file names ("@" and its path; read
// again whenever guest time has moved, so that a tool can move the window
// while the game runs), or at 23 s.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "graphics/ge/draw_call.hpp"
#include "platform/system/files.hpp"

namespace kelvra2::host {

inline constexpr std::uint64_t kDefaultUiTraceStartUs = 23000000;
inline constexpr std::uint64_t kUiTraceWindowUs = 20000;
inline constexpr std::uint64_t kNoUiTraceWindow = std::numeric_limits<std::uint64_t>::max();

using GeRegisters = std::array<std::uint32_t, 256>;

// KELVRA2_TRACE_UI and KELVRA2_TRACE_UI_US, read once at start-up.
struct UiTraceSwitches {
    std::optional<std::filesystem::path> trace;
    std::optional<std::string> start;

    static UiTraceSwitches from_environment();
};

// One trace line (with its line feed) of a draw with at least one vertex at
// guest time time_us.
void write_ui_trace_line(std::ostream& out, std::uint64_t time_us, const gpu::DrawCall& draw,
                         const GeRegisters& registers);

class UiDrawTrace {
public:
    // Opens the trace file (truncated); throws quennivar::Error "Cannot open
    // KELVRA2_TRACE_UI" when it cannot. The registers are the GE's, read at
    // each draw.
    UiDrawTrace(const UiTraceSwitches& switches, std::function<std::uint64_t()> guest_time,
                const GeRegisters& registers);

    bool enabled() const { return out_.is_open(); }
    // The trace step of the draw sink, before the renderer draws. Throws
    // quennivar::Error "Cannot write KELVRA2_TRACE_UI: " and the reason
    // when a line cannot be written.
    void on_draw(const gpu::DrawCall& draw);

    std::uint64_t start_us() const { return start_us_; }

private:
    void reread_start_file(std::uint64_t now);

    platform::OutputFile out_;
    std::filesystem::path start_file_;  // empty: the start is fixed
    std::uint64_t start_us_ = kDefaultUiTraceStartUs;
    std::uint64_t read_time_ = kNoUiTraceWindow;
    std::function<std::uint64_t()> guest_time_;
    const GeRegisters& registers_;
};

}  // namespace kelvra2::host
