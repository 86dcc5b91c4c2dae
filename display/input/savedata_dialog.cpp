/*
 * Builds the text of a saved-game question, draws it as a panel in software and runs the loop that
 * waits for the answer. DialogPanel's constructor does the whole layout: it renders the glyphs,
 * wraps the text and places the buttons, so render and button_at work from the same rectangles and
 * the height is known before drawing. ask_dialog shows the rendered panel through the DialogHost,
 * handles its input and polls the pad, whose buttons DialogPad turns into answers. A changed
 * highlight means a newly rendered picture.
 */
#include "display/input/savedata_dialog.hpp"

#include <algorithm>
#include <array>

#include "display/controller.hpp"
#include "runtime/error.hpp"

namespace kelvra2::display {
namespace {

constexpr std::uint32_t kFontPixels = 18;
constexpr std::int32_t kPadding = 20;
// Enters the panel height three times: inside the title bar, above the text and below it.
constexpr std::int32_t kTitleGap = 16;
constexpr std::int32_t kLineGap = 4;
constexpr std::int32_t kButtonGap = 12;
constexpr std::uint32_t kButtonHeight = 34;
constexpr std::uint32_t kButtonMinimumWidth = 100;
constexpr std::int32_t kButtonTextPadding = 16;

constexpr std::uint32_t bgra(std::uint32_t red, std::uint32_t green, std::uint32_t blue, std::uint32_t alpha) {
    return blue | green << 8 | red << 16 | alpha << 24;
}

constexpr std::uint32_t kBackground = bgra(0x17, 0x1C, 0x24, 0xF0);
constexpr std::uint32_t kTitleBar = bgra(0x2A, 0x4A, 0x66, 0xFF);
constexpr std::uint32_t kText = bgra(0xEC, 0xEC, 0xEC, 0xFF);
constexpr std::uint32_t kButton = bgra(0x3A, 0x3F, 0x4B, 0xFF);
constexpr std::uint32_t kHighlight = bgra(0x4A, 0x90, 0xC8, 0xFF);
constexpr std::uint32_t kBorder = bgra(0x5A, 0x60, 0x6E, 0xFF);

// The order on the panel from left to right and the order in which the highlight moves; ask_dialog
// starts on the last entry.
constexpr std::array<DialogAnswer, 3> kButtonOrder = {DialogAnswer::yes, DialogAnswer::no, DialogAnswer::cancel};

const char* verb_of(std::uint32_t mode) {
    if (mode == kSavedataModeLoad || mode == kSavedataModeListLoad) return "Load";
    if (mode == kSavedataModeDelete) return "Delete";
    return "Save to";
}

// The note carries its own line break, so an empty one leaves no extra blank line in
// savedata_question.
const char* note_of(std::uint32_t mode) {
    if (mode == kSavedataModeDelete) return "This removes the saved game.\n";
    if (mode == kSavedataModeSave || mode == kSavedataModeListSave)
        return "Existing data in this slot will be replaced.\n";
    return "";
}

std::uint32_t blend(std::uint32_t under, std::uint32_t over, std::uint32_t coverage) {
    // coverage runs 0 to kFullCoverage; the result keeps under's alpha.
    std::uint32_t result = under & 0xFF000000u;
    for (const std::uint32_t shift : {0u, 8u, 16u}) {
        const std::uint32_t a = (under >> shift) & 0xFF;
        const std::uint32_t b = (over >> shift) & 0xFF;
        // At half coverage a channel going from 0x24 (36) to 0xEC (236) becomes 136. A coverage
        // above kFullCoverage would wrap the unsigned subtraction, so draw_text limits it first.
        result |= ((a * (platform::kFullCoverage - coverage) + b * coverage) / platform::kFullCoverage) << shift;
    }
    return result;
}

// Replaces pixels, alpha included, and clips to the picture. Positions are computed in 64 bits so
// that a negative x or y is skipped instead of wrapping to a large unsigned value.
void fill(DialogPicture& picture, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
          std::uint32_t color) {
    for (std::uint32_t row = 0; row < height; ++row) {
        const std::int64_t py = y + static_cast<std::int64_t>(row);
        if (py < 0 || py >= picture.height) continue;
        for (std::uint32_t column = 0; column < width; ++column) {
            const std::int64_t px = x + static_cast<std::int64_t>(column);
            if (px < 0 || px >= picture.width) continue;
            picture.pixels[static_cast<std::size_t>(py) * picture.width + static_cast<std::size_t>(px)] = color;
        }
    }
}

void frame(DialogPicture& picture, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
           std::uint32_t color) {
    fill(picture, x, y, width, 1, color);
    fill(picture, x, y + static_cast<std::int32_t>(height) - 1, width, 1, color);
    fill(picture, x, y, 1, height, color);
    fill(picture, x + static_cast<std::int32_t>(width) - 1, y, 1, height, color);
}

}  // namespace

std::string savedata_question(std::uint32_t mode, std::string_view slot_name) {
    std::string text = verb_of(mode);
    text += " save slot \"";
    text += slot_name.empty() ? std::string_view("Default save") : slot_name;
    text += "\"?\n\n";
    text += note_of(mode);
    text +=
        "Yes selects this slot. No checks the next slot. Cancel returns to the game.\n\n"
        "Controller: bound Cross = Yes, Square = No, Circle = Cancel.";
    return text;
}

std::optional<DialogAnswer> DialogPad::update(std::uint32_t buttons) {
    // While unarmed, nothing answers until one poll has seen no button down, so a button still
    // held from the game cannot choose by accident.
    if (!armed_) {
        armed_ = buttons == 0;
        previous_buttons_ = buttons;
        return std::nullopt;
    }
    const std::uint32_t pressed = buttons & ~previous_buttons_;
    previous_buttons_ = buttons;
    // Cancel is tested first and wins when several buttons go down in the same poll.
    if ((pressed & ctrl::kCircle) != 0) return DialogAnswer::cancel;
    if ((pressed & ctrl::kCross) != 0) return DialogAnswer::yes;
    if ((pressed & ctrl::kSquare) != 0) return DialogAnswer::no;
    return std::nullopt;
}

DialogPanel::DialogPanel(std::string_view title, std::string_view text, const platform::GlyphSource& glyphs)
    : metrics_(glyphs.metrics()), title_(title) {
    // The glyphs are rendered once into this table, which both text_width and draw_text read, so
    // wrapping and drawing agree. Codes below the blank stay empty.
    for (std::uint16_t code = ' '; code < glyphs_.size(); ++code) glyphs_[code] = glyphs.render(code);
    const std::int32_t line_height = metrics_.height + kLineGap;
    const std::int32_t content_width = static_cast<std::int32_t>(kWidth) - 2 * kPadding;
    // Lines end at "\n" and wrap at blanks; a word wider than the panel
    // stands on a line of its own.
    std::size_t start = 0;
    // The comparison includes text.size() so that empty text, or text ending in a line break,
    // still yields a last empty line; the break below ends the loop.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view paragraph = text.substr(start, end - start);
        std::string line;
        std::size_t word_start = 0;
        while (word_start < paragraph.size()) {
            std::size_t word_end = paragraph.find(' ', word_start);
            if (word_end == std::string_view::npos) word_end = paragraph.size();
            const std::string_view word = paragraph.substr(word_start, word_end - word_start);
            // Doubled blanks inside a line survive, since an empty word adds one more blank;
            // blanks at the start of a paragraph vanish because line is still empty.
            std::string candidate = line.empty() ? std::string(word) : line + " " + std::string(word);
            if (!line.empty() && text_width(candidate) > content_width) {
                lines_.push_back(line);
                candidate = std::string(word);
            }
            line = std::move(candidate);
            word_start = word_end + 1;
        }
        // Flushes the rest of the paragraph; an empty paragraph adds an empty line, which keeps
        // the spacing between the parts of the question.
        lines_.push_back(line);
        if (end == text.size()) break;
        start = end + 1;
    }

