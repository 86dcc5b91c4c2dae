// Gamepads as one PSP pad, over scripted controllers: the stick and its
// deadzone, several controllers at once, the bindings, the right-stick
// camera, the overlay chord and hot-plug.

#include "display/input/gamepads.hpp"
#include "display/input/keyboard_mouse.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {
namespace {

using ctrl::ControllerState;
using display::GamepadInput;
using platform::GamepadReading;

// Drives GamepadInput from in-memory controllers and checks the PSP state that comes out. The
// fixture hands the fake devices to the input but keeps a raw pointer to them, so a test edits a
// reading, calls poll and compares the merged ControllerState. Poll also carries the work with
// side effects: it updates the devices, opens and closes controllers as they come and go, and
// notices the overlay chord, which toggle_pressed reports afterwards. The stick arithmetic is
// tested by itself through map_stick.
constexpr std::uint32_t bit(std::uint32_t button) { return 1u << button; }
// Bits 7 and 8 are in no default binding, so holding the chord presses no PSP button.
constexpr std::uint32_t kChord = bit(7) | bit(8);

// Holds each controller's state in a public map that tests change between polls. A controller has
// to be opened before it is read, and its entry has to stay in the map until it is closed, because
// the lookups by id use at(), which throws for an unknown id.
class FakeGamepads : public platform::GamepadDevices {
public:
    struct Pad {
        std::string name;
        GamepadReading reading;
        // Cleared to simulate unplugging. The entry stays, so connected() and close() can still
        // look the id up.
        bool attached = true;
        int failing_opens = 0;  // opens that fail before one succeeds
        bool open = false;
    };

    void update() override { ++updates; }
    // The map is ordered, so ids come out ascending whatever order they were added in: 4 before 9
    // in TwoControllers, although 9 is added first.
    std::vector<std::int32_t> attached() const override {
        std::vector<std::int32_t> ids;
        for (const auto& [id, pad] : pads) {
            if (pad.attached) ids.push_back(id);
        }
        return ids;
    }
    bool open(std::int32_t id) override {
        Pad& pad = pads.at(id);
        // Each failed attempt uses up one failure, so a value of 1 fails the first open and lets
        // the second succeed.
        if (pad.failing_opens > 0) {
            --pad.failing_opens;
            return false;
        }
        return pad.open = true;
    }
    bool connected(std::int32_t id) const override { return pads.at(id).attached; }
    void close(std::int32_t id) override {
        pads.at(id).open = false;
        closed->push_back(id);
    }
    std::string name(std::int32_t id) const override { return pads.at(id).name; }
    GamepadReading read(std::int32_t id) const override {
        const Pad& pad = pads.at(id);
        // Fails the test if a controller is read while closed. EXPECT rather than ASSERT, because
        // ASSERT returns without a value and cannot be used in a function that returns one.
        EXPECT_TRUE(pad.open) << id;
        return pad.reading;
    }

    std::map<std::int32_t, Pad> pads;
    // Outlives the devices, which the gamepad input owns.
    std::shared_ptr<std::vector<std::int32_t>> closed = std::make_shared<std::vector<std::int32_t>>();
    int updates = 0;
};

class Gamepads : public ::testing::Test {
protected:
    Gamepads() {
        auto devices = std::make_unique<FakeGamepads>();
        // Taken before the move, which leaves devices null.
        fake_ = devices.get();
        input_ = std::make_unique<GamepadInput>(std::move(devices));
    }
    // Adds the controller on first use; the name counts only then and is ignored for an id that
    // exists. The reference points into the map, so assigning through it changes what the next
    // poll reads.
    GamepadReading& pad(std::int32_t id, const std::string& name = "Pad") {
        if (!fake_->pads.contains(id)) fake_->pads[id].name = name;
        return fake_->pads[id].reading;
    }

