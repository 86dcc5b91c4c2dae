/*
 * Turns host input changes and an optional timed script into controller samples on a time grid,
 * which the guest reads as fixed-size records. push_input keeps a short history of changes,
 * state_at finds the state in force at a given time, and read_samples writes the samples newer
 * than last_sample. A read that finds none blocks its thread until the next grid point, where the
 * kernel's continuation reads again. The rest parses the script text with a reason for each
 * refusal, and register_ctrl connects the handlers to the runtime and the kernel.
 */
#include "display/controller.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "display/display.hpp"
#include "runtime/hle_call.hpp"
#include "runtime/hle_table.hpp"

namespace kelvra2::ctrl {
namespace {

using quennivar::AllegrexContext;
using quennivar::arg;
using quennivar::Runtime;
using quennivar::set_result;
using quennivar::signed_arg;
using Action = kernel::EarlyKernel::Action;

constexpr const char* kLibrary = "sceCtrl";
// Links the action built in wait_for_next_sample to the handler bound in register_ctrl; both must
// use the same number.
constexpr std::uint32_t kReadContinuation = 2;
// Sampling periods in microseconds: 5555 is about 180 samples a second, 20000 is 50. A cycle of 0
// lies outside this range and is accepted separately.
constexpr std::uint32_t kMinimumCycle = 5555;
constexpr std::uint32_t kMaximumCycle = 20000;
constexpr std::int32_t kMinimumIdle = -1;
constexpr std::int32_t kMaximumIdle = 128;

struct ButtonName {
    std::string_view name;
    std::uint32_t bit;
};

// Names match exactly, including case. The stick directions are not here because they set an axis
// rather than a bit; apply_name handles them first.
constexpr ButtonName kButtonNames[] = {
    {"SELECT", kSelect},     {"START", kStart},   {"UP", kUp},       {"RIGHT", kRight},
    {"DOWN", kDown},         {"LEFT", kLeft},     {"L", kL},         {"R", kR},
    {"TRIANGLE", kTriangle}, {"CIRCLE", kCircle}, {"CROSS", kCross}, {"SQUARE", kSquare},
};

// Calls take(part) for each part of text between separators; false when a
// part is empty (then empty(index) is called) or take refuses one. Parts
// are numbered from 0. A single separator at the very end is allowed.
template <class Take, class Empty>
bool for_each_part(std::string_view text, char separator, Take take, Empty empty) {
    // Empty text has no parts: neither callback runs and the result is true.
    std::size_t position = 0;
    for (std::size_t index = 0; position < text.size(); ++index) {
        // find gives npos for the last part, which min turns into the end of the text.
        const std::size_t end = std::min(text.find(separator, position), text.size());
        const std::string_view part = text.substr(position, end - position);
        if (part.empty()) {
            empty(index);
            return false;
        }
        if (!take(part, index)) return false;
        // With "A+" this makes position 2, the size of the text, so the loop ends without an empty
        // part. With "A++" the part at index 1 is empty and is refused.
        position = end + 1;
    }
    return true;
}

std::string in_quotes(std::string_view text) {
    std::string quoted(1, '"');
    quoted.append(text).push_back('"');
    return quoted;
}

// Seconds as whole microseconds, rounded half away from zero; nothing unless
// the text is one whole number (leading white space allowed) that is not
// negative, is finite and whose microseconds fit a signed 64-bit count.
// reason says why not.
std::optional<std::uint64_t> parse_seconds(std::string_view text, std::string& reason) {
    const std::string copy(text);  // strtod needs the terminating zero
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    const double seconds = std::strtod(copy.c_str(), &end);
    const auto refuse = [&](std::string_view why) {
        reason = "the time " + in_quotes(text) + " " + std::string(why);
        return std::nullopt;
    };
    // The first test catches text with no number at all, the second anything left after it, such
    // as "1.5s".
    if (end == copy.c_str() || end != copy.c_str() + copy.size()) return refuse("is not a number of seconds");
    if (errno == ERANGE) return refuse("is out of range");
    // Catches "inf" and "nan" written out, which strtod accepts without a range error.
    if (!std::isfinite(seconds)) return refuse("is not a number of seconds");
    // Tested before rounding: -0.0000001 would otherwise round to zero and pass.
    if (!(seconds >= 0.0)) return refuse("is negative");
    const double microseconds = std::round(seconds * 1000000.0);
    // 2^63 is exact as a double; every double below it converts exactly.
    if (!(microseconds < 0x1p63)) return refuse("is out of range");
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(microseconds));
}

// Adds one name to state. Buttons accumulate, so a repeated name changes nothing; on a stick axis
// the last name wins, so "STICKLEFT+STICKRIGHT" ends at kStickMax. An unknown name leaves state as
// it was.
bool apply_name(std::string_view name, ControllerState& state) {
    if (name == "STICKLEFT") {
        state.analog_x = kStickMin;
    } else if (name == "STICKRIGHT") {
        state.analog_x = kStickMax;
    } else if (name == "STICKUP") {
        state.analog_y = kStickMin;
    } else if (name == "STICKDOWN") {
        state.analog_y = kStickMax;
    } else {
        const auto found = std::find_if(std::begin(kButtonNames), std::end(kButtonNames),
                                        [&](const ButtonName& button) { return button.name == name; });
        if (found == std::end(kButtonNames)) return false;
        state.buttons |= found->bit;
    }
    return true;
}

std::optional<ControllerState> parse_names(std::string_view names, std::string& reason) {
    ControllerState state;
    // Either form stands for the default state, so a script entry can release everything, as in
    // "2:-" or "2:".
    if (names.empty() || names == "-") return state;
    const auto take = [&](std::string_view name, std::size_t) {
        if (apply_name(name, state)) return true;
        reason = "unknown button " + in_quotes(name) + " (the names are " + std::string(kScriptButtonNames) + ")";
        return false;
    };
    const auto empty = [&](std::size_t) { reason = "an empty button name (a '+' with no name before it)"; };
    if (!for_each_part(names, '+', take, empty)) return std::nullopt;
    return state;
}

// The handlers, bound to the controller and the kernel.
class ControllerLibrary {
public:
    ControllerLibrary(Controller& controller, kernel::EarlyKernel& kernel) : controller_(controller), kernel_(kernel) {}

