#pragma once
// The savedata question: which save slot to load, save to or delete, asked
// in the game's window as a modal dialog over the last frame. One question
// per slot name, in order: Yes takes the slot, No asks about the next one,
// Cancel gives up. The player answers with the keyboard (Y, N, Escape;
// Enter or Space takes the highlighted button, which starts on Cancel; the
// arrows and Tab move the highlight), a mouse click on a button, or a
// gamepad (Cross = Yes, Square = No, Circle = Cancel, as bound in the
// settings); buttons already held when the dialog opens count only once
// released and pressed again.
//
// While the dialog waits, its loop pumps the window's events, polls the
// gamepads every 16 ms and redraws the last frame with the dialog; the guest
// does not run.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/glyphs/glyph_source.hpp"

namespace kelvra2::display {

enum class DialogAnswer : std::uint8_t { yes, no, cancel };

// The dialog's picture: 32-bit pixels with blue in the low byte, then green,
// red and alpha, rows from the top.
struct DialogPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> pixels;
};

inline constexpr const char* kSavedataDialogTitle = "The Kelvra 2 - Save data";
inline constexpr std::uint64_t kDialogPollPeriodNs = 16000000;

// Savedata modes of the utility that the question words differently.
inline constexpr std::uint32_t kSavedataModeLoad = 2;
inline constexpr std::uint32_t kSavedataModeSave = 3;
inline constexpr std::uint32_t kSavedataModeListLoad = 4;
inline constexpr std::uint32_t kSavedataModeListSave = 5;
inline constexpr std::uint32_t kSavedataModeDelete = 6;

// The question about one slot in one mode (an empty name is the default
// save).
std::string savedata_question(std::uint32_t mode, std::string_view slot_name);

// A gamepad's answer: the first press of Circle, Cross or Square (in that
// order of precedence) after every button held at the start was released.
class DialogPad {
public:
    // The buttons held when the dialog opened.
    explicit DialogPad(std::uint32_t held_buttons) : armed_(held_buttons == 0), previous_buttons_(held_buttons) {}
    std::optional<DialogAnswer> update(std::uint32_t buttons);

private:
    bool armed_;
    std::uint32_t previous_buttons_;
};

// The dialog's picture and where its buttons are, in its own pixels.
class DialogPanel {
public:
    static constexpr std::uint32_t kWidth = 640;

    struct Button {
        DialogAnswer answer;
        std::string label;
        std::int32_t x = 0;
        std::int32_t y = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };

    // Lays out the title, the text (wrapped at blanks, "\n" ends a line)
    // and the Yes, No and Cancel buttons, with the glyphs of the printable
    // ASCII characters (the source need not outlive the panel).
    DialogPanel(std::string_view title, std::string_view text, const platform::GlyphSource& glyphs);

    DialogPicture render(DialogAnswer highlighted) const;
    std::optional<DialogAnswer> button_at(std::int32_t x, std::int32_t y) const;
    const std::vector<std::string>& lines() const { return lines_; }
    const std::vector<Button>& buttons() const { return buttons_; }
    std::uint32_t height() const { return height_; }

private:
    void draw_text(DialogPicture& picture, std::string_view text, std::int32_t x, std::int32_t baseline,
                   std::uint32_t color) const;
    std::int32_t text_width(std::string_view text) const;

    // The glyph of one character (text is ASCII; others draw nothing).
    const platform::GlyphImage* glyph(char c) const;

    platform::TextMetrics metrics_;
    std::array<std::optional<platform::GlyphImage>, 128> glyphs_;
    std::string title_;
    std::vector<std::string> lines_;
    std::vector<Button> buttons_;
    std::uint32_t height_ = 0;
};

// What the dialog's loop needs of the window.
class DialogHost {
public:
    // One keyboard, mouse or window input of the dialog.
    struct Input {
        enum class Kind : std::uint8_t { answer, activate, next, previous, closed } kind;
        DialogAnswer answer = DialogAnswer::cancel;
    };

    virtual ~DialogHost() = default;
    // The window's pending events as dialog inputs; clicks are mapped
    // through the panel's placement.
    virtual std::vector<Input> pump(const DialogPanel& panel) = 0;
    // The gamepads' buttons, or nothing while the window is not in the
    // foreground (or has no gamepads); a chord pressed now must not open
    // the overlay later.
    virtual std::optional<std::uint32_t> poll_pad() = 0;
    // The dialog's picture from now on (drawn over the last frame).
    virtual void show(const DialogPicture& picture) = 0;
    // Draws the last frame with the dialog again.
    virtual void redraw() = 0;
    virtual std::uint64_t now_ns() = 0;
    virtual void sleep_until(std::uint64_t target_ns) = 0;
};

// Asks one question until it is answered; a closed window answers Cancel.
DialogAnswer ask_dialog(DialogHost& host, const DialogPanel& panel);

// The glyphs of the dialog's text: the sans-serif face at 18 pixels.
// Throws quennivar::Error "Cannot open the dialog font: " and the reason.
std::unique_ptr<platform::GlyphSource> open_dialog_font();

}  // namespace kelvra2::display
