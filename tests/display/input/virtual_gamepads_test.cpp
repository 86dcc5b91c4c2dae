// The gamepads over SDL with virtual controllers, as a player plugs them in:
// the connection line, removal, the stick, two controllers and the chord.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "display/input/gamepads.hpp"
#include "tests/kernel/support/kernel_harness.hpp"
#include "tests/platform/window/virtual_gamepad.hpp"

namespace kelvra2::test {
namespace {

using ctrl::ControllerState;

class VirtualGamepads : public ::testing::Test {
protected:
    display::GamepadInput input_;  // starts SDL's controllers before any pad is attached
};

TEST_F(VirtualGamepads, PlugInPlayUnplug) {
    CerrCapture cerr;
    auto pad = std::make_unique<VirtualGamepad>("Kelvra Test Pad");
    pad->set_buttons(1u << 0 | 1u << 12);
    pad->set_left_stick(32767, 0);
    EXPECT_EQ(input_.poll(true), (ControllerState{ctrl::kCross | ctrl::kDown, 255, 128}));
    EXPECT_EQ(cerr.lines("[controller]"), std::vector<std::string>{"[controller] connected: Kelvra Test Pad"});
    EXPECT_EQ(input_.poll(false), ControllerState{});

    pad.reset();  // unplugged
    EXPECT_EQ(input_.poll(true), ControllerState{});
    EXPECT_EQ(input_.connected_count(), 0u);
    EXPECT_EQ(cerr.lines("[controller]").size(), 1u);  // nothing printed on removal
}

TEST_F(VirtualGamepads, StickTable) {
    VirtualGamepad pad("Stick");
    struct Case {
        std::int16_t x, y;
        std::uint8_t out_x, out_y;
    };
    const Case cases[] = {
        {0, 0, 128, 128},    {3277, 0, 128, 128}, {32767, 0, 255, 128},
        {-32768, 0, 1, 128}, {0, -32768, 128, 1}, {32767, 32767, 218, 218},
    };
    for (const Case& c : cases) {
        pad.set_left_stick(c.x, c.y);
        const ControllerState state = input_.poll(true);
        EXPECT_EQ(int{state.analog_x}, int{c.out_x}) << c.x << "," << c.y;
        EXPECT_EQ(int{state.analog_y}, int{c.out_y}) << c.x << "," << c.y;
    }
}

TEST_F(VirtualGamepads, TwoControllers) {
    VirtualGamepad first("First");
    VirtualGamepad second("Second");
    second.set_left_stick(0, -32768);
    first.set_buttons(1u << 9);
    second.set_buttons(1u << 10);
    EXPECT_EQ(input_.poll(true), (ControllerState{ctrl::kL | ctrl::kR, 128, 1}));
    // Pushed equally far: the first plugged in (the lower id) wins.
    first.set_left_stick(-32768, 0);
    EXPECT_EQ(input_.poll(true).analog_x, 1);
    EXPECT_EQ(input_.connected_count(), 2u);
}

TEST_F(VirtualGamepads, ChordOnEitherController) {
    VirtualGamepad first("First");
    VirtualGamepad second("Second");
    input_.poll(true);
    EXPECT_FALSE(input_.toggle_pressed(true));
    second.set_buttons(1u << 7 | 1u << 8);
    input_.poll(true);
    EXPECT_TRUE(input_.toggle_pressed(true));
    first.set_buttons(1u << 7 | 1u << 8);
    input_.poll(false);
    EXPECT_FALSE(input_.toggle_pressed(true));  // still the same press
    first.set_buttons(0);
    second.set_buttons(1u << 7);
    input_.poll(true);
    EXPECT_FALSE(input_.toggle_pressed(true));
    first.set_buttons(1u << 8);  // split across the two: no chord
    input_.poll(true);
    EXPECT_FALSE(input_.toggle_pressed(true));
    second.set_buttons(1u << 7 | 1u << 8);
    input_.poll(true);
    EXPECT_TRUE(input_.toggle_pressed(true));
}

}  // namespace
}  // namespace kelvra2::test