    // Switches threads when no new sample is there yet.
    void read_buffer_positive(Runtime& runtime, AllegrexContext& ctx) {
        const std::uint32_t address = arg(ctx, 0);
        const std::uint32_t count = arg(ctx, 1);
        // The count is checked before the address, and a count of 0 succeeds without looking at
        // the address at all.
        if (count > Controller::kMaxRecords) return set_result(ctx, display::kErrorInvalidSize);
        if (count == 0) return set_result(ctx, 0);
        if (!runtime.memory.valid_range(address, std::uint64_t{Controller::kRecordSize} * count)) {
            return set_result(ctx, display::kErrorInvalidPointer);
        }
        const std::uint32_t written = controller_.read_samples(runtime.memory, address, count, kernel_.now_us);
        // As count is at least 1 here, 0 written can only mean that no new sample exists yet.
        if (written != 0) return set_result(ctx, written);
        wait_for_next_sample(ctx, address, count);
    }

    void set_sampling_mode(Runtime&, AllegrexContext& ctx) {
        const std::uint32_t mode = arg(ctx, 0);
        if (mode > Controller::kModeAnalog) return set_result(ctx, display::kErrorInvalidMode);
        // The guest gets the previous mode as its result.
        set_result(ctx, std::exchange(controller_.mode, mode));
    }

    void set_sampling_cycle(Runtime&, AllegrexContext& ctx) {
        const std::uint32_t cycle = arg(ctx, 0);
        // 0 selects the display's frames as the sampling grid instead of a fixed period.
        if (cycle != 0 && (cycle < kMinimumCycle || cycle > kMaximumCycle)) {
            return set_result(ctx, display::kErrorInvalidValue);
        }
        const std::uint32_t previous = controller_.cycle;
        controller_.set_cycle(cycle, kernel_.now_us);
        set_result(ctx, previous);
    }

    // The two idle thresholds are kept and have no other effect.
    void set_idle_cancel_thresholds(Runtime&, AllegrexContext& ctx) {
        const std::int32_t reset = signed_arg(ctx, 0);
        const std::int32_t back = signed_arg(ctx, 1);
        const auto in_range = [](std::int32_t value) { return value >= kMinimumIdle && value <= kMaximumIdle; };
        // Both values are checked before either is stored, so a refused call changes nothing.
        if (!in_range(reset) || !in_range(back)) return set_result(ctx, display::kErrorInvalidValue);
        controller_.idle_reset = reset;
        controller_.idle_back = back;
        set_result(ctx, 0);
    }

