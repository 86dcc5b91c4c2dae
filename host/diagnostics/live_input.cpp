#include "host/diagnostics/live_input.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/system/files.hpp"
#include "runtime/environment.hpp"
#include "runtime/error.hpp"

namespace kelvra2::host {
namespace {

using quennivar::Error;

// Only the first line matters; a file without line feeds is read no
// further than this.
constexpr std::size_t kMaximumLineBytes = 4096;
constexpr std::string_view kStepPrefix = "STEP ";
constexpr std::string_view kPauseFileText = "PAUSE\n";
constexpr std::string_view kNoButtons = "-";
constexpr std::chrono::milliseconds kPausePoll{10};

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::filesystem::path(value);
}

// The command a first line gives: the line, or what was read last when the
// line is empty.
std::string command_of_line(std::string line, const std::string& live_text) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line.empty() ? live_text : line;
}

std::string in_quotes(std::string_view text) {
    std::string quoted(1, '"');
    quoted.append(text).push_back('"');
    return quoted;
}

std::string first_line(const std::vector<std::uint8_t>& content) {
    std::string line;
    for (std::size_t i = 0; i < content.size() && i < kMaximumLineBytes && content[i] != '\n'; ++i) {
        line.push_back(static_cast<char>(content[i]));
    }
    return line;
}

struct Step {
    std::uint32_t frames = 0;
    std::string buttons;
};