    const std::int32_t title_height = line_height + kTitleGap;
    // Top of the button row. With a font height of 22, line_height is 26 and title_height 42, so
    // five lines give 42 + 16 + 130 + 16 = 204 and a panel height of 204 + 34 + 20 = 258. render
    // repeats the title and line sums and has to stay in step.
    std::int32_t y = title_height + kTitleGap + static_cast<std::int32_t>(lines_.size()) * line_height + kTitleGap;
    std::int32_t x = static_cast<std::int32_t>(kWidth) - kPadding;
    // Placed from the right edge leftwards, so the order runs backwards; inserting at the front
    // makes buttons_ read Yes, No, Cancel again.
    for (auto answer = kButtonOrder.rbegin(); answer != kButtonOrder.rend(); ++answer) {
        Button button{*answer, *answer == DialogAnswer::yes ? "Yes" : *answer == DialogAnswer::no ? "No" : "Cancel"};
        button.width = std::max<std::uint32_t>(
            kButtonMinimumWidth, static_cast<std::uint32_t>(text_width(button.label) + 2 * kButtonTextPadding));
        button.height = kButtonHeight;
        x -= static_cast<std::int32_t>(button.width);
        button.x = x;
        button.y = y;
        x -= kButtonGap;
        buttons_.insert(buttons_.begin(), button);
    }
    height_ = static_cast<std::uint32_t>(y + static_cast<std::int32_t>(kButtonHeight) + kPadding);
}