    // Not owned: it dangles once input_ is reset.
    FakeGamepads* fake_;
    std::unique_ptr<GamepadInput> input_;
};

TEST(StickMapping, DeadzoneAndScale) {
    struct Case {
        const char* name;
        std::int16_t x, y;
        std::uint32_t deadzone;
        std::uint8_t out_x, out_y;
    };
    // The expected values fit a radial deadzone with the rest rescaled to 127.5 around 128. Half
    // right with deadzone 18: (0.5 - 0.18) / 0.82 = 0.39, times 127.5 is 49.8, plus 128 rounds to
    // 178. A full diagonal is cut to length 1, so each axis gets 0.707 * 127.5 = 90.2, giving 218
    // or 38.
    const Case cases[] = {
        {"at rest", 0, 0, 18, 128, 128},
        {"10 percent inside 18", 3277, 0, 18, 128, 128},
        {"exactly on the deadzone", -8192, 0, 25, 128, 128},
        {"just outside still rounds to the centre", -8200, 0, 25, 128, 128},
        {"full right: 256 limited", 32767, 0, 18, 255, 128},
        {"full left: 0.5 rounds away from zero", -32768, 0, 18, 1, 128},
        {"full up", 0, -32768, 18, 128, 1},
        {"full down", 0, 32767, 18, 128, 255},
        {"half right", 16384, 0, 18, 178, 128},
        {"full diagonal keeps the direction", 32767, 32767, 18, 218, 218},
        {"beyond the rim is full deflection", 32767, -32768, 40, 218, 38},
        {"deadzone limited to 40", 16384, 0, 90, 149, 128},
        {"deadzone limited to 5", 1967, 0, 1, 129, 128},
        {"inside the smallest deadzone", 1600, 0, 1, 128, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [x, y] = display::map_stick(c.x, c.y, c.deadzone);
        // Widened to int so a failure prints numbers; gtest would show a uint8_t as a character.
        EXPECT_EQ(int{x}, int{c.out_x});
        EXPECT_EQ(int{y}, int{c.out_y});
    }
}

TEST_F(Gamepads, BindingsMapButtons) {
    pad(1).buttons = bit(0) | bit(6) | bit(14);
    EXPECT_EQ(input_->poll(true).buttons, ctrl::kCross | ctrl::kStart | ctrl::kRight);
    // Every default binding.
    const std::uint32_t defaults[] = {0, 1, 2, 3, 9, 10, 6, 4, 11, 12, 13, 14};
    // One button at a time, so two swapped bindings show up, which a combined mask would hide.
    for (std::size_t slot = 0; slot < 12; ++slot) {
        pad(1).buttons = bit(defaults[slot]);
        EXPECT_EQ(input_->poll(true).buttons, display::kSlotButtons[slot]) << slot;
    }
    // With Cross on the left shoulder the south button presses nothing.
    display::InputBindings bindings;
    // Button 9 is also the default of the L slot, so it now presses Cross and L together, as the
    // poll of buttons 9 and 3 expects.
    bindings.pad[0] = 9;
    bindings.pad[3] = 20;  // out of range: back to its default, 3
    input_->set_bindings(bindings);
    pad(1).buttons = bit(0);
    EXPECT_EQ(input_->poll(true).buttons, 0u);
    pad(1).buttons = bit(9) | bit(3);
    EXPECT_EQ(input_->poll(true).buttons, ctrl::kCross | ctrl::kL | ctrl::kTriangle);
    // Buttons 15 and up are bound to nothing.
    pad(1).buttons = 0xFFFF8000u;
    // The mask includes bit 20, so this also shows that the out-of-range binding was not kept.
    EXPECT_EQ(input_->poll(true).buttons, 0u);
}

TEST_F(Gamepads, InactiveIsNeutral) {
    pad(1).buttons = bit(0);
    pad(1).left_x = 32767;
    EXPECT_EQ(input_->poll(false), ControllerState{});
    // Input held through an inactive poll counts at once in the next active one; no release is
    // needed first.
    EXPECT_EQ(input_->poll(true), (ControllerState{ctrl::kCross, 255, 128}));
}

TEST_F(Gamepads, TwoControllers) {
    struct Case {
        const char* name;
        GamepadReading first, second;  // ids 4 and 9
        ControllerState expected;
    };
    // The stick is taken whole from one controller, not mixed per axis: the half push right leaves
    // no trace in x when the full push up wins. Buttons are combined from both.
    const Case cases[] = {
        {"the pushed stick wins", {0, 0, 0}, {0, 0, -32768}, {0, 128, 1}},
        {"the stronger one", {0, 16384, 0}, {0, 0, -32768}, {0, 128, 1}},
        {"a tie keeps the lower id", {0, -32768, 0}, {0, 0, -32768}, {0, 1, 128}},
        {"buttons of both", {bit(0)}, {bit(1)}, {ctrl::kCross | ctrl::kCircle, 128, 128}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pad(9) = c.second;
        pad(4) = c.first;
        EXPECT_EQ(input_->poll(true), c.expected);
    }
}

TEST_F(Gamepads, RightStickCamera) {
    struct Case {
        std::int16_t right_x;
        bool enabled, invert;
        std::uint32_t expected;
    };
    // Threshold 45: 45 * 32767 / 100 = 14745.
    const Case cases[] = {
        {-20000, true, false, ctrl::kL}, {-20000, true, true, ctrl::kR}, {-10000, true, false, 0},
        {20000, true, false, ctrl::kR},  {20000, true, true, ctrl::kL},  {-14745, true, false, 0},
        {-14746, true, false, ctrl::kL}, {14746, true, false, ctrl::kR}, {-20000, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.right_x) + (c.invert ? " inverted" : "") + (c.enabled ? "" : " off"));
        display::InputBindings bindings;
        bindings.invert_camera = c.invert;
        input_->set_bindings(bindings);
        // Set again for each case, since bindings and stick settings persist in input_ between
        // polls.
        input_->set_stick(18, c.enabled);
        pad(1).right_x = c.right_x;
        EXPECT_EQ(input_->poll(true).buttons, c.expected);
    }
}

// Holding L3+R3 toggles once; releasing either and pressing again toggles
// again; two controllers holding it at once toggle once.
TEST_F(Gamepads, ChordTogglesOncePerPress) {
    struct Step {
        std::uint32_t first, second;
        bool active, allowed;
        bool toggles;
    };
    // The chord counts as held while at least one controller holds both buttons, and only the
    // change from not held to held toggles. That is why dropping from two holders to one gives
    // nothing, and why releasing just button 8 is enough to arm it again.
    const Step steps[] = {
        {kChord, 0, true, true, true},   {kChord, 0, true, true, false},      {bit(7), 0, true, true, false},
        {kChord, 0, false, true, true},  // polled inactive: still seen
        {0, 0, true, true, false},       {kChord, kChord, true, true, true},  {0, kChord, true, true, false},
        {0, 0, true, true, false},       {bit(8), bit(7), true, true, false},  // split across controllers: no chord
        {kChord, 0, true, false, false},                                       // not allowed: the edge is used up
        {kChord, 0, true, true, false},
    };
    pad(1);
    pad(2);
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        pad(1).buttons = steps[i].first;
        pad(2).buttons = steps[i].second;
        // Has to come before toggle_pressed, since the chord is detected here, even when the poll
        // is inactive.
        input_->poll(steps[i].active);
        EXPECT_EQ(input_->toggle_pressed(steps[i].allowed), steps[i].toggles) << i;
    }
}

TEST_F(Gamepads, HotPlug) {
    CerrCapture cerr;
    pad(3, "First Pad");
    // Set directly because pad() would name it "Pad". An empty name is still logged, with nothing
    // after the colon.
    fake_->pads[5].name = "";
    fake_->pads[5].failing_opens = 1;
    input_->poll(true);
    // A failed open is neither counted nor logged; the log below has one line per controller, not
    // per attempt.
    EXPECT_EQ(input_->connected_count(), 1u);
    input_->poll(true);  // the one that failed to open is tried again
    EXPECT_EQ(input_->connected_count(), 2u);
    EXPECT_EQ(cerr.lines("[controller]"),
              (std::vector<std::string>{"[controller] connected: First Pad", "[controller] connected: "}));

    // Removal is silent; a controller that comes back is new.
    fake_->pads[3].attached = false;
    // Pressed after the unplugging, so the zero below shows that a detached controller adds
    // nothing.
    pad(3).buttons = bit(0);
    EXPECT_EQ(input_->poll(true).buttons, 0u);
    EXPECT_EQ(*fake_->closed, std::vector<std::int32_t>{3});
    EXPECT_EQ(input_->connected_count(), 1u);
    // Allowed only now that the poll has closed id 3; an earlier erase would make the lookup in
    // close() throw.
    fake_->pads.erase(3);
    pad(7, "First Pad").buttons = bit(0);
    EXPECT_EQ(input_->poll(true).buttons, ctrl::kCross);
    // Two lines from before plus one for id 7: the same name under a new id is announced again,
    // and the removal added none.
    EXPECT_EQ(cerr.lines("[controller]").size(), 3u);
    EXPECT_EQ(fake_->updates, 4);

    // Destruction closes what is open.
    const std::shared_ptr<std::vector<std::int32_t>> closed = fake_->closed;
    // Destroys the fake as well, so the list is read through the shared pointer copied above. It
    // holds 3 from the removal, then 5 and 7 from the destructor.
    input_.reset();
    EXPECT_EQ(*closed, (std::vector<std::int32_t>{3, 5, 7}));
}

}  // namespace
}  // namespace kelvra2::test
