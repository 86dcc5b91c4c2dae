/*
 * Turns keys, mouse and gamepad state into one controller state, with map_input as the entry for a
 * frame. It reads the mouse and clock once, asks the keys through their latches, applies the focus
 * and idle gates, and then adds keys, drag pulses and wheel pulses to the pad state; filter_dpad
 * comes last so that it sees the D-pad from all of these sources. Pulses and repeats are kept as
 * deadlines in microseconds compared with that one clock reading. The pad argument is used as
 * given, so apply_pad_suppression has to run on it beforehand.
 */
#include "display/input/keyboard_mouse.hpp"

#include <cmath>

namespace kelvra2::display {
namespace {

using ctrl::ControllerState;

constexpr std::size_t kButtonSlots = kSlotButtons.size();
constexpr std::size_t kStickUp = 12;
constexpr std::size_t kStickDown = 13;
constexpr std::size_t kStickLeft = 14;
constexpr std::size_t kStickRight = 15;

// The keys of the default bindings, latched whatever is bound now.
constexpr std::uint32_t kDefaultBindingKeys[] = {
    kKeyEnter, kKeyBackspace, kKeyUp, kKeyDown, kKeyLeft, kKeyRight, 'X', 'Z', 'S', 'A', 'Q', 'E', 'I', 'J', 'K', 'L',
};

// A stick axis from two keys: one alone pushes it fully, both or neither
// leave the gamepad's value.
std::uint8_t axis_from_keys(bool towards_min, bool towards_max, std::uint8_t pad) {
    if (towards_max && !towards_min) return ctrl::kStickMax;
    if (towards_min && !towards_max) return ctrl::kStickMin;
    return pad;
}

}  // namespace

// Reports a level, true for as long as an unlatched key stays down. The range check keeps the code
// inside key_latch_. A release is noticed only by a call made while the key is up.
bool KeyboardMouseMapping::key_pressed(std::uint32_t key_code) {
    if (key_code == kKeyUnbound || key_code >= kKeyCodeLimit) return false;
    if (!keys_.key_down(key_code)) {
        key_latch_[key_code] = false;
        return false;
    }
    return !key_latch_[key_code];
}

void KeyboardMouseMapping::reset_input() {
    mouse_dragging_ = false;
    wait_idle_ = true;
    drag_accumulator_ = 0.0f;
    last_dpad_ = 0;
    drag_pulse_until_us_ = 0;
    wheel_pulse_until_us_ = 0;
    dpad_repeat_at_us_ = 0;
}

void KeyboardMouseMapping::latch_held_keys() {
    // Assigning the current state also drops an old latch from a key that is up.
    for (const std::uint32_t key : kDefaultBindingKeys) key_latch_[key] = keys_.key_down(key);
}

ControllerState KeyboardMouseMapping::apply_pad_suppression(ControllerState pad) {
    // If two buttons are suppressed and one is released, the mask keeps just the other, so a new
    // press of the first passes.
    pad_suppression_ &= pad.buttons;
    pad.buttons &= ~pad_suppression_;
    return pad;
}

ControllerState KeyboardMouseMapping::map_input(const InputBindings& bindings, const ControllerState& pad,
                                                bool focused) {
    const MouseInput mouse = mouse_.mouse();
    const std::uint64_t now = clock_.now_us();

    // Every binding is asked, also without focus, so that the latches of
    // released keys clear.
    std::array<bool, 16> pressed{};
    bool activity = mouse.right_button || pad.buttons != 0 || pad.analog_x != ctrl::kStickCentre ||
                    pad.analog_y != ctrl::kStickCentre;
    for (std::size_t slot = 0; slot < pressed.size(); ++slot) {
        pressed[slot] = bindings.key[slot] != kKeyUnbound && key_pressed(bindings.key[slot]);
        // Latched keys do not count as activity, because key_pressed reports them as not pressed.
        activity = activity || pressed[slot];
    }
    if (!focused) {
        reset_input();
        return ControllerState{};
    }
    if (wait_idle_) {
        if (activity) return ControllerState{};
        wait_idle_ = false;
    }

    ControllerState state = pad;
    for (std::size_t slot = 0; slot < kButtonSlots; ++slot) {
        if (pressed[slot]) state.buttons |= kSlotButtons[slot];
    }
    state.analog_x = axis_from_keys(pressed[kStickLeft], pressed[kStickRight], pad.analog_x);
    state.analog_y = axis_from_keys(pressed[kStickUp], pressed[kStickDown], pad.analog_y);
    state.buttons |= drag_pulse(bindings, mouse, now);
    state.buttons |= wheel_pulse(bindings, mouse, now);
    state.buttons = filter_dpad(bindings, state.buttons, now);
    return state;
}

std::uint32_t KeyboardMouseMapping::drag_pulse(const InputBindings& bindings, const MouseInput& mouse,
                                               std::uint64_t now) {
    if (bindings.mouse_camera && mouse.right_button) {
        // The first frame of a drag just records the cursor, as drag_last_x_ may be stale. At
        // sensitivity 100, moves of 3 and 2 units add up to 5, which passes the distance of 4 and
        // starts a pulse; the remainder is discarded.
        if (mouse_dragging_) {
            drag_accumulator_ += (mouse.x - drag_last_x_) * static_cast<float>(bindings.mouse_sensitivity) / 100.0f;
            if (std::fabs(drag_accumulator_) >= kDragPulseDistance) {
                const bool rightwards = drag_accumulator_ > 0.0f;
                // Inversion swaps the two: rightwards gives R, or L when invert_camera is set.
                drag_button_ = rightwards != bindings.invert_camera ? ctrl::kR : ctrl::kL;
                drag_accumulator_ = 0.0f;
                drag_pulse_until_us_ = now + std::uint64_t{bindings.mouse_pulse_ms} * 1000;
            }
        }
        drag_last_x_ = mouse.x;
        mouse_dragging_ = true;
    } else {
        drag_accumulator_ = 0.0f;
        mouse_dragging_ = false;
        drag_pulse_until_us_ = 0;
    }
    return now < drag_pulse_until_us_ ? drag_button_ : 0;
}

std::uint32_t KeyboardMouseMapping::wheel_pulse(const InputBindings& bindings, const MouseInput& mouse,
                                                std::uint64_t now) {
    if (mouse.wheel_notches != 0.0f) {
        const std::uint32_t slot = mouse.wheel_notches > 0.0f ? bindings.wheel_up : bindings.wheel_down;
        wheel_button_ = slot < kButtonSlots ? kSlotButtons[slot] : 0;
        // A further notch restarts the 50 ms instead of queueing a second pulse.
        wheel_pulse_until_us_ = now + kWheelPulseUs;
    }
    return now < wheel_pulse_until_us_ ? wheel_button_ : 0;
}

// A change of the D-pad passes at once. While it stays held, with a repeat
// period set, it passes once after the first delay and then once per period,
// so that menus step instead of racing.
std::uint32_t KeyboardMouseMapping::filter_dpad(const InputBindings& bindings, std::uint32_t buttons,
                                                std::uint64_t now) {
    const std::uint32_t dpad = buttons & ctrl::kDpad;
    if (dpad != last_dpad_) {
        last_dpad_ = dpad;
        dpad_repeat_at_us_ = now + kDpadFirstRepeatUs;
        return buttons;
    }
    if (dpad == 0 || bindings.menu_repeat_ms == 0) return buttons;
    if (now < dpad_repeat_at_us_) return buttons & ~ctrl::kDpad;
    // Counted from now, so a late frame does not cause a burst. With menu_repeat_ms 100, a held
    // direction passes at 0, 350 and 450 ms when frames fall on those times.
    dpad_repeat_at_us_ = now + std::uint64_t{bindings.menu_repeat_ms} * 1000;
    return buttons;
}

}  // namespace kelvra2::display