const platform::GlyphImage* DialogPanel::glyph(char c) const {
    // The unsigned cast keeps a negative char from becoming a bad index; a code past the table or
    // without a glyph yields null, which text_width and draw_text skip.
    const auto code = static_cast<std::uint8_t>(c);
    return code < glyphs_.size() && glyphs_[code] ? &*glyphs_[code] : nullptr;
}

std::int32_t DialogPanel::text_width(std::string_view text) const {
    std::int32_t width = 0;
    for (const char c : text) {
        if (const platform::GlyphImage* image = glyph(c)) width += image->advance_x;
    }
    return width;
}

void DialogPanel::draw_text(DialogPicture& picture, std::string_view text, std::int32_t x, std::int32_t baseline,
                            std::uint32_t color) const {
    for (const char c : text) {
        const platform::GlyphImage* glyph = this->glyph(c);
        if (glyph == nullptr) continue;
        // x is the pen position: origin_x shifts the bitmap sideways from it, and origin_y is how
        // far its top row lies above the baseline.
        const std::int32_t left = x + glyph->origin_x;
        const std::int32_t top = baseline - glyph->origin_y;
        for (std::uint32_t row = 0; row < glyph->black_box_height; ++row) {
            const std::int64_t py = top + static_cast<std::int64_t>(row);
            if (py < 0 || py >= picture.height) continue;
            for (std::uint32_t column = 0; column < glyph->black_box_width; ++column) {
                const std::int64_t px = left + static_cast<std::int64_t>(column);
                if (px < 0 || px >= picture.width) continue;
                // Rows start pitch() entries apart, which need not equal black_box_width.
                const std::uint32_t coverage = glyph->bitmap[row * glyph->pitch() + column];
                if (coverage == 0) continue;
                std::uint32_t& pixel =
                    picture.pixels[static_cast<std::size_t>(py) * picture.width + static_cast<std::size_t>(px)];
                pixel = blend(pixel, color, std::min<std::uint32_t>(coverage, platform::kFullCoverage));
            }
        }
        x += glyph->advance_x;
    }
}

