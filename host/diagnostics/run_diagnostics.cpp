#include "host/diagnostics/run_diagnostics.hpp"

#include <cstdlib>
#include <sstream>

#include "platform/system/files.hpp"
#include "runtime/error.hpp"

namespace kelvra2::host {
namespace {

// Signed microseconds between two host times in nanoseconds (truncated).
std::int64_t elapsed_us(std::uint64_t from_ns, std::uint64_t to_ns) {
    return (static_cast<std::int64_t>(to_ns) - static_cast<std::int64_t>(from_ns)) / 1000;
}

}  // namespace

std::string state_json(std::uint64_t frame, std::uint64_t guest_us, std::uint64_t draws, std::uint64_t presentations) {
    std::ostringstream out;
    out << "{\"frames\":" << frame << ",\"guest_us\":" << guest_us << ",\"gpu_draws\":" << draws
        << ",\"presentations\":" << presentations << "}\n";
    return out.str();
}

void write_statistics_row(std::ostream& out, std::uint64_t frame, const FrameSample& previous,
                          const FrameSample& current, std::uint64_t present_end_ns) {
    out << frame << ',' << current.guest_us << ',' << current.guest_us - previous.guest_us << ','
        << elapsed_us(previous.host_ns, current.host_ns) << ','
        << (current.totals.draw_ns - previous.totals.draw_ns) / 1000 << ','
        << (current.totals.flush_ns - previous.totals.flush_ns) / 1000 << ','
        << elapsed_us(current.host_ns, present_end_ns) << ',' << current.draws - previous.draws << '\n';
}

DiagnosticsSwitches DiagnosticsSwitches::from_environment() {
    DiagnosticsSwitches switches;
    if (const char* path = std::getenv("KELVRA2_FRAME_CSV")) switches.frame_csv = std::filesystem::path(path);
    return switches;
}

RunDiagnostics::RunDiagnostics(RunCounters counters, LiveInput::Parts live_parts, const DiagnosticsSwitches& switches,
                               std::function<std::uint64_t()> host_now_ns)
    : counters_(std::move(counters)), live_([&] {
          // The pause writes the state file of the frame in progress.
          live_parts.write_state = [this](const std::filesystem::path& path) { write_state(path, frame_); };
          return std::move(live_parts);
      }()) {
    if (switches.frame_csv) {
        if (platform::OutputFile::create(*switches.frame_csv, csv_))
            throw quennivar::Error("Cannot open KELVRA2_FRAME_CSV");
        write_csv(std::string(kFrameCsvHeader) + '\n');
    }
    last_ = FrameSample{counters_.guest_time(), host_now_ns(), counters_.renderer_totals(), counters_.draw_count()};
}

void RunDiagnostics::statistics_row(std::uint64_t frame, std::uint64_t start_ns, std::uint64_t end_ns) {
    const FrameSample current{counters_.guest_time(), start_ns, counters_.renderer_totals(), counters_.draw_count()};
    // Written row by row, so that a tool can follow the run.
    std::ostringstream row;
    write_statistics_row(row, frame, last_, current, end_ns);
    write_csv(row.str());
    const std::uint64_t previous_host_ns = last_.host_ns;
    last_ = current;
    last_.host_ns = previous_host_ns;  // advanced when the hook is done with the frame
}

bool RunDiagnostics::live_input(std::uint64_t frame) {
    frame_ = frame;
    return live_.run_frame(frame, LiveInputSwitches::from_environment());
}

void RunDiagnostics::state_file(std::uint64_t frame, bool paused) {
    const char* path = std::getenv("KELVRA2_STATE_JSON");
    if (path == nullptr || (!paused && frame % kStateFileInterval != 0)) return;
    write_state(path, frame);
}

void RunDiagnostics::run_ended(std::uint64_t frame) {
    if (const char* path = std::getenv("KELVRA2_STATE_JSON")) write_state(path, frame);
}

void RunDiagnostics::write_state(const std::filesystem::path& path, std::uint64_t frame) const {
    const std::string text =
        state_json(frame, counters_.guest_time(), counters_.draw_count(), counters_.presentations());
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // A reader polling the file sees the old line or the new one, never a
    // part of either.
    if (const std::error_code error =
            platform::write_named_file(path, bytes, nullptr, platform::Durability::rename_only)) {
        throw quennivar::Error("Cannot write KELVRA2_STATE_JSON: " + error.message());
    }
}

void RunDiagnostics::write_csv(std::string_view text) {
    // Rows lost without a word would leave a statistics file that looks
    // whole: the first one that cannot be written ends the run.
    if (const std::error_code error = csv_.write(text)) {
        throw quennivar::Error("Cannot write KELVRA2_FRAME_CSV: " + error.message());
    }
}

}  // namespace kelvra2::host
