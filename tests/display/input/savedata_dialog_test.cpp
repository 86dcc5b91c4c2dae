// The savedata question: its words for every mode, the gamepad's answers,
// the panel's layout and picture, and the dialog's loop answered by keys, a
// click, a closed window and a gamepad.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "display/controller.hpp"
#include "display/input/savedata_dialog.hpp"

namespace kelvra2::test {
namespace {

using display::DialogAnswer;
using display::DialogHost;
using display::DialogPad;
using display::DialogPanel;
using Kind = display::DialogHost::Input::Kind;

// Follows the savedata question from its wording to the user's answer. savedata_question builds
// the text, DialogPanel wraps it, places three buttons and renders a picture with one of them
// highlighted, and ask_dialog runs the loop over a DialogHost until an answer comes from window
// inputs or from the pad. DialogPad turns successive masks of held buttons into answers. The panel
// tests share one font, opened once for the suite, and the loop test replaces window, pad and
// clock with a script. The text below ends every question.
const std::string kInstructions =
    "Yes selects this slot. No checks the next slot. Cancel returns to the game.\n\n"
    "Controller: bound Cross = Yes, Square = No, Circle = Cancel.";

TEST(SavedataQuestion, WordsForEveryMode) {
    struct Case {
        std::uint32_t mode;
        const char* name;
        std::string text;
    };
    // Modes 2 and 4 ask to load, 3, 5 and 0 to save, and 6 to delete; an empty name is shown as
    // "Default save". Mode 0 saves without the warning about replacing data. A warning ends in one
    // newline where the plain questions end in two, so the instructions follow it without a blank
    // line.
    const Case cases[] = {
        {2, "SLOT0", "Load save slot \"SLOT0\"?\n\n"},
        {4, "", "Load save slot \"Default save\"?\n\n"},
        {3, "", "Save to save slot \"Default save\"?\n\nExisting data in this slot will be replaced.\n"},
        {5, "B", "Save to save slot \"B\"?\n\nExisting data in this slot will be replaced.\n"},
        {6, "OLD", "Delete save slot \"OLD\"?\n\nThis removes the saved game.\n"},
        {0, "AUTO", "Save to save slot \"AUTO\"?\n\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(display::savedata_question(c.mode, c.name), c.text + kInstructions) << c.mode;
}

TEST(DialogPad, AnswersFreshPressesOnly) {
    // The constructor takes the buttons already held, so a press made before the dialog opened
    // cannot answer it. Each update then compares the full mask with the previous one.
    DialogPad held(ctrl::kCross);  // Cross was held when the dialog opened
    EXPECT_EQ(held.update(ctrl::kCross), std::nullopt);
    EXPECT_EQ(held.update(0), std::nullopt);  // released: armed now
    EXPECT_EQ(held.update(ctrl::kCross), DialogAnswer::yes);

    DialogPad pad(0);
    EXPECT_EQ(pad.update(ctrl::kStart | ctrl::kUp), std::nullopt);  // not an answer
    // Start and Up stay held; only the newly pressed Square counts.
    EXPECT_EQ(pad.update(ctrl::kStart | ctrl::kUp | ctrl::kSquare), DialogAnswer::no);
    EXPECT_EQ(pad.update(ctrl::kSquare), std::nullopt);                                         // still the same press
    // Square is still held from before, so the fresh presses are Cross and Circle, and Circle
    // wins.
    EXPECT_EQ(pad.update(ctrl::kSquare | ctrl::kCross | ctrl::kCircle), DialogAnswer::cancel);  // Circle first
    EXPECT_EQ(pad.update(0), std::nullopt);
    // Both are fresh here, and Cross comes before Square.
    EXPECT_EQ(pad.update(ctrl::kCross | ctrl::kSquare), DialogAnswer::yes);  // then Cross
}

class DialogPanelTest : public ::testing::Test {
protected:
    // Static, because gtest calls it once before the first test of the suite, when no fixture
    // object exists yet.
    static void SetUpTestSuite() { glyphs_ = display::open_dialog_font(); }
    static void TearDownTestSuite() { glyphs_.reset(); }
    static inline std::unique_ptr<platform::GlyphSource> glyphs_;
};

std::int32_t width_of(const platform::GlyphSource& glyphs, const std::string& text) {
    std::int32_t width = 0;
    // Adds up advances byte by byte, which suits the ASCII texts used here. The cast keeps a byte
    // above 127 from turning negative where char is signed.
    for (const char c : text) width += glyphs.render(static_cast<std::uint8_t>(c))->advance_x;
    return width;
}

TEST_F(DialogPanelTest, WrapsTheTextAndPlacesTheButtons) {
    const DialogPanel panel(display::kSavedataDialogTitle, display::savedata_question(3, ""), *glyphs_);
    // Newlines in the text are kept: a double one leaves an empty line, while the single one after
    // "replaced." only starts the next line.
    EXPECT_EQ(panel.lines(), (std::vector<std::string>{
                                 "Save to save slot \"Default save\"?",
                                 "",
                                 "Existing data in this slot will be replaced.",
                                 "Yes selects this slot. No checks the next slot. Cancel returns to the game.",
                                 "",
                                 "Controller: bound Cross = Yes, Square = No, Circle = Cancel.",
                             }));
    // Longer text wraps at blanks within the 600 pixels between the
    // paddings; a word longer than that stands alone.
    std::string long_text;
    for (int i = 0; i < 40; ++i) long_text += "slot" + std::to_string(i) + " ";
    long_text += std::string(90, 'W');
    const DialogPanel wrapped("T", long_text, *glyphs_);
    // Stops the test here if there was no wrapping, so the loop and back() below have lines to
    // work on.
    ASSERT_GT(wrapped.lines().size(), 3u);
    std::string joined;
    // Leaves out the last line, the 90 letters W, which is not split and so is not held to the 600
    // pixels.
    for (std::size_t i = 0; i + 1 < wrapped.lines().size(); ++i) {
        EXPECT_LE(width_of(*glyphs_, wrapped.lines()[i]), 600) << wrapped.lines()[i];
        joined += wrapped.lines()[i] + " ";
    }
    EXPECT_EQ(wrapped.lines().back(), std::string(90, 'W'));
    // Putting one blank back at each break restores the input, so wrapping loses no word and drops
    // just the blank it breaks at.
    EXPECT_EQ(joined + wrapped.lines().back(), long_text);

    const auto& buttons = panel.buttons();
    ASSERT_EQ(buttons.size(), 3u);
    EXPECT_EQ(buttons[0].label, "Yes");
    EXPECT_EQ(buttons[1].label, "No");
    EXPECT_EQ(buttons[2].label, "Cancel");
    EXPECT_LT(buttons[0].x, buttons[1].x);
    EXPECT_LT(buttons[1].x, buttons[2].x);
    // The panel is 20 + 600 + 20 = 640 wide, and 640 - 20 = 620.
    EXPECT_EQ(buttons[2].x + static_cast<std::int32_t>(buttons[2].width), 620);  // right edge, padding 20
    for (const auto& button : buttons) {
        // A button covers x up to x + width - 1, and likewise in y, so both corners hit. The pixel
        // to its left hits nothing, which also means neighbouring buttons do not touch.
        EXPECT_EQ(panel.button_at(button.x, button.y), button.answer);
        EXPECT_EQ(panel.button_at(button.x + static_cast<std::int32_t>(button.width) - 1,
                                  button.y + static_cast<std::int32_t>(button.height) - 1),
                  button.answer);
        EXPECT_EQ(panel.button_at(button.x - 1, button.y), std::nullopt);
    }
    EXPECT_EQ(panel.button_at(10, 10), std::nullopt);
    EXPECT_GT(panel.height(), static_cast<std::uint32_t>(buttons[0].y) + buttons[0].height);
}

TEST_F(DialogPanelTest, PictureHighlightsOneButton) {
    const DialogPanel panel(display::kSavedataDialogTitle, display::savedata_question(2, "A"), *glyphs_);
    const display::DialogPicture picture = panel.render(DialogAnswer::no);
    ASSERT_EQ(picture.width, DialogPanel::kWidth);
    ASSERT_EQ(picture.height, panel.height());
    // Samples a point 3 pixels in from the button's top left corner, not its middle. Pixels are
    // stored row by row, hence row * width + column.
    const auto centre = [&](const DialogPanel::Button& button) {
        return picture.pixels[(button.y + 3) * picture.width + button.x + 3];
    };
    const std::uint32_t yes = centre(panel.buttons()[0]);
    const std::uint32_t no = centre(panel.buttons()[1]);
    EXPECT_NE(yes, no);
    // Together with the check above: only the button passed to render differs, and the other two
    // look alike.
    EXPECT_EQ(yes, centre(panel.buttons()[2]));
    EXPECT_EQ(no >> 24, 0xFFu);
    // Text was drawn: the first line's row holds lighter pixels than the
    // background.
    const std::uint32_t background = picture.pixels[picture.width * (picture.height - 5) + 5];
    // Searches columns 20 to 299 of rows 50 to 79 for a pixel that differs from the background.
    // Both loops have to stop at the first hit, since a later background pixel would set ink back
    // to false.
    bool ink = false;
    for (std::uint32_t x = 20; x < 300 && !ink; ++x) {
        for (std::uint32_t y = 50; y < 80 && !ink; ++y) ink = picture.pixels[y * picture.width + x] != background;
    }
    EXPECT_TRUE(ink);
}

// A window for the dialog's loop: inputs and pad readings handed out in
// order, one batch per pump and one reading per poll; time moves only by
// the loop's sleeps.
class ScriptedHost final : public DialogHost {
public:
    std::vector<Input> pump(const DialogPanel&) override {
        ++pumps;
        if (inputs.empty()) return {};
        // Moved out first, because pop_front destroys the element.
        std::vector<Input> batch = std::move(inputs.front());
        inputs.pop_front();
        return batch;
    }
    // Once the script runs out, the pad reads 0, nothing held. That differs from a scripted
    // nullopt, which is a poll without a reading.
    std::optional<std::uint32_t> poll_pad() override {
        if (pad.empty()) return 0u;
        const std::optional<std::uint32_t> reading = pad.front();
        pad.pop_front();
        return reading;
    }
    void show(const display::DialogPicture&) override { ++shows; }
    void redraw() override { ++redraws; }
    std::uint64_t now_ns() override { return now; }
    void sleep_until(std::uint64_t target) override {
        sleeps.push_back(target);
        // The clock does not run backwards: a target already passed leaves it where it is.
        now = std::max(now, target);
    }

    std::deque<std::vector<Input>> inputs;
    std::deque<std::optional<std::uint32_t>> pad;
    int pumps = 0;
    int shows = 0;
    int redraws = 0;
    std::uint64_t now = 1000;
    std::vector<std::uint64_t> sleeps;
};

TEST_F(DialogPanelTest, LoopAnswers) {
    const DialogPanel panel(display::kSavedataDialogTitle, display::savedata_question(3, "S"), *glyphs_);
    struct Case {
        const char* name;
        std::deque<std::vector<DialogHost::Input>> inputs;
        std::deque<std::optional<std::uint32_t>> pad;
        DialogAnswer answer;
    };
    // The highlight starts on Cancel, the last of Yes, No, Cancel, so next wraps to Yes and
    // previous goes to No. Inputs of one batch are handled in order, as next followed by activate
    // in a single pump shows. In the pad case the missing reading between release and press does
    // not spoil the fresh press.
    const std::vector<Case> cases = {
        {"Y key", {{}, {{Kind::answer, DialogAnswer::yes}}}, {}, DialogAnswer::yes},
        {"Enter takes Cancel, the highlighted button", {{{Kind::activate}}}, {}, DialogAnswer::cancel},
        {"right from Cancel wraps to Yes", {{{Kind::next}, {Kind::activate}}}, {}, DialogAnswer::yes},
        {"left from Cancel is No", {{{Kind::previous}}, {{Kind::activate}}}, {}, DialogAnswer::no},
        {"window closed", {{}, {}, {{Kind::closed}}}, {}, DialogAnswer::cancel},
        // The pad: Square held at the start, released, pressed again.
        {"pad", {}, {ctrl::kSquare, ctrl::kSquare, 0, std::nullopt, ctrl::kSquare}, DialogAnswer::no},
    };
    for (const Case& c : cases) {
        // A new host for each case, since the loop consumes the queues and moves the clock.
        ScriptedHost host;
        host.inputs = c.inputs;
        host.pad = c.pad;
        EXPECT_EQ(display::ask_dialog(host, panel), c.answer) << c.name;
        // The panel is shown at least once even if the first batch already holds the answer.
        EXPECT_GE(host.shows, 1) << c.name;
    }

    // The pad is read every 16 ms while nothing else happens.
    ScriptedHost host;
    host.pad = {0, 0, 0, 0, ctrl::kCircle};
    EXPECT_EQ(display::ask_dialog(host, panel), DialogAnswer::cancel);
    // Five readings with one sleep between each two make four; the fifth, Circle, answers without
    // another sleep. ASSERT, because the lines below index up to 3.
    ASSERT_EQ(host.sleeps.size(), 4u);
    // The clock starts at 1000 and moves only by sleeping, so the targets can be compared exactly.
    EXPECT_EQ(host.sleeps[0], 1000 + display::kDialogPollPeriodNs);
    EXPECT_EQ(host.sleeps[3] - host.sleeps[2], display::kDialogPollPeriodNs);
    EXPECT_EQ(host.redraws, 4);
}

}  // namespace
}  // namespace kelvra2::test