DialogPicture DialogPanel::render(DialogAnswer highlighted) const {
    DialogPicture picture{kWidth, height_, std::vector<std::uint32_t>(std::size_t{kWidth} * height_, kBackground)};
    const std::int32_t ascent = metrics_.ascent;
    const std::int32_t line_height = metrics_.height + kLineGap;
    const std::int32_t title_height = line_height + kTitleGap;
    fill(picture, 0, 0, kWidth, static_cast<std::uint32_t>(title_height), kTitleBar);
    draw_text(picture, title_, kPadding, kTitleGap / 2 + ascent, kText);
    std::int32_t baseline = title_height + kTitleGap + ascent;
    for (const std::string& line : lines_) {
        draw_text(picture, line, kPadding, baseline, kText);
        baseline += line_height;
    }
    for (const Button& button : buttons_) {
        fill(picture, button.x, button.y, button.width, button.height,
             button.answer == highlighted ? kHighlight : kButton);
        frame(picture, button.x, button.y, button.width, button.height, kBorder);
        const std::int32_t label_x =
            button.x + (static_cast<std::int32_t>(button.width) - text_width(button.label)) / 2;
        // Centres the font's full height: a button 34 high with a font height of 22 leaves 6 above
        // the text, and the ascent leads from there to the baseline.
        const std::int32_t label_baseline =
            button.y + (static_cast<std::int32_t>(button.height) - metrics_.height) / 2 + ascent;
        draw_text(picture, button.label, label_x, label_baseline, kText);
    }
    // Drawn last, since the title bar covers the panel's top edge and parts of its sides.
    frame(picture, 0, 0, kWidth, height_, kBorder);
    return picture;
}

std::optional<DialogAnswer> DialogPanel::button_at(std::int32_t x, std::int32_t y) const {
    for (const Button& button : buttons_) {
        // The right and bottom edges are exclusive, so a button at x 360 of width 100 covers 360
        // to 459; a point in the gap between two gives no answer.
        if (x >= button.x && x < button.x + static_cast<std::int32_t>(button.width) && y >= button.y &&
            y < button.y + static_cast<std::int32_t>(button.height)) {
            return button.answer;
        }
    }
    return std::nullopt;
}

DialogAnswer ask_dialog(DialogHost& host, const DialogPanel& panel) {
    DialogPad pad(host.poll_pad().value_or(0));
    std::size_t highlighted = kButtonOrder.size() - 1;  // Cancel, as with the enter key by default
    host.show(panel.render(kButtonOrder[highlighted]));
    std::uint64_t next_poll = host.now_ns() + kDialogPollPeriodNs;
    for (;;) {
        for (const DialogHost::Input& input : host.pump(panel)) {
            switch (input.kind) {
                case DialogHost::Input::Kind::answer: return input.answer;
                case DialogHost::Input::Kind::closed: return DialogAnswer::cancel;
                case DialogHost::Input::Kind::activate: return kButtonOrder[highlighted];
                case DialogHost::Input::Kind::next:
                    highlighted = (highlighted + 1) % kButtonOrder.size();
                    host.show(panel.render(kButtonOrder[highlighted]));
                    break;
                case DialogHost::Input::Kind::previous:
                    // Adding the size first avoids going below zero in unsigned arithmetic: from
                    // 0, (0 + 3 - 1) % 3 is 2.
                    highlighted = (highlighted + kButtonOrder.size() - 1) % kButtonOrder.size();
                    host.show(panel.render(kButtonOrder[highlighted]));
                    break;
            }
        }
        host.redraw();
        host.sleep_until(next_poll);
        // A loop that fell behind (a slow redraw) polls again at once
        // rather than in a burst.
        next_poll = std::max(next_poll + kDialogPollPeriodNs, host.now_ns());
        // Without a pad reading the update is skipped, so DialogPad keeps its previous buttons. A
        // pad answer ignores the highlight.
        if (const std::optional<std::uint32_t> buttons = host.poll_pad()) {
            if (const std::optional<DialogAnswer> answer = pad.update(*buttons)) return *answer;
        }
    }
}

std::unique_ptr<platform::GlyphSource> open_dialog_font() {
    std::string failure;
    std::unique_ptr<platform::GlyphSource> glyphs =
        platform::GlyphSource::open(platform::default_sans_font_paths(), kFontPixels, &failure);
    if (!glyphs) throw quennivar::Error("Cannot open the dialog font: " + failure);
    return glyphs;
}

}  // namespace kelvra2::display
