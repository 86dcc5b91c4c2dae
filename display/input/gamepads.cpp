/*
 * Merges the open gamepads into one controller state per poll. poll refreshes the device layer,
 * lets follow_hot_plug bring gamepads_ in line with what is attached, then reads the open ids,
 * combining their buttons and keeping one left stick. It also leaves the chord's level in
 * chord_held_, which toggle_pressed turns into an edge, so toggle_pressed belongs after poll in
 * the same frame.
 */
#include "display/input/gamepads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

#include "display/input/keyboard_mouse.hpp"
#include "platform/system/text_encoding.hpp"
#include "runtime/error.hpp"

namespace kelvra2::display {
namespace {

using ctrl::ControllerState;

constexpr std::uint32_t kChord = 1u << kPadLeftStickPress | 1u << kPadRightStickPress;
constexpr std::int32_t kAxisMax = 32767;

std::unique_ptr<platform::GamepadDevices> open_controllers() {
    std::string error;
    std::unique_ptr<platform::GamepadDevices> devices = platform::open_sdl_gamepads(error);
    if (!devices) throw quennivar::Error("Controller initialization: " + error);
    return devices;
}

// An axis as a fraction: -1 at full left or up, 1 at full right or down.
float axis_fraction(std::int16_t value) { return value < 0 ? value / 32768.0f : value / 32767.0f; }

// A centred 0 gives 128. Full right gives 255.5, which rounds to 256, so the clamp has to come
// before the cast; full left gives 0.5, which rounds to 1.
std::uint8_t stick_byte(float scaled) {
    const float byte = std::round(scaled * 127.5f + 128.0f);
    return static_cast<std::uint8_t>(std::clamp(byte, 0.0f, 255.0f));
}

int deflection(std::uint8_t x, std::uint8_t y) {
    return std::abs(x - ctrl::kStickCentre) + std::abs(y - ctrl::kStickCentre);
}

}  // namespace

// With deadzone 18, a push to 16384 on x alone has magnitude 0.5; (0.5 - 0.18) / 0.82 is 0.39,
// which becomes byte 178.
std::pair<std::uint8_t, std::uint8_t> map_stick(std::int16_t raw_x, std::int16_t raw_y, std::uint32_t deadzone) {
    const float x = axis_fraction(raw_x);
    const float y = axis_fraction(raw_y);
    const float magnitude = std::sqrt(x * x + y * y);
    const float zone = static_cast<float>(std::clamp(deadzone, kMinimumStickDeadzone, kMaximumStickDeadzone)) / 100.0f;
    // This also keeps a centred stick from dividing by a zero magnitude below, as zone is at least
    // 0.05.
    if (magnitude <= zone) return {ctrl::kStickCentre, ctrl::kStickCentre};
    // With both axes at their ends the magnitude is about 1.41, hence the cap at 1.
    const float scale = std::min((magnitude - zone) / (1.0f - zone), 1.0f) / magnitude;
    return {stick_byte(scale * x), stick_byte(scale * y)};
}

GamepadInput::GamepadInput() : GamepadInput(open_controllers()) {}

GamepadInput::GamepadInput(std::unique_ptr<platform::GamepadDevices> devices) : devices_(std::move(devices)) {}

GamepadInput::~GamepadInput() {
    // Runs before devices_ is destroyed, so the controllers are closed while their owner still
    // exists.
    for (const std::int32_t id : gamepads_) devices_->close(id);
}

void GamepadInput::set_stick(std::uint32_t deadzone, bool right_stick_camera) {
    stick_deadzone_ = std::clamp(deadzone, kMinimumStickDeadzone, kMaximumStickDeadzone);
    right_stick_camera_ = right_stick_camera;
}

void GamepadInput::follow_hot_plug() {
    for (auto it = gamepads_.begin(); it != gamepads_.end();) {
        if (devices_->connected(*it)) {
            ++it;
        } else {
            devices_->close(*it);
            it = gamepads_.erase(it);
        }
    }
    // One that fails to open is tried again at the next poll.
    for (const std::int32_t id : devices_->attached()) {
        if (gamepads_.contains(id) || !devices_->open(id)) continue;
        gamepads_.insert(id);
        std::cerr << "[controller] connected: " << platform::escape_control_characters(devices_->name(id)) << '\n';
    }
}

std::uint32_t GamepadInput::psp_buttons(const platform::GamepadReading& reading) const {
    std::uint32_t buttons = 0;
    for (std::size_t slot = 0; slot < bindings_.pad.size(); ++slot) {
        if ((reading.buttons >> bindings_.pad[slot] & 1u) != 0) buttons |= kSlotButtons[slot];
    }
    if (right_stick_camera_) {
        // A camera_threshold of 45 gives 45 * 32767 / 100 = 14745; the axis has to go beyond that.
        const std::int32_t threshold = static_cast<std::int32_t>(bindings_.camera_threshold) * kAxisMax / 100;
        const std::uint32_t leftwards = bindings_.invert_camera ? ctrl::kR : ctrl::kL;
        const std::uint32_t rightwards = bindings_.invert_camera ? ctrl::kL : ctrl::kR;
        if (reading.right_x < -threshold) buttons |= leftwards;
        if (reading.right_x > threshold) buttons |= rightwards;
    }
    return buttons;
}

ControllerState GamepadInput::poll(bool active) {
    devices_->update();
    follow_hot_plug();

    chord_held_ = false;
    ControllerState state;
    for (const std::int32_t id : gamepads_) {
        const platform::GamepadReading reading = devices_->read(id);
        // Both presses must come from one controller. The check precedes the active test, so the
        // chord is still followed while the pad state is held neutral.
        if ((reading.buttons & kChord) == kChord) chord_held_ = true;
        if (!active) continue;
        state.buttons |= psp_buttons(reading);
        const auto [x, y] = map_stick(reading.left_x, reading.left_y, stick_deadzone_);
        // The stick pushed furthest wins; on a tie the lower id keeps it.
        if (deflection(x, y) > deflection(state.analog_x, state.analog_y)) {
            state.analog_x = x;
            state.analog_y = y;
        }
    }
    return state;
}

bool GamepadInput::toggle_pressed(bool allowed) {
    const bool edge = chord_held_ && !chord_was_held_;
    // Recorded even when not allowed, so a chord first held during that time does not fire later
    // without a new press.
    chord_was_held_ = chord_held_;
    return allowed && edge;
}

}  // namespace kelvra2::display
