#pragma once
// Every connected game controller as one PSP pad: the twelve digital buttons
// through the settings' bindings, the analog stick from the left stick with a
// radial deadzone (the stick pushed furthest wins when several controllers
// are connected), optionally L and R from the right stick's horizontal axis
// (the game turns its camera with them), and the L3+R3 chord that opens the
// settings overlay. The window polls it once per presented frame and while
// the overlay or a dialog waits.

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include "display/controller.hpp"
#include "display/host_settings.hpp"
#include "platform/window/gamepads.hpp"

namespace kelvra2::display {

// Gamepad button numbers (positional).
inline constexpr std::uint32_t kPadLeftStickPress = 7;
inline constexpr std::uint32_t kPadRightStickPress = 8;

inline constexpr std::uint32_t kDefaultStickDeadzone = 18;
inline constexpr std::uint32_t kMinimumStickDeadzone = 5;
inline constexpr std::uint32_t kMaximumStickDeadzone = 40;

// A raw stick (signed 16-bit axes) as PSP stick bytes, outside a radial
// deadzone of deadzone percent (5-40): the output starts from the centre
// just outside the deadzone and reaches full deflection at the rim, keeping
// the direction.
std::pair<std::uint8_t, std::uint8_t> map_stick(std::int16_t x, std::int16_t y, std::uint32_t deadzone);

class GamepadInput {
public:
    // SDL's game controllers. Throws quennivar::Error "Controller
    // initialization: " and SDL's reason when they cannot be used.
    GamepadInput();
    explicit GamepadInput(std::unique_ptr<platform::GamepadDevices> devices);
    ~GamepadInput();
    GamepadInput(const GamepadInput&) = delete;
    GamepadInput& operator=(const GamepadInput&) = delete;

    // Takes in controllers that came and drops those that went, prints
    // "[controller] connected: <name>" for each new one, and updates the
    // chord. Active: the pad state of every controller; otherwise neutral.
    ctrl::ControllerState poll(bool active);
    // True once per press of the chord, when allowed.
    bool toggle_pressed(bool allowed);
    void set_bindings(const InputBindings& bindings) { bindings_ = normalize_bindings(bindings); }
    void set_stick(std::uint32_t deadzone, bool right_stick_camera);

    std::size_t connected_count() const { return gamepads_.size(); }

private:
    void follow_hot_plug();
    // The PSP buttons of one controller's buttons and right stick.
    std::uint32_t psp_buttons(const platform::GamepadReading& reading) const;

    std::unique_ptr<platform::GamepadDevices> devices_;
    InputBindings bindings_;
    std::uint32_t stick_deadzone_ = kDefaultStickDeadzone;
    bool right_stick_camera_ = false;
    bool chord_held_ = false;
    bool chord_was_held_ = false;
    std::set<std::int32_t> gamepads_;  // open controllers, ascending id
};

}  // namespace kelvra2::display