std::optional<std::uint32_t> decimal_count(const std::string& word) {
    if (word.empty() || word.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// "STEP", a count of 1 to 3600 and a button list, and nothing more.
std::optional<Step> parse_step(const std::string& command) {
    std::istringstream words(command);
    std::string keyword;
    std::string count;
    Step step;
    std::string extra;
    if (!(words >> keyword >> count >> step.buttons) || (words >> extra)) return std::nullopt;
    const std::optional<std::uint32_t> frames = decimal_count(count);
    if (!frames || *frames < 1 || *frames > kMaximumStepFrames) return std::nullopt;
    step.frames = *frames;
    return step;
}

// The end of a step: the file says "PAUSE" from now on, unless the tool
// wrote something else since this frame read the step from it.
std::string end_step(const std::string& command, LiveInputState& state, std::uint64_t frame,
                     const std::filesystem::path& path, bool window) {
    const std::string live_text = state.live_text;
    const platform::ContentCheck still_the_step = [&](const std::vector<std::uint8_t>* content) {
        // A file deleted meanwhile held no newer command: it is made anew.
        return content == nullptr || command_of_line(first_line(*content), live_text) == command;
    };
    const std::span<const std::uint8_t> pause_text(reinterpret_cast<const std::uint8_t*>(kPauseFileText.data()),
                                                   kPauseFileText.size());
    platform::ConditionalReplace outcome{};
    if (platform::replace_file_if_unchanged(path, pause_text, still_the_step, outcome)) {
        throw Error("Cannot pause live-input step");
    }
    state.step_text.clear();
    if (outcome == platform::ConditionalReplace::replaced) return std::string(kPauseCommand);
    // The tool's newer command is this frame's. With no step in progress a
    // step line starts anew and cannot end in this frame.
    return apply_live_step(read_live_input(path, state.live_text), state, frame, path, window);
}

}  // namespace

std::string read_live_input(const std::filesystem::path& path, std::string& live_text, bool* missing) {
    if (missing != nullptr) *missing = false;
    // Only a regular file is read, and only its beginning: a FIFO or a
    // device named by mistake never holds the run.
    platform::RegularFile file;
    if (const std::error_code error = platform::RegularFile::open(path, file)) {
        if (missing != nullptr) *missing = error == std::errc::no_such_file_or_directory;
        return live_text;
    }
    std::vector<std::uint8_t> start(kMaximumLineBytes);
    std::size_t got = 0;
    if (file.read_at(0, start, got) || got == 0) return live_text;
    start.resize(got);
    live_text = command_of_line(first_line(start), live_text);
    return live_text;
}

std::string apply_live_step(std::string command, LiveInputState& state, std::uint64_t frame,
                            const std::filesystem::path& path, bool window) {
    if (!command.starts_with(kStepPrefix)) {
        state.step_text.clear();
        return command;
    }
    if (window) throw Error("Live-input STEP is for headless diagnostics only");
    std::optional<Step> step = parse_step(command);
    if (!step) throw Error("Expected STEP 1..3600 BUTTONS: line " + in_quotes(command));
    // Repeating the same line continues the step; only a changed line
    // starts a new one.
    if (command != state.step_text) {
        state.step_text = command;
        state.step_end_frame = frame + step->frames;
    }
    if (frame < state.step_end_frame) return std::move(step->buttons);
    return end_step(command, state, frame, path, window);
}

LiveInputSwitches LiveInputSwitches::from_environment() {
    LiveInputSwitches switches;
    switches.live_input = env_path("KELVRA2_LIVE_INPUT");
    switches.input_script = quennivar::env_present("KELVRA2_INPUT_SCRIPT");
    switches.window = quennivar::env_present("KELVRA2_WINDOW");
    switches.capture_bmp = env_path("KELVRA2_CAPTURE_BMP");
    switches.state_json = env_path("KELVRA2_STATE_JSON");
    return switches;
}

LiveInput::LiveInput(Parts parts) : parts_(std::move(parts)) {
    if (!parts_.wait_a_moment) parts_.wait_a_moment = [] { std::this_thread::sleep_for(kPausePoll); };
}

bool LiveInput::run_frame(std::uint64_t frame, const LiveInputSwitches& switches) {
    if (!switches.live_input) return false;
    if (switches.input_script) throw Error("Choose live input or a timed script");
    const std::filesystem::path& path = *switches.live_input;
    std::string command =
        apply_live_step(read_live_input(path, state_.live_text), state_, frame, path, switches.window);
    const bool paused = command == kPauseCommand;
    if (paused) pause(command, frame, switches);
    push_buttons(command);
    return paused;
}

void LiveInput::pause(std::string& command, std::uint64_t frame, const LiveInputSwitches& switches) {
    const std::filesystem::path& path = *switches.live_input;
    state_.live_text = std::string(kPauseCommand);
    if (switches.window) throw Error("Live-input PAUSE is for headless diagnostics only");
    if (parts_.capture && switches.capture_bmp) parts_.capture(*switches.capture_bmp);
    if (switches.state_json) parts_.write_state(*switches.state_json);
    while (command == kPauseCommand) {
        if (parts_.interrupted && parts_.interrupted()) {
            // The run ends at the next dispatch boundary; nothing else could
            // end the pause soon enough.
            command = std::string(kNoButtons);
            break;
        }
        parts_.wait_a_moment();
        bool missing = false;
        command = read_live_input(path, state_.live_text, &missing);
        if (missing) {
            // Nothing could change the line any more.
            std::cerr << "[live-input] " << path.string()
                      << " was deleted during a pause: the pause ends and no buttons are held\n";
            command = std::string(kNoButtons);
            state_.live_text = command;
        }
    }
    command = apply_live_step(std::move(command), state_, frame, path, switches.window);
}

void LiveInput::push_buttons(const std::string& command) {
    const std::string buttons = command.empty() ? std::string(kNoButtons) : command;
    ctrl::ScriptProblem problem;
    const std::optional<std::vector<ctrl::ScriptEntry>> parsed = ctrl::parse_input_script("0:" + buttons, &problem);
    if (!parsed || parsed->empty()) {
        // The line as the tool wrote it (a step's whole line, say), what is
        // wrong with it and what a line may hold.
        throw Error("Invalid KELVRA2_LIVE_INPUT buttons: line " + in_quotes(state_.live_text) + ": " + problem.reason +
                    "; " + std::string(kLiveInputForms));
    }
    parts_.controller.push_input(parsed->front().state, parts_.guest_time());
}

}  // namespace kelvra2::host
