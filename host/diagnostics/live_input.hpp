#pragma once
// The live-input file of a headless run: a text file whose first line an
// outside tool rewrites while the game runs. The line is a button list in
// the input script's syntax ("CROSS+UP", "-" for none), a step ("STEP n
// BUTTONS": hold the buttons for n frames, then pause by writing "PAUSE"
// into the file), or "PAUSE", which holds the whole program until the line
// changes. The frame hook reads it once per frame and pushes the buttons to
// the emulated controller.
//
// The file is shared with the outside tool, so the pause at the end of a step
// replaces it in one step and only while it still holds the step: a command
// the tool wrote in the meantime is read, not erased. A file deleted during
// a pause ends the pause (nothing could end it otherwise).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "display/controller.hpp"

namespace kelvra2::host {

inline constexpr std::string_view kPauseCommand = "PAUSE";
// What a live-input line may hold, as the error about a bad one says.
inline constexpr std::string_view kLiveInputForms =
    "a line holds buttons joined by + (CROSS+UP, - for none), STEP 1..3600 BUTTONS, or PAUSE";
inline constexpr std::uint32_t kMaximumStepFrames = 3600;

// What the live input remembers between frames.
struct LiveInputState {
    std::string live_text = "-";  // the last non-empty line read
    std::string step_text;        // the step in progress, empty when none
    std::uint64_t step_end_frame = 0;
};

// The first line of the file without its line feed and one trailing
// carriage return. A non-empty line becomes live_text; an empty line, a file
// without a line or one that cannot be opened give live_text unchanged.
// missing, when given, tells whether the file does not exist.
std::string read_live_input(const std::filesystem::path& path, std::string& live_text, bool* missing = nullptr);

// The step rules for one frame's command (headless: no window). A step line
// becomes its buttons while its frames last; at its end the file is replaced
// with "PAUSE" and the command becomes "PAUSE" (or, when the tool wrote the
// file since it was read, whatever it wrote). Any other command ends a step.
// Throws quennivar::Error for a step line in a windowed run, a malformed
// step line and a file that cannot be rewritten.
std::string apply_live_step(std::string command, LiveInputState& state, std::uint64_t frame,
                            const std::filesystem::path& path, bool window);

// The environment as the live input reads it, every frame.
struct LiveInputSwitches {
    std::optional<std::filesystem::path> live_input;   // KELVRA2_LIVE_INPUT
    bool input_script = false;                         // KELVRA2_INPUT_SCRIPT is set
    bool window = false;                               // KELVRA2_WINDOW is set
    std::optional<std::filesystem::path> capture_bmp;  // KELVRA2_CAPTURE_BMP
    std::optional<std::filesystem::path> state_json;   // KELVRA2_STATE_JSON

    static LiveInputSwitches from_environment();
};

class LiveInput {
public:
    // What a frame's live input acts on. A pause writes the capture (when
    // KELVRA2_CAPTURE_BMP names one and a window object exists) and the state
    // file (when KELVRA2_STATE_JSON names one), then waits and reads the file
    // again until the line changes, or until interrupted says the run is
    // ending (then no buttons are held); wait_a_moment sleeps 10 ms by
    // default.
    struct Parts {
        ctrl::Controller& controller;
        std::function<std::uint64_t()> guest_time;
        std::function<void(const std::filesystem::path&)> capture;  // empty without a window object
        std::function<void(const std::filesystem::path&)> write_state;
        std::function<void()> wait_a_moment;
        std::function<bool()> interrupted = {};  // empty: never
    };

    explicit LiveInput(Parts parts);

    // The live input of one frame; true when it held the run (a pause).
    // Throws quennivar::Error with the texts of the live-input failures.
    bool run_frame(std::uint64_t frame, const LiveInputSwitches& switches);

    const LiveInputState& state() const { return state_; }

private:
    void pause(std::string& command, std::uint64_t frame, const LiveInputSwitches& switches);
    void push_buttons(const std::string& command);

    Parts parts_;
    LiveInputState state_;
};

}  // namespace kelvra2::host
