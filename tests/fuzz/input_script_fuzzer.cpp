// Reads arbitrary input scripts and live-input lines. A script is taken whole
// or refused; a taken one is a timeline in strictly increasing time whose
// every entry is the controller's input from its time on. The live-input
// lines go through the frame hook's live input one frame each, from a file
// as an outside tool writes it (steps, pauses and button lists); their
// failures must be quennivar::Error. A crash, an out-of-range access found by
// the sanitizers or a timeline that disagrees with itself is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display/controller.hpp"
#include "host/diagnostics/live_input.hpp"
#include "runtime/error.hpp"
#include "tests/fuzz/fuzz_folder.hpp"

namespace {

using kelvra2::ctrl::ScriptEntry;

constexpr std::size_t kMaxFrames = 32;

void write_line(const std::filesystem::path& path, std::string_view line) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << line << '\n';
}

void check_script(std::string_view text) {
    const std::optional<std::vector<ScriptEntry>> timeline = kelvra2::ctrl::parse_input_script(text);
    if (!timeline) return;
    for (std::size_t i = 1; i < timeline->size(); ++i) {
        if ((*timeline)[i].time_us <= (*timeline)[i - 1].time_us) std::abort();
    }
    kelvra2::ctrl::Controller controller;
    controller.set_script(*timeline);
    for (const ScriptEntry& entry : *timeline) {
        if (!(controller.state_at(entry.time_us) == entry.state)) std::abort();
    }
}

void run_live_lines(std::string_view lines) {
    const std::filesystem::path path = kelvra2::fuzz::fuzz_folder() / "live.txt";
    kelvra2::ctrl::Controller controller;
    std::uint64_t now = 0;
    kelvra2::host::LiveInput live({.controller = controller,
                                   .guest_time = [&now] { return now; },
                                   .capture = {},
                                   .write_state = {},
                                   // A tool that ends every pause by writing a new line.
                                   .wait_a_moment = [&path] { write_line(path, "-"); }});
    kelvra2::host::LiveInputSwitches switches;
    switches.live_input = path;
    for (std::size_t frame = 1; frame <= kMaxFrames && !lines.empty(); ++frame) {
        const std::size_t end = std::min(lines.find('\n'), lines.size());
        write_line(path, lines.substr(0, end));
        lines.remove_prefix(std::min(end + 1, lines.size()));
        now += 16683;
        try {
            live.run_frame(frame, switches);
        } catch (const quennivar::Error&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t end = std::min(text.find('\n'), text.size());
    check_script(text.substr(0, end));
    run_live_lines(text.substr(std::min(end + 1, text.size())));
    return 0;
}
