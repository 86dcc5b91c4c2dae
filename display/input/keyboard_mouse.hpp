#pragma once
// Keyboard and mouse as a PSP controller. Once per presented frame the window
// turns the keys bound in the settings, a right-button mouse drag and the
// mouse wheel, together with the already mapped gamepad state, into one
// controller state. Input is held neutral after focus changes, the overlay
// and dialogs until nothing is held, so that keys held then do not leak into
// the game; drags become short pulses of L or R (the game turns its camera
// with them), wheel notches short button presses, and a held D-pad can be
// thinned out into repeated taps for menus.
//
// The host's keyboard, mouse and clock come through the small interfaces
// below, which the window implements over its platform layer.

#include <array>
#include <cstdint>

#include "display/controller.hpp"
#include "display/host_settings.hpp"

namespace kelvra2::display {

// Key codes of the settings.
inline constexpr std::uint32_t kKeyUnbound = 0;
inline constexpr std::uint32_t kKeySpace = 32;
inline constexpr std::uint32_t kKeyEnter = 256;
inline constexpr std::uint32_t kKeyBackspace = 257;
inline constexpr std::uint32_t kKeyEscape = 258;
inline constexpr std::uint32_t kKeyTab = 259;
inline constexpr std::uint32_t kKeyUp = 260;
inline constexpr std::uint32_t kKeyDown = 261;
inline constexpr std::uint32_t kKeyLeft = 262;
inline constexpr std::uint32_t kKeyRight = 263;
inline constexpr std::uint32_t kKeyCodeLimit = 264;  // every code lies below

// The PSP button of each binding slot 0-11 (keys, gamepad buttons, wheel):
// Cross, Circle, Square, Triangle, L, R, Start, Select, Up, Down, Left, Right.
inline constexpr std::array<std::uint32_t, 12> kSlotButtons = {
    ctrl::kCross, ctrl::kCircle, ctrl::kSquare, ctrl::kTriangle, ctrl::kL,    ctrl::kR,
    ctrl::kStart, ctrl::kSelect, ctrl::kUp,     ctrl::kDown,     ctrl::kLeft, ctrl::kRight,
};

// Whether the key of a key code is down at this moment.
class KeySource {
public:
    virtual ~KeySource() = default;
    virtual bool key_down(std::uint32_t key_code) const = 0;
};

// The mouse as the window saw it for this frame.
struct MouseInput {
    float x = 0.0f;  // cursor, client coordinates
    float y = 0.0f;
    float wheel_notches = 0.0f;  // turned since the last frame; positive is away from the player
    bool right_button = false;
};

class MouseSource {
public:
    virtual ~MouseSource() = default;
    virtual MouseInput mouse() const = 0;
};

// The host's monotonic clock in microseconds.
class HostClock {
public:
    virtual ~HostClock() = default;
    virtual std::uint64_t now_us() const = 0;
};

class KeyboardMouseMapping {
public:
    static constexpr float kDragPulseDistance = 4.0f;  // scaled cursor units per camera pulse
    static constexpr std::uint64_t kWheelPulseUs = 50000;
    static constexpr std::uint64_t kDpadFirstRepeatUs = 350000;

    // The sources must outlive the mapping.
    KeyboardMouseMapping(const KeySource& keys, const MouseSource& mouse, const HostClock& clock)
        : keys_(keys), mouse_(mouse), clock_(clock) {}

    // The controller state of this frame from the bindings, the keyboard,
    // the mouse and the gamepad state (after suppression). Not focused: the
    // neutral state, and input waits for idle again.
    ctrl::ControllerState map_input(const InputBindings& bindings, const ctrl::ControllerState& pad, bool focused);

    // The key query: whether the key is down and was not held at the last
    // latch. Releasing a key clears its latch.
    bool key_pressed(std::uint32_t key_code);
    // Back to waiting until nothing is held, with no drag, pulse or D-pad
    // repeat in progress.
    void reset_input();
    // Keys of the default bindings that are down now are ignored until they
    // are released, whatever the configured bindings are.
    void latch_held_keys();

    // Gamepad buttons held while the overlay or a dialog closed: ignored
    // until released.
    void suppress_pad_buttons(std::uint32_t buttons) { pad_suppression_ |= buttons; }
    // The gamepad state without the suppressed buttons; a released button
    // leaves the suppression.
    ctrl::ControllerState apply_pad_suppression(ctrl::ControllerState pad);

    bool waiting_for_idle() const { return wait_idle_; }

private:
    std::uint32_t drag_pulse(const InputBindings& bindings, const MouseInput& mouse, std::uint64_t now);
    std::uint32_t wheel_pulse(const InputBindings& bindings, const MouseInput& mouse, std::uint64_t now);
    std::uint32_t filter_dpad(const InputBindings& bindings, std::uint32_t buttons, std::uint64_t now);

    const KeySource& keys_;
    const MouseSource& mouse_;
    const HostClock& clock_;

    bool mouse_dragging_ = false;
    bool wait_idle_ = false;
    float drag_last_x_ = 0.0f;
    float drag_accumulator_ = 0.0f;
    std::uint32_t drag_button_ = 0;
    std::uint64_t drag_pulse_until_us_ = 0;
    std::uint32_t wheel_button_ = 0;
    std::uint64_t wheel_pulse_until_us_ = 0;
    std::uint32_t last_dpad_ = 0;
    std::uint64_t dpad_repeat_at_us_ = 0;
    std::array<bool, kKeyCodeLimit> key_latch_{};
    std::uint32_t pad_suppression_ = 0;
};

}  // namespace kelvra2::display
