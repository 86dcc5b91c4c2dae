#pragma once
// Game controllers through SDL's game-controller API: hot-plug, buttons and
// sticks in SDL's positional layout (button 0 is the south face button, 1
// east, 2 west, 3 north, 4 back, 5 guide, 6 start, 7 and 8 the stick
// presses, 9 and 10 the shoulders, 11 to 14 the D-pad up, down, left and
// right). Devices are named by SDL's joystick instance id, which is never
// reused while the program runs.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvra2::platform {

// One reading of an open controller.
struct GamepadReading {
    std::uint32_t buttons = 0;  // bit n: button n is down
    std::int16_t left_x = 0;    // -32768 full left or up .. 32767 full right or down
    std::int16_t left_y = 0;
    std::int16_t right_x = 0;
    std::int16_t right_y = 0;
};

class GamepadDevices {
public:
    virtual ~GamepadDevices() = default;

    // Brings the devices' state up to date (events, hot-plug, readings).
    virtual void update() = 0;
    // The ids of every attached game controller, opened or not.
    virtual std::vector<std::int32_t> attached() const = 0;
    // Opens a controller for reading; false when it cannot be opened now.
    virtual bool open(std::int32_t id) = 0;
    // Whether an opened controller is still connected.
    virtual bool connected(std::int32_t id) const = 0;
    virtual void close(std::int32_t id) = 0;
    // The name of an opened controller; empty when it has none.
    virtual std::string name(std::int32_t id) const = 0;
    virtual GamepadReading read(std::int32_t id) const = 0;
};

// SDL's game controllers, with positional button numbers and events that
// keep coming while the window is in the background. Nothing, with SDL's
// reason in error, when its game-controller subsystem cannot start.
std::unique_ptr<GamepadDevices> open_sdl_gamepads(std::string& error);

}  // namespace kelvra2::platform
