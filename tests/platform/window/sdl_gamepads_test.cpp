// SDL's game controllers as the gamepad layer sees them, with virtual
// controllers: hot-plug, names, positional buttons and sticks.

#include "platform/window/gamepads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "tests/platform/window/virtual_gamepad.hpp"

namespace kelvra2::test {
namespace {

class SdlGamepads : public ::testing::Test {
protected:
    // A test makes its pads after this has opened the layer and as locals, so they are gone again
    // before devices_ is destroyed.
    void SetUp() override {
        std::string error;
        devices_ = platform::open_sdl_gamepads(error);
        ASSERT_NE(devices_, nullptr) << error;
    }
    // Looks the id up in a fresh attached() list, so the answer follows the last update() and does
    // not depend on where in the list a controller stands.
    bool listed(std::int32_t id) const {
        const std::vector<std::int32_t> ids = devices_->attached();
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }

    std::unique_ptr<platform::GamepadDevices> devices_;
};

TEST_F(SdlGamepads, AttachOpenReadDetach) {
    VirtualGamepad pad("Virtual Pad One");
    devices_->update();
    ASSERT_TRUE(listed(pad.id()));
    ASSERT_TRUE(devices_->open(pad.id()));
    EXPECT_TRUE(devices_->connected(pad.id()));
    EXPECT_EQ(devices_->name(pad.id()), "Virtual Pad One");

    // Each button by its position.
    for (int button = 0; button < 15; ++button) {
        pad.set_buttons(1u << button);
        devices_->update();
        EXPECT_EQ(devices_->read(pad.id()).buttons, 1u << button) << button;
    }
    pad.set_buttons(0);
    // The two ends of the 16-bit range must come through unscaled and unclamped. The four axis
    // values all differ, so a swapped axis or a flipped sign would show.
    pad.set_left_stick(-32768, 32767);
    pad.set_axis(SDL_CONTROLLER_AXIS_RIGHTX, -20000);
    pad.set_axis(SDL_CONTROLLER_AXIS_RIGHTY, 1234);
    devices_->update();
    const platform::GamepadReading reading = devices_->read(pad.id());
    EXPECT_EQ(reading.buttons, 0u);
    EXPECT_EQ(reading.left_x, -32768);
    EXPECT_EQ(reading.left_y, 32767);
    EXPECT_EQ(reading.right_x, -20000);
    EXPECT_EQ(reading.right_y, 1234);

    pad.detach();
    devices_->update();
    EXPECT_FALSE(devices_->connected(pad.id()));
    EXPECT_FALSE(listed(pad.id()));
    devices_->close(pad.id());
    // detach() leaves the pad's own id in place, so the layer can still be asked about it: after
    // close() the name is empty and no button is held.
    EXPECT_EQ(devices_->name(pad.id()), "");
    EXPECT_EQ(devices_->read(pad.id()).buttons, 0u);
}

TEST_F(SdlGamepads, IdsSurviveOtherControllersLeaving) {
    VirtualGamepad first("First");
    VirtualGamepad second("Second");
    devices_->update();
    ASSERT_TRUE(devices_->open(second.id()));
    // With just these two attached, the second goes from index 1 to index 0 while its id stays, so
    // a layer that kept indices would now lose it.
    first.detach();  // the second's device index moves down
    devices_->update();
    EXPECT_TRUE(devices_->connected(second.id()));
    EXPECT_FALSE(devices_->open(first.id()));
    second.set_buttons(1u << 3);
    devices_->update();
    EXPECT_EQ(devices_->read(second.id()).buttons, 1u << 3);
    EXPECT_NE(first.id(), second.id());
}

}  // namespace
}  // namespace kelvra2::test
