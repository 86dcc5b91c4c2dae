#pragma once
// What the frame hook does besides presenting in a headless diagnostic run,
// at its points of each frame: the statistics file (one CSV row per frame:
// guest time, host time spent running the game and presenting, the
// renderer's draw and flush time and its draws), the live input, and the
// state file that an outside tool polls (one JSON line with the frame, the
// guest time, the renderer's draws and the window's presentations, replaced
// whole in one step, every 30th frame, at a pause and when the run ends).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "graphics/renderer/native_renderer.hpp"
#include "host/diagnostics/live_input.hpp"
#include "host/hooks/frame_hook.hpp"
#include "platform/system/files.hpp"

namespace kelvra2::host {

inline constexpr std::string_view kFrameCsvHeader =
    "frame,guest_us,guest_delta_us,work_us,renderer_draw_us,renderer_flush_us,present_us,draws";
inline constexpr std::uint64_t kStateFileInterval = 30;

// The counters the diagnostics read, each where it lives.
struct RunCounters {
    std::function<std::uint64_t()> guest_time;  // the kernel's guest microseconds
    std::function<std::uint64_t()> draw_count;  // the renderer's draws
    std::function<gpu::ProfileTotals()> renderer_totals;
    std::function<std::uint64_t()> presentations;  // the window's; 0 without one
};

// One state file line: {"frames":..,"guest_us":..,"gpu_draws":..,"presentations":..}
// and a line feed.
std::string state_json(std::uint64_t frame, std::uint64_t guest_us, std::uint64_t draws, std::uint64_t presentations);

// The statistics row of one frame, from the counters at its start and end.
struct FrameSample {
    std::uint64_t guest_us = 0;
    std::uint64_t host_ns = 0;  // start of the hook; at the previous sample: the end of the previous hook
    gpu::ProfileTotals totals;
    std::uint64_t draws = 0;
};
void write_statistics_row(std::ostream& out, std::uint64_t frame, const FrameSample& previous,
                          const FrameSample& current, std::uint64_t present_end_ns);

struct DiagnosticsSwitches {
    std::optional<std::filesystem::path> frame_csv;  // KELVRA2_FRAME_CSV

    static DiagnosticsSwitches from_environment();
};

class RunDiagnostics final : public FrameDiagnostics {
public:
    // Opens the statistics file and writes its header; throws
    // quennivar::Error "Cannot open KELVRA2_FRAME_CSV", or "Cannot write
    // KELVRA2_FRAME_CSV: " and the reason. The counters are taken as they
    // stand at set-up, host time from host_now_ns.
    RunDiagnostics(RunCounters counters, LiveInput::Parts live_parts, const DiagnosticsSwitches& switches,
                   std::function<std::uint64_t()> host_now_ns);
    RunDiagnostics(const RunDiagnostics&) = delete;
    RunDiagnostics& operator=(const RunDiagnostics&) = delete;

    bool timed() const override { return csv_.is_open(); }
    // The first row that cannot be written (a full disk, a reader gone) ends
    // the run: throws quennivar::Error "Cannot write KELVRA2_FRAME_CSV: " and
    // the reason.
    void statistics_row(std::uint64_t frame, std::uint64_t start_ns, std::uint64_t end_ns) override;
    bool live_input(std::uint64_t frame) override;
    void state_file(std::uint64_t frame, bool paused) override;
    void frame_end(std::uint64_t now_ns) override { last_.host_ns = now_ns; }
    // The state file once more, so that it holds how the run ended.
    void run_ended(std::uint64_t frame) override;

    // Replaces the state file (platform::write_named_file); throws
    // quennivar::Error "Cannot write KELVRA2_STATE_JSON: " and the reason
    // when it cannot, leaving the file as it was.
    void write_state(const std::filesystem::path& path, std::uint64_t frame) const;
    const LiveInput& live() const { return live_; }

private:
    void write_csv(std::string_view text);

    RunCounters counters_;
    platform::OutputFile csv_;
    FrameSample last_;
    LiveInput live_;
    std::uint64_t frame_ = 0;  // of the hook call in progress
};

}  // namespace kelvra2::host
