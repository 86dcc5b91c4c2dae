// Keyboard and mouse as a PSP controller, driven by a fake keyboard, mouse
// and clock: the wait for idle, key latches, the stick keys, camera pulses
// from mouse drags, wheel pulses and the D-pad repeat.

#include "display/input/keyboard_mouse.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kelvra2::test {
namespace {

using ctrl::ControllerState;
using display::InputBindings;
using display::KeyboardMouseMapping;

class FakeKeys : public display::KeySource {
public:
    bool key_down(std::uint32_t key_code) const override { return down.contains(key_code); }
    std::set<std::uint32_t> down;
};

class FakeMouse : public display::MouseSource {
public:
    display::MouseInput mouse() const override { return input; }
    display::MouseInput input;
};

class FakeClock : public display::HostClock {
public:
    std::uint64_t now_us() const override { return now; }
    std::uint64_t now = 0;
};

const ControllerState kNeutral{};

class Mapping : public ::testing::Test {
protected:
    ControllerState map(const ControllerState& pad = {}, bool focused = true) {
        return mapping_.map_input(bindings_, pad, focused);
    }
    std::uint32_t buttons(const ControllerState& pad = {}) { return map(pad).buttons; }

    FakeKeys keys_;
    FakeMouse mouse_;
    FakeClock clock_;
    InputBindings bindings_;
    KeyboardMouseMapping mapping_{keys_, mouse_, clock_};
};

TEST_F(Mapping, KeysAndPadMakeOneState) {
    keys_.down = {'X', display::kKeyEnter, display::kKeyUp};
    ControllerState pad{ctrl::kTriangle, 40, 200};
    EXPECT_EQ(map(pad), (ControllerState{ctrl::kTriangle | ctrl::kCross | ctrl::kStart | ctrl::kUp, 40, 200}));
    // Every slot with its default key.
    const std::uint32_t defaults[] = {'X', 'Z', 'A', 'S', 'Q', 'E', 256, 257, 260, 261, 262, 263};
    for (std::size_t slot = 0; slot < 12; ++slot) {
        keys_.down = {defaults[slot]};
        EXPECT_EQ(buttons(), display::kSlotButtons[slot]) << slot;
    }
    // An unbound slot answers to no key.
    bindings_.key[0] = display::kKeyUnbound;
    keys_.down = {'X', display::kKeyUnbound};
    EXPECT_EQ(buttons(), 0u);
}

TEST_F(Mapping, StickKeys) {
    struct Case {
        std::set<std::uint32_t> keys;
        ControllerState pad;
        std::uint8_t x, y;
    };
    const Case cases[] = {
        {{'L'}, {}, 255, 128},
        {{'J'}, {}, 0, 128},
        {{'I'}, {}, 128, 0},
        {{'K'}, {}, 128, 255},
        {{'J', 'L'}, {}, 128, 128},  // both: the pad's, centre without one
        {{'J', 'L'}, {0, 60, 70}, 60, 70},
        {{'I', 'L'}, {0, 60, 70}, 255, 0},
        {{}, {0, 60, 70}, 60, 70},
    };
    for (const Case& c : cases) {
        keys_.down = c.keys;
        const ControllerState state = map(c.pad);
        EXPECT_EQ(state.analog_x, c.x);
        EXPECT_EQ(state.analog_y, c.y);
    }
}

// After focus returns, input stays neutral until every binding, gamepad
// button, stick and the right mouse button are released.
TEST_F(Mapping, NeutralUntilIdleAfterFocusReturns) {
    keys_.down = {'X'};
    EXPECT_EQ(buttons(), ctrl::kCross);
    EXPECT_EQ(map({}, false), kNeutral);
    EXPECT_TRUE(mapping_.waiting_for_idle());
    struct Step {
        std::set<std::uint32_t> keys;
        ControllerState pad;
        bool right_button;
        ControllerState expected;
    };
    const Step steps[] = {
        {{'X'}, {}, false, kNeutral},
        {{}, {ctrl::kCircle}, false, kNeutral},
        {{}, {0, 128, 127}, false, kNeutral},
        {{}, {}, true, kNeutral},
        {{'Z'}, {}, false, kNeutral},
        {{'P'}, {}, false, kNeutral},  // a key bound to nothing is no activity: this call ends the wait
        {{'Z'}, {ctrl::kCross}, false, {ctrl::kCircle | ctrl::kCross}},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        keys_.down = steps[i].keys;
        mouse_.input.right_button = steps[i].right_button;
        EXPECT_EQ(map(steps[i].pad), steps[i].expected) << i;
    }
    EXPECT_FALSE(mapping_.waiting_for_idle());
}

// A key of the default bindings held when the keys are latched (the overlay
// closing) is ignored until released, and other keys work at once; a key
// bound elsewhere and held then keeps the whole input neutral until released.
TEST_F(Mapping, LatchedKeysWaitForTheirRelease) {
    bindings_.key[3] = 'P';  // Triangle on a key outside the default set
    keys_.down = {'X'};
    mapping_.reset_input();
    mapping_.latch_held_keys();
    EXPECT_EQ(buttons(), 0u);  // X is latched: no activity, the wait ends
    keys_.down = {'X', 'A'};
    EXPECT_EQ(buttons(), ctrl::kSquare);
    keys_.down = {'A'};
    EXPECT_EQ(buttons(), ctrl::kSquare);  // the release clears X's latch
    keys_.down = {'X', 'A'};
    EXPECT_EQ(buttons(), ctrl::kSquare | ctrl::kCross);

    keys_.down = {'P'};
    mapping_.reset_input();
    mapping_.latch_held_keys();
    EXPECT_EQ(buttons(), 0u);
    keys_.down = {'P', 'A'};
    EXPECT_EQ(buttons(), 0u);
    keys_.down = {};
    EXPECT_EQ(buttons(), 0u);
    keys_.down = {'P'};
    EXPECT_EQ(buttons(), ctrl::kTriangle);
}

// Every binding is asked also while the window has no focus, so a latch
// clears when its key is released then.
TEST_F(Mapping, LatchesClearWithoutFocus) {
    keys_.down = {'X'};
    mapping_.latch_held_keys();
    EXPECT_FALSE(mapping_.key_pressed('X'));
    keys_.down = {};
    map({}, false);
    keys_.down = {'X'};
    EXPECT_TRUE(mapping_.key_pressed('X'));
    EXPECT_FALSE(mapping_.key_pressed(display::kKeyUnbound));
    EXPECT_FALSE(mapping_.key_pressed(display::kKeyCodeLimit));
}

// menu_repeat_ms 100, Down held from time 0: reported at once, then not
// before 350 ms, then once about every 100 ms.
TEST_F(Mapping, DpadRepeatTimeline) {
    bindings_.menu_repeat_ms = 100;
    keys_.down = {display::kKeyDown};
    std::vector<std::uint64_t> reported;
    for (std::uint64_t ms = 0; ms <= 700; ms += 10) {
        clock_.now = ms * 1000;
        if ((buttons() & ctrl::kDown) != 0) reported.push_back(ms);
    }
    EXPECT_EQ(reported, (std::vector<std::uint64_t>{0, 350, 450, 550, 650}));
    // A change of the D-pad passes at once and restarts the delay.
    keys_.down = {display::kKeyDown, display::kKeyLeft};
    clock_.now = 705000;
    EXPECT_EQ(buttons(), ctrl::kDown | ctrl::kLeft);
    clock_.now = 715000;
    EXPECT_EQ(buttons(), 0u);
    // Other buttons are never held back.
    keys_.down = {display::kKeyDown, display::kKeyLeft, 'X'};
    EXPECT_EQ(buttons(), ctrl::kCross);
}

TEST_F(Mapping, DpadPassesWithoutRepeatPeriod) {
    keys_.down = {display::kKeyDown};
    for (std::uint64_t ms = 0; ms <= 500; ms += 50) {
        clock_.now = ms * 1000;
        EXPECT_EQ(buttons(), ctrl::kDown) << ms;
    }
}

// Right-button drags turn into pulses of R (rightwards) or L, one per 4
// scaled units, each held for mouse_pulse_ms.
TEST_F(Mapping, DragPulses) {
    struct Move {
        std::uint64_t ms;
        float x;
        std::uint32_t expected;
    };
    struct Case {
        const char* name;
        bool invert;
        std::uint32_t sensitivity;
        std::vector<Move> moves;
    };
    const std::uint32_t R = ctrl::kR;
    const std::uint32_t L = ctrl::kL;
    const Case cases[] = {
        {"4 units in each of ten calls restart the pulse in each",
         false,
         100,
         {{0, 100, 0},
          {10, 104, R},
          {20, 108, R},
          {30, 112, R},
          {40, 116, R},
          {50, 120, R},
          {60, 124, R},
          {70, 128, R},
          {80, 132, R},
          {90, 136, R},
          {100, 140, R},
          {179, 140, R},
          {180, 140, 0}}},
        {"40 units at once give one pulse", false, 100, {{0, 100, 0}, {10, 140, R}, {50, 140, R}, {90, 140, 0}}},
        {"leftwards", false, 100, {{0, 100, 0}, {10, 96, L}}},
        {"inverted", true, 100, {{0, 100, 0}, {10, 104, L}, {20, 96, R}}},
        {"half sensitivity needs twice the way", false, 50, {{0, 100, 0}, {10, 104, 0}, {20, 108, R}}},
        {"short moves add up", false, 100, {{0, 100, 0}, {10, 101.5f, 0}, {20, 103, 0}, {30, 104, R}}},
        {"a move back cancels", false, 100, {{0, 100, 0}, {10, 103, 0}, {20, 100, 0}, {30, 103, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bindings_.invert_camera = c.invert;
        bindings_.mouse_sensitivity = c.sensitivity;
        mapping_.reset_input();
        clock_.now = 0;
        mouse_.input.right_button = false;
        map();  // idle: ends the wait
        mouse_.input.right_button = true;
        for (const Move& move : c.moves) {
            clock_.now = move.ms * 1000;
            mouse_.input.x = move.x;
            EXPECT_EQ(buttons(), move.expected) << move.ms;
        }
    }
}

TEST_F(Mapping, DragEndsWithTheButtonOrWithoutMouseCamera) {
    mouse_.input.right_button = true;
    mouse_.input.x = 0;
    map();
    mouse_.input.x = 10;
    EXPECT_EQ(buttons(), ctrl::kR);
    mouse_.input.right_button = false;
    EXPECT_EQ(buttons(), 0u);  // the pulse ends with the drag
    // Without mouse camera the right button drags nothing.
    bindings_.mouse_camera = false;
    mouse_.input.right_button = true;
    map();
    mouse_.input.x = 100;
    EXPECT_EQ(buttons(), 0u);
}

TEST_F(Mapping, WheelPulses) {
    struct Case {
        float notches;
        std::uint32_t wheel_up, wheel_down;
        std::uint32_t button;
    };
    const Case cases[] = {
        {1.0f, 8, 9, ctrl::kUp},
        {-1.0f, 8, 9, ctrl::kDown},
        {0.25f, 0, 1, ctrl::kCross},
        {-3.0f, 0, 1, ctrl::kCircle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notches);
        bindings_.wheel_up = c.wheel_up;
        bindings_.wheel_down = c.wheel_down;
        mapping_.reset_input();
        clock_.now = 1000000;
        mouse_.input.wheel_notches = c.notches;
        EXPECT_EQ(buttons(), c.button);
        mouse_.input.wheel_notches = 0;
        clock_.now = 1049999;
        EXPECT_EQ(buttons(), c.button);
        clock_.now = 1050000;
        EXPECT_EQ(buttons(), 0u);
    }
}

// Gamepad buttons held when the overlay or a dialog closed stay ignored
// until released.
TEST_F(Mapping, PadSuppression) {
    mapping_.suppress_pad_buttons(ctrl::kCross | ctrl::kStart);
    EXPECT_EQ(mapping_.apply_pad_suppression({ctrl::kCross | ctrl::kCircle, 10, 20}),
              (ControllerState{ctrl::kCircle, 10, 20}));
    EXPECT_EQ(mapping_.apply_pad_suppression({ctrl::kCircle}).buttons, ctrl::kCircle);  // Cross released
    EXPECT_EQ(mapping_.apply_pad_suppression({ctrl::kCross}).buttons, ctrl::kCross);
}

}  // namespace
}  // namespace kelvra2::test