    // The end of a blocked read's wait: the samples that are new by now. When
    // the sampling cycle changed during the wait, the new grid may have no
    // sample yet; the thread then waits again for its next one rather than
    // returning with none.
    std::uint32_t read_after_wait(const Action& action) {
        // Address and count come back from the action as wait_for_next_sample packed them.
        const std::uint32_t address = action.value;
        const std::uint32_t count = action.args[0];
        const std::uint32_t written = controller_.read_samples(kernel_.runtime->memory, address, count, kernel_.now_us);
        if (written != 0) return written;
        // Taken before the wait, because timed_wait may make another thread the current one.
        const std::int32_t thread = kernel_.current_thread;
        wait_for_next_sample(kernel_.runtime->context(), address, count);
        const kernel::EarlyKernel::Thread* waiting = kernel_.find_thread(thread);
        // Blocked again: this result is never written. Refused: the kernel's
        // reason is the answer.
        return waiting != nullptr && waiting->state == kernel::EarlyKernel::ThreadState::waiting
                   ? 0
                   : kernel::kErrorCannotWait;
    }

private:
    // Switches threads.
    void wait_for_next_sample(AllegrexContext& ctx, std::uint32_t address, std::uint32_t count) {
        // The deadline is the start of the next sample. With a cycle of 10000 and now at 25000,
        // the index is 2 and the deadline 3 * 10000 = 30000, when sample 3 becomes available.
        const std::uint64_t deadline = controller_.sample_time(controller_.sample_index(kernel_.now_us) + 1);
        kernel_.timed_wait(ctx, deadline, Action{kReadContinuation, address, {count, 0, 0}},
                           kernel::wait_types::kControllerRead, 0, count);
    }

    Controller& controller_;
    kernel::EarlyKernel& kernel_;
};

}  // namespace

// Records a change of host input. Calls must come with times that never go back, since state_at
// stops at the first history entry later than the time it looks for.
void Controller::push_input(const ControllerState& state, std::uint64_t now) {
    if (state == latest) return;
    // Two changes at the same microsecond become one entry holding the later state.
    if (!history.empty() && history.back().time_us == now) {
        history.back().state = state;
    } else {
        history.push_back({now, state});
    }
    latest = state;
    // The comparison keeps the unsigned subtraction from wrapping while now is still smaller than
    // the window.
    const std::uint64_t cutoff = now > kHistoryWindowUs ? now - kHistoryWindowUs : 0;
    while (!history.empty() && history.front().time_us < cutoff) {
        // The newest dropped state becomes the baseline, so a time before the first remaining
        // entry still finds the input that was held then.
        baseline = history.front().state;
        history.pop_front();
    }
}

// Moves last_sample to the new grid so that delivered time is not delivered again. With samples
// delivered up to 30000 and a new cycle of 6000, last_sample becomes 5 and the next new sample is
// the one at 36000. The old end must be computed before cycle changes.
void Controller::set_cycle(std::uint32_t new_cycle, std::uint64_t now) {
    // The delivered samples lie at or before now, so the rebased index never
    // passes the sample index of now.
    const std::uint64_t delivered_until = std::min(sample_time(last_sample), now);
    cycle = new_cycle;
    last_sample = sample_index(delivered_until);
}

// The number of the latest sample at or before t: with a cycle of 10000, 25000 gives 2.
std::uint64_t Controller::sample_index(std::uint64_t t) const {
    return cycle != 0 ? t / cycle : display::frame_index(t);
}

// The start of a sample, the counterpart of sample_index; both must use the same grid, or reads
// and wait deadlines would disagree.
std::uint64_t Controller::sample_time(std::uint64_t index) const {
    return cycle != 0 ? index * cycle : display::frame_start(index);
}

// A change at exactly t already counts. Once the script's first entry is reached, the script
// replaces the whole host state, and its last entry stays in force from then on.
ControllerState Controller::state_at(std::uint64_t t) const {
    ControllerState state = baseline;
    for (const ScriptEntry& entry : history) {
        if (entry.time_us > t) break;
        state = entry.state;
    }
    // The script is in time order: its last entry at or before t, if any,
    // overrides the host input.
    const auto later = std::partition_point(script.begin(), script.end(),
                                            [t](const ScriptEntry& entry) { return entry.time_us <= t; });
    if (later != script.begin()) state = std::prev(later)->state;
    return state;
}

