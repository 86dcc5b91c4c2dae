#pragma once
// An SDL virtual game controller for tests: fifteen buttons and six axes in
// SDL's positional layout, attached and detached by the test, with its
// buttons and sticks set directly. SDL's joystick subsystem must be running
// (the gamepad layer starts it) while one exists.

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kelvra2::test {

class VirtualGamepad {
public:
    explicit VirtualGamepad(const std::string& name) : name_(name) {
        SDL_VirtualJoystickDesc desc;
        SDL_zero(desc);
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = 15;
        desc.name = name_.c_str();
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        EXPECT_GE(index, 0) << SDL_GetError();
        id_ = SDL_JoystickGetDeviceInstanceID(index);
        joystick_ = SDL_JoystickOpen(index);
        EXPECT_NE(joystick_, nullptr) << SDL_GetError();
    }
    ~VirtualGamepad() { detach(); }
    VirtualGamepad(const VirtualGamepad&) = delete;
    VirtualGamepad& operator=(const VirtualGamepad&) = delete;

    std::int32_t id() const { return id_; }

    void set_button(int button, bool down) { SDL_JoystickSetVirtualButton(joystick_, button, down ? 1 : 0); }
    // Buttons 0-14 from a mask.
    void set_buttons(std::uint32_t mask) {
        for (int button = 0; button < 15; ++button) set_button(button, (mask >> button & 1u) != 0);
    }
    void set_axis(SDL_GameControllerAxis axis, std::int16_t value) {
        SDL_JoystickSetVirtualAxis(joystick_, axis, value);
    }
    void set_left_stick(std::int16_t x, std::int16_t y) {
        set_axis(SDL_CONTROLLER_AXIS_LEFTX, x);
        set_axis(SDL_CONTROLLER_AXIS_LEFTY, y);
    }

    // Unplugs the controller; device indices shift, so it is found by id.
    void detach() {
        if (joystick_ == nullptr) return;
        SDL_JoystickClose(joystick_);
        joystick_ = nullptr;
        for (int index = 0; index < SDL_NumJoysticks(); ++index) {
            if (SDL_JoystickGetDeviceInstanceID(index) == id_) {
                SDL_JoystickDetachVirtual(index);
                return;
            }
        }
    }

private:
    std::string name_;
    std::int32_t id_ = -1;
    SDL_Joystick* joystick_ = nullptr;
};

}  // namespace kelvra2::test
