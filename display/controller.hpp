#pragma once
// The PSP's controller library ("sceCtrl") and the timed input script.
//
// Host input arrives as controller states stamped with the guest time at
// which they began (from the window and the live-input file), or as a
// scripted timeline. The guest reads samples that lie on a fixed grid of
// guest time, each showing the input in force at its own sample time; a read
// that finds no new sample blocks the guest thread until the next sample
// time.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/early_kernel.hpp"
#include "runtime/guest_memory.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::ctrl {

// PSP button bits.
inline constexpr std::uint32_t kSelect = 0x0001;
inline constexpr std::uint32_t kStart = 0x0008;
inline constexpr std::uint32_t kUp = 0x0010;
inline constexpr std::uint32_t kRight = 0x0020;
inline constexpr std::uint32_t kDown = 0x0040;
inline constexpr std::uint32_t kLeft = 0x0080;
inline constexpr std::uint32_t kL = 0x0100;
inline constexpr std::uint32_t kR = 0x0200;
inline constexpr std::uint32_t kTriangle = 0x1000;
inline constexpr std::uint32_t kCircle = 0x2000;
inline constexpr std::uint32_t kCross = 0x4000;
inline constexpr std::uint32_t kSquare = 0x8000;
inline constexpr std::uint32_t kDpad = kUp | kRight | kDown | kLeft;

// Analog stick bytes: 0 is full left or up, 255 full right or down.
inline constexpr std::uint8_t kStickMin = 0;
inline constexpr std::uint8_t kStickCentre = 128;
inline constexpr std::uint8_t kStickMax = 255;

// One controller reading.
struct ControllerState {
    std::uint32_t buttons = 0;
    std::uint8_t analog_x = kStickCentre;
    std::uint8_t analog_y = kStickCentre;

    bool operator==(const ControllerState&) const = default;
};

// A state and the guest time (us) from which it holds.
struct ScriptEntry {
    std::uint64_t time_us = 0;
    ControllerState state;

    bool operator==(const ScriptEntry&) const = default;
};

class Controller {
public:
    static constexpr std::uint32_t kModeDigital = 0;  // the sticks report centre
    static constexpr std::uint32_t kModeAnalog = 1;
    static constexpr std::uint32_t kRecordSize = 16;
    static constexpr std::uint32_t kMaxRecords = 64;
    // Host states older than this (guest us) fold into the baseline.
    static constexpr std::uint64_t kHistoryWindowUs = 1280000;

    // Records a host state that begins at guest time now.
    void push_input(const ControllerState& state, std::uint64_t now);
    // The scripted timeline, in strictly increasing time order. From its
    // first entry's time on, the script alone decides the input.
    void set_script(std::vector<ScriptEntry> entries) { script = std::move(entries); }
    // Changes the sampling period (0: one sample per display frame). The
    // samples delivered so far stay delivered: the next read continues after
    // the last delivered sample time on the new grid, so a finer grid does
    // not deliver a burst of samples from before the change.
    void set_cycle(std::uint32_t new_cycle, std::uint64_t now);
    // Writes the newest samples not yet delivered (at most count and 64)
    // as 16-byte records from address, oldest first; their number. Throws
    // quennivar::Error when a record leaves guest memory.
    std::uint32_t read_samples(quennivar::GuestMemory& memory, std::uint32_t address, std::uint32_t count,
                               std::uint64_t now);

    std::uint64_t sample_index(std::uint64_t t) const;
    std::uint64_t sample_time(std::uint64_t index) const;
    // The input in force at guest time t.
    ControllerState state_at(std::uint64_t t) const;

    std::uint32_t mode = kModeDigital;
    std::uint32_t cycle = 0;  // sampling period in us; 0: the display's frames
    std::int32_t idle_reset = -1;
    std::int32_t idle_back = -1;
    ControllerState latest;
    ControllerState baseline;         // in force before the oldest history entry
    std::deque<ScriptEntry> history;  // host states, oldest first
    std::vector<ScriptEntry> script;  // strictly increasing times
    std::uint64_t last_sample = 0;    // the newest sample delivered
};

// The names an input script presses, in the order the messages list them.
inline constexpr std::string_view kScriptButtonNames =
    "SELECT, START, UP, RIGHT, DOWN, LEFT, L, R, TRIANGLE, CIRCLE, CROSS, SQUARE, STICKLEFT, STICKRIGHT, STICKUP, "
    "STICKDOWN";

// Why an input script was refused: the entry (numbered from 1), its text,
// and what is wrong with it.
struct ScriptProblem {
    std::size_t entry = 0;
    std::string text;
    std::string reason;

    bool operator==(const ScriptProblem&) const = default;
};

// The timeline of an input script: entries "<seconds>:<names>" separated by
// ";", the names PSP buttons and STICKLEFT, STICKRIGHT, STICKUP, STICKDOWN
// joined by "+" ("-" or nothing for none). Nothing when any part of the text
// is malformed: a script is taken whole or not at all. problem, when given,
// then says which entry was refused and why.
std::optional<std::vector<ScriptEntry>> parse_input_script(std::string_view text, ScriptProblem* problem = nullptr);

// 'entry 2 "1:L": its time (1000000 us) is not after the previous entry's
// (1000000 us)'
std::string describe(const ScriptProblem& problem);

// Binds the blocked read's continuation (kind 2) to the kernel and registers
// the four "sceCtrl" handlers. The controller and the kernel stay where they
// are for the whole run.
void register_ctrl(Controller& controller, kernel::EarlyKernel& kernel, quennivar::Runtime& runtime);

}  // namespace kelvra2::ctrl