// Writes the newest samples, oldest first, and returns how many. If more are new than fit, the
// older ones are skipped for good: with last_sample 5, current 10 and count 2, samples 9 and 10
// are written and 6 to 8 are lost.
std::uint32_t Controller::read_samples(quennivar::GuestMemory& memory, std::uint32_t address, std::uint32_t count,
                                       std::uint64_t now) {
    const std::uint64_t current = sample_index(now);
    // The comparison avoids an unsigned wrap should last_sample be ahead of the current index.
    const std::uint64_t available = last_sample < current ? current - last_sample : 0;
    const auto records = static_cast<std::uint32_t>(std::min<std::uint64_t>({available, count, kMaxRecords}));
    for (std::uint32_t i = 0; i < records; ++i) {
        const std::uint64_t time = sample_time(current - records + 1 + i);
        const ControllerState state = state_at(time);
        const bool analog = mode == kModeAnalog;
        const std::uint32_t record = address + i * kRecordSize;
        // Only the low 32 bits of the time fit the record, so the stamp wraps about every 71.6
        // minutes.
        memory.write32_checked(record, static_cast<std::uint32_t>(time));
        memory.write32_checked(record + 4, state.buttons);
        // Outside analog mode the stick reads as centred, whatever the input holds.
        memory.write8_checked(record + 8, analog ? state.analog_x : kStickCentre);
        memory.write8_checked(record + 9, analog ? state.analog_y : kStickCentre);
        for (std::uint32_t pad = 10; pad < kRecordSize; ++pad) memory.write8_checked(record + pad, 0);
    }
    last_sample = current;
    return records;
}

// Parses entries such as "1:CROSS;1.5:-", which gives CROSS at 1000000 us and release at 1500000
// us. The first bad entry refuses the whole script; empty text gives an empty one. problem may be
// null when the reason is not wanted.
std::optional<std::vector<ScriptEntry>> parse_input_script(std::string_view text, ScriptProblem* problem) {
    std::vector<ScriptEntry> entries;
    const auto refuse = [&](std::size_t index, std::string_view entry, std::string reason) {
        // Entries are numbered from 1 in the problem, and the text is copied so that it outlives
        // the parsed view.
        if (problem != nullptr) *problem = ScriptProblem{index + 1, std::string(entry), std::move(reason)};
        return false;
    };
    const auto take = [&](std::string_view entry, std::size_t index) {
        // The first ':' splits the entry; a second one ends up in a button name and is refused
        // there.
        const std::size_t colon = entry.find(':');
        if (colon == std::string_view::npos) {
            return refuse(index, entry, "it has no ':' between the time and the buttons");
        }
        std::string reason;
        const std::optional<std::uint64_t> time = parse_seconds(entry.substr(0, colon), reason);
        if (!time) return refuse(index, entry, std::move(reason));
        const std::optional<ControllerState> state = parse_names(entry.substr(colon + 1), reason);
        if (!state) return refuse(index, entry, std::move(reason));
        // Compared as stored: two times that round to one microsecond are
        // not increasing.
        if (!entries.empty() && *time <= entries.back().time_us) {
            return refuse(index, entry,
                          "its time (" + std::to_string(*time) + " us) is not after the previous entry's (" +
                              std::to_string(entries.back().time_us) + " us)");
        }
        entries.push_back({*time, *state});
        return true;
    };
    const auto empty = [&](std::size_t index) { refuse(index, "", "it is empty (a ';' with no entry before it)"); };
    if (!for_each_part(text, ';', take, empty)) return std::nullopt;
    return entries;
}

// Gives a line such as: entry 2 "5": it has no ':' between the time and the buttons.
std::string describe(const ScriptProblem& problem) {
    return "entry " + std::to_string(problem.entry) + " " + in_quotes(problem.text) + ": " + problem.reason;
}

// The lambdas share ownership of the library, which keeps it alive, but it holds only references
// to controller and kernel, so these must outlive the registrations.
void register_ctrl(Controller& controller, kernel::EarlyKernel& kernel, Runtime& runtime) {
    auto library = std::make_shared<ControllerLibrary>(controller, kernel);
    kernel.bind_action(kReadContinuation, [library](const Action& action) { return library->read_after_wait(action); });

    using Row = quennivar::HleMethodRow<ControllerLibrary>;
    // clang-format off
    static constexpr Row rows[] = {
        {0x1F4011E6, &ControllerLibrary::set_sampling_mode},
        {0x1F803938, &ControllerLibrary::read_buffer_positive},
        {0x6A2774F3, &ControllerLibrary::set_sampling_cycle},
        {0xA7144800, &ControllerLibrary::set_idle_cancel_thresholds},
    };
    // clang-format on
    static_assert(quennivar::sorted_by_nid(rows));
    // A new handler needs only a row above, placed in NID order, or the static_assert stops the
    // build.
    for (const Row& row : rows) {
        runtime.register_hle(kLibrary, row.nid, [library, handler = row.handler](Runtime& rt, AllegrexContext& ctx) {
            ((*library).*handler)(rt, ctx);
        });
    }
}

}  // namespace kelvra2::ctrl
