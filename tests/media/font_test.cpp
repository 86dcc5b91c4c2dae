// "sceLibFont" over the host font: libraries made with the game's allocator
// (run as a nested guest call), fonts per library up to their limit, the
// records the game reads, and glyph images in every pixel format, clipped at
// the buffer's edges.

#include "media/font.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/thread_identity.hpp"
#include "tests/kernel/support/kernel_harness.hpp"
#include "tests/services/support/import_caller.hpp"

namespace kelvra2::font {
namespace {

using test::Guest;
using test::ImportCaller;
using test::KernelHarness;
using testing::HasSubstr;

constexpr const char* kLibrary = "sceLibFont";

namespace nid {
// These numbers pick the function inside kLibrary: call() hands both to the import caller, so a
// test names a function only by its constant here.
constexpr std::uint32_t kNewLibrary = 0x67F17ED7;
constexpr std::uint32_t kDoneLibrary = 0x574B6FBC;
constexpr std::uint32_t kNumberOfFonts = 0x27F6E642;
constexpr std::uint32_t kFontList = 0xBC75D85B;
constexpr std::uint32_t kOpenFont = 0xA834319D;
constexpr std::uint32_t kCloseFont = 0x3AEA8CB6;
constexpr std::uint32_t kFontInfo = 0x0DA7535E;
constexpr std::uint32_t kCharInfo = 0xDCC80C2F;
constexpr std::uint32_t kGlyphImage = 0x980F4895;
}  // namespace nid

// Written as the first word of every record that parameters() builds, and expected back as the
// first argument of both the allocator and the free callback.
constexpr std::uint32_t kUserData = 0x5EED;
// An address the guest memory does not back. It stands in for a bad record, a bad error word and a
// bad block from the allocator.
constexpr std::uint32_t kUnaddressable = 0x00001000;

// The game's side of a library: its allocator and free callbacks as guest
// functions that log their calls, and the parameter record and error word.
class FontTest : public ::testing::Test {
protected:
    // Both callbacks capture the fixture itself, so they look at next_block_ and the logs when the
    // guest calls them. A test can therefore change next_block_ after construction and still steer
    // the allocator.
    FontTest() : font_(h_.kernel()) {
        font_.install(h_.runtime());
        allocator_ = h_.function({[this](Guest& g) {
            allocations_.push_back({g.arg(0), g.arg(1)});
            // Adding 16 undoes the frame that the guest function has already pushed, which gives
            // the stack pointer at entry. The first test compares it with the boot stack less 256
            // bytes.
            allocator_sp_ = g.sp() + 16;  // before the prologue's frame
            // A fixed next_block_ makes the allocator return the same address on each call, which
            // is how a test gets one address handed out twice.
            g.ret(next_block_ != 0 ? next_block_ : h_.scratch(g.arg(1)));
        }});
        free_ = h_.function({[this](Guest& g) {
            frees_.push_back({g.arg(0), g.arg(1)});
            g.ret(0);
        }});
        // All ones is no result that the tests expect, so a 0 found here later proves that the
        // library wrote its success code.
        error_ = h_.word(0xFFFFFFFF);
        h_.boot(h_.function({[](Guest& g) { g.ret(0); }}));
    }

    // Lays out the record with the user data at 0, the font limit at 4, the allocator at 12 and
    // the free callback at 16. The word at 8 is not written. Each call takes a new record, so
    // earlier ones stay as they were.
    std::uint32_t parameters(std::uint32_t fonts, std::uint32_t allocator, std::uint32_t free) {
        const std::uint32_t record = h_.scratch(kLibraryParametersSize);
        h_.memory().write32_checked(record, kUserData);
        h_.memory().write32_checked(record + 4, fonts);
        h_.memory().write32_checked(record + 12, allocator);
        h_.memory().write32_checked(record + 16, free);
        return record;
    }

    // Returns the handle, or 0 on failure, without checking it. A test that cares reads
    // error_word() afterwards.
    std::uint32_t new_library(std::uint32_t fonts = 4) {
        return call(nid::kNewLibrary, {parameters(fonts, allocator_, free_), error_});
    }

    // Asks for font index 0, the only index the tests find valid, and has the outcome written to
    // the shared error word.
    std::uint32_t open_font(std::uint32_t library) { return call(nid::kOpenFont, {library, 0, 0, error_}); }

    // Only v0 is passed on. Functions that report through the error word need error_word() as
    // well, and it holds the result of the latest call that wrote it.
    std::uint32_t call(std::uint32_t n, const std::vector<std::uint32_t>& args) { return calls_(kLibrary, n, args).v0; }
    std::uint32_t error_word() { return h_.read_word(error_); }

    // One logged callback with its two arguments: the user data, then a size for the allocator or
    // a block address for the free callback. The defaulted comparison lets whole logs be checked
    // in one expectation.
    struct CallbackCall {
        std::uint32_t a0;
        std::uint32_t a1;
        bool operator==(const CallbackCall&) const = default;
    };

    // Must stay the first member: font_ and calls_ are built from it, and members are constructed
    // in declaration order and destroyed in reverse.
    KernelHarness h_;
    NativeFont font_;
    ImportCaller calls_{h_};
    std::uint32_t allocator_ = 0;
    std::uint32_t free_ = 0;
    std::uint32_t error_ = 0;
    std::uint32_t next_block_ = 0;  // 0: a fresh scratch block
    std::uint32_t allocator_sp_ = 0;
    std::vector<CallbackCall> allocations_;
    std::vector<CallbackCall> frees_;
};

// ---- Libraries ----

TEST_F(FontTest, ANewLibraryComesFromTheGamesAllocator) {
    // The value only has to be recognisable. It is read again after the call to show that the
    // nested run did not leave its own registers behind.
    h_.ctx().gpr[16] = 0x51515151;  // s0, which a callback may use freely
    const std::uint32_t record = parameters(4, allocator_, free_);
    const std::uint32_t library = call(nid::kNewLibrary, {record, error_});
    ASSERT_NE(library, 0u);
    EXPECT_EQ(error_word(), 0u);
    // Comparing the whole log checks the count too: one allocation, of exactly the library block
    // size.
    EXPECT_EQ(allocations_, (std::vector<CallbackCall>{{kUserData, kLibraryBlockSize}}));
    // The callback ran 256 bytes below the caller's stack, on a copy of the
    // caller's context: the caller's registers are as they were.
    EXPECT_EQ(allocator_sp_, (test::kBootStack - 256) & ~15u);
    // The context is read after the import has returned, so a stack pointer, argument or return
    // address left over from the nested run would show up here.
    const quennivar::AllegrexContext& ctx = h_.ctx();
    EXPECT_EQ(ctx.gpr[quennivar::kRegSp], test::kBootStack);
    EXPECT_EQ(ctx.gpr[quennivar::kRegA0], record);
    EXPECT_EQ(ctx.gpr[quennivar::kRegA1], error_);
    EXPECT_EQ(ctx.gpr[16], 0x51515151u);
    EXPECT_NE(ctx.gpr[quennivar::kRegRa], kCallbackReturnAddress);

    ASSERT_TRUE(font_.libraries.contains(library));
    // The limit comes from the second word of the parameter record, here 4, which is below the cap
    // that another test reaches with 12.
    EXPECT_EQ(font_.libraries.at(library).font_limit, 4u);
    for (std::uint32_t i = 0; i < kLibraryBlockSize; i += 4) EXPECT_EQ(h_.read_word(library + i), 0u);
}

TEST_F(FontTest, NewLibraryRefusesWhatItCannotUse) {
    // Captured by reference, so one guest function serves every row of the table: the loop sets
    // the value before each call.
    std::uint32_t returned = 0;
    const std::uint32_t fixed = h_.function({[&](Guest& g) {
        allocations_.push_back({g.arg(0), g.arg(1)});
        g.ret(returned);
    }});
    // The allocations field tells when the refusal happens: 0 means that the record was rejected
    // before the callback ran, 1 that the callback's answer was rejected.
    struct Case {
        const char* name;
        std::uint32_t allocator;
        std::uint32_t free;
        std::uint32_t returned;
        std::uint32_t expected_error;
        std::size_t allocations;
    };
    // In the last row the block starts at 0x09FFFF80, 128 bytes before 0x0A000000. Its first bytes
    // are valid memory but its end is not, so checking the start address alone would let it
    // through.
    const Case cases[] = {
        {"no allocator", 0, free_, 0, font_errors::kInvalidArgument, 0},
        {"no free callback", fixed, 0, 0, font_errors::kInvalidArgument, 0},
        {"allocator returns 0", fixed, free_, 0, font_errors::kAllocationFailed, 1},
        {"allocator returns no memory", fixed, free_, kUnaddressable, font_errors::kAllocationFailed, 1},
        {"allocator returns a block that leaves memory", fixed, free_, 0x09FFFF80, font_errors::kAllocationFailed, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row, since the count below is for one call and not for the table so
        // far.
        allocations_.clear();
        returned = c.returned;
        EXPECT_EQ(call(nid::kNewLibrary, {parameters(4, c.allocator, c.free), error_}), 0u);
        EXPECT_EQ(error_word(), c.expected_error);
        EXPECT_EQ(allocations_.size(), c.allocations);
    }
    // None of the failed attempts may leave an entry, not even those whose allocator had already
    // run.
    EXPECT_TRUE(font_.libraries.empty());

    // Records it cannot read or write get no answer at all.
    allocations_.clear();
    // A marker that neither success nor an error code would write. It shows that the error word
    // stays untouched even in the first call, where it is writable and only the parameter record
    // is bad.
    h_.memory().write32_checked(error_, 0x77);
    EXPECT_EQ(call(nid::kNewLibrary, {kUnaddressable, error_}), 0u);
    EXPECT_EQ(call(nid::kNewLibrary, {parameters(4, allocator_, free_), kUnaddressable}), 0u);
    EXPECT_EQ(error_word(), 0x77u);
    // Both pointers are checked before any guest code runs, so a bad error word does not cost the
    // game an allocation.
    EXPECT_TRUE(allocations_.empty());
}

TEST_F(FontTest, AnAddressHandedOutTwiceKeepsItsFirstLibrary) {
    // From here on the allocator returns this block each time, so the second library gets the
    // address that is already the first one's handle.
    next_block_ = h_.scratch(kLibraryBlockSize);
    const std::uint32_t first = new_library(2);
    // A different limit is asked for, so that the check below can tell the two apart: 2 means the
    // first entry was kept, 7 that it was replaced.
    const std::uint32_t second = new_library(7);
    EXPECT_EQ(first, next_block_);
    EXPECT_EQ(second, first);
    // The repeated address counts as success, and the caller gets the existing handle back.
    EXPECT_EQ(error_word(), 0u);
    ASSERT_EQ(font_.libraries.size(), 1u);
    EXPECT_EQ(font_.libraries.at(first).font_limit, 2u);
}

TEST_F(FontTest, ALibraryOpensUpToItsLimitOfFonts) {
    const std::uint32_t library = new_library(12);  // counts as 9
    std::vector<std::uint32_t> handles;
    for (int i = 0; i < 9; ++i) {
        // Read before each open, because opening takes this id and moves the counter on. The
        // handle must equal the value as it was before the call.
        const auto expected = static_cast<std::uint32_t>(h_.kernel().next_uid);
        handles.push_back(open_font(library));
        EXPECT_EQ(handles.back(), expected) << "handles are kernel ids";
        EXPECT_EQ(error_word(), 0u);
    }
    // The tenth open. The record asked for 12, so a failure here shows that the cap of 9 applies
    // and not the requested number.
    EXPECT_EQ(open_font(library), 0u);
    EXPECT_EQ(error_word(), font_errors::kTooManyFonts);
    // Closing frees one of the nine places but does not bring the id back: the same handle is
    // unknown the second time.
    EXPECT_EQ(call(nid::kCloseFont, {handles[4]}), 0u);
    EXPECT_EQ(call(nid::kCloseFont, {handles[4]}), font_errors::kUnknownHandle);
    // Other kernel objects take ids in between.
    const std::int32_t thread = h_.kernel().create_thread("between", 0x08810000, 30, 0x1000, 0, 0);
    // Uses the place freed by the close. The thread took the next id first, so the new handle is
    // one above the thread's and not the closed handle again.
    const std::uint32_t reopened = open_font(library);
    EXPECT_EQ(reopened, static_cast<std::uint32_t>(thread) + 1);
    // The library holds nine fonts again, so the limit is on the fonts open now and not on the
    // opens made so far.
    EXPECT_EQ(open_font(library), 0u);
    EXPECT_EQ(error_word(), font_errors::kTooManyFonts);
}

TEST_F(FontTest, OpeningAFontChecksLibraryIndexAndErrorWord) {
    const std::uint32_t library = new_library();
    // There is one font, at index 0, so index 1 is the first that is out of range.
    EXPECT_EQ(call(nid::kOpenFont, {library, 1, 0, error_}), 0u);
    EXPECT_EQ(error_word(), font_errors::kInvalidArgument);
    // The address lies four bytes into a live library's block. Handles match only exactly, so it
    // is unknown although the memory belongs to the library.
    EXPECT_EQ(call(nid::kOpenFont, {library + 4, 0, 0, error_}), 0u);
    EXPECT_EQ(error_word(), font_errors::kUnknownHandle);
    // An unwritable error word has to be noticed before an id is taken. Otherwise the open would
    // use up a kernel id for a font whose result the game cannot read.
    const std::int32_t uid = h_.kernel().next_uid;
    EXPECT_EQ(call(nid::kOpenFont, {library, 0, 0, kUnaddressable}), 0u);
    EXPECT_EQ(h_.kernel().next_uid, uid);
}

TEST_F(FontTest, NumberOfFontsAndTheFontList) {
    const std::uint32_t library = new_library();
    EXPECT_EQ(call(nid::kNumberOfFonts, {library, error_}), 1u);
    EXPECT_EQ(error_word(), 0u);
    EXPECT_EQ(call(nid::kNumberOfFonts, {library + 4, error_}), 0u);
    EXPECT_EQ(error_word(), font_errors::kUnknownHandle);
    // The library is valid, but without an error word the answer is 0 instead of 1.
    EXPECT_EQ(call(nid::kNumberOfFonts, {library, 0}), 0u);

    const std::uint32_t styles = h_.scratch(kFontStyleSize);
    // Unlike the number of fonts, the font list returns its error code directly in v0, so no error
    // word is involved.
    EXPECT_EQ(call(nid::kFontList, {library + 4, styles, 1}), font_errors::kUnknownHandle);
    EXPECT_EQ(call(nid::kFontList, {library, styles, 0}), font_errors::kInvalidArgument);
    // From 0x09FFFFA0 there are 96 bytes left before 0x0A000000, too few for one style record.
    // Only the start of the record would be in memory.
    EXPECT_EQ(call(nid::kFontList, {library, 0x09FFFFA0, 1}), font_errors::kInvalidArgument);
    // Room for five records is offered but one font exists, so the return value is the number of
    // records written and not the room given.
    EXPECT_EQ(call(nid::kFontList, {library, styles, 5}), 1u);
    EXPECT_EQ(h_.read_word(styles), 0x41220000u);
    EXPECT_EQ(h_.memory().read_string(styles + 32, 64), "Arial (native substitute)");
}

TEST_F(FontTest, DoneLibraryGivesTheBlockBackAndClosesItsFonts) {
    const std::uint32_t library = new_library();
    // A second library, with a font of its own, shows that closing the first one touches only what
    // belongs to it.
    const std::uint32_t other = new_library();
    const std::uint32_t font = open_font(library);
    const std::uint32_t kept = open_font(other);
    EXPECT_EQ(call(nid::kDoneLibrary, {library}), 0u);
    // The free callback gets the user data from the library's own parameter record and the block,
    // whose address is the handle.
    EXPECT_EQ(frees_, (std::vector<CallbackCall>{{kUserData, library}}));
    EXPECT_FALSE(font_.libraries.contains(library));
    const std::uint32_t info = h_.scratch(kFontInfoSize);
    // The font was never closed by itself. Its handle goes unknown because its library is gone,
    // while the font of the other library still answers.
    EXPECT_EQ(call(nid::kFontInfo, {font, info}), font_errors::kUnknownHandle);
    EXPECT_EQ(call(nid::kFontInfo, {kept, info}), 0u);
    EXPECT_EQ(call(nid::kDoneLibrary, {library}), font_errors::kUnknownHandle);
    // The refused second call must not run the callback again, or the game would free the same
    // block twice.
    EXPECT_EQ(frees_.size(), 1u);
}

// ---- Records ----

TEST_F(FontTest, FontInformationDescribesTheHostFont) {
    const std::uint32_t font = open_font(new_library());
    // One word more than the record needs, to hold a guard that shows a write past the end.
    const std::uint32_t info = h_.scratch(kFontInfoSize + 4);
    // Filling the record's last word with ones makes the check for zero bytes near the end of the
    // test meaningful: they must have been written, not merely left alone.
    h_.memory().write32_checked(info + kFontInfoSize - 4, 0xFFFFFFFF);
    h_.memory().write32_checked(info + kFontInfoSize, 0xCAFEF00D);
    EXPECT_EQ(call(nid::kFontInfo, {0, info}), font_errors::kUnknownHandle);
    // From 0x09FFFF80 only 128 bytes remain before 0x0A000000, and the record is longer than that:
    // the last field checked below is at offset 260.
    EXPECT_EQ(call(nid::kFontInfo, {font, 0x09FFFF80}), font_errors::kInvalidArgument);
    ASSERT_EQ(call(nid::kFontInfo, {font, info}), 0u);

    // Liberation Sans at 18 pixels: widest advance 20, height 21, ascent 17,
    // descent 4.
    const std::int32_t metrics[] = {20, 21, 17, 4, 0, 17, 0, 0, 20, 0};
    // Each metric is stored twice: as 26.6 fixed point in the first ten words and as a float in
    // the next ten. The height of 21 is 21 * 64 = 1344 at offset 4 and 21.0 at offset 44.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(h_.read_word(info + 4 * i), static_cast<std::uint32_t>(metrics[i] * 64)) << i;
        EXPECT_EQ(h_.read_word(info + 40 + 4 * i), std::bit_cast<std::uint32_t>(static_cast<float>(metrics[i]))) << i;
    }
    // The widest advance and the height once more, this time as whole pixels in 16 bits each.
    EXPECT_EQ(h_.memory().read16_checked(info + 80), 20);
    EXPECT_EQ(h_.memory().read16_checked(info + 82), 21);
    EXPECT_EQ(h_.read_word(info + 84), 0x10000u);
    EXPECT_EQ(h_.read_word(info + 88), 0u);
    // A style record is embedded at offset 92, so the offsets written as 92 plus something are
    // positions inside it. The name sits at 32, as it does in the font list.
    EXPECT_EQ(h_.read_word(info + 92), 0x41220000u);
    EXPECT_EQ(h_.read_word(info + 96), 0x41220000u);
    EXPECT_EQ(h_.read_word(info + 100), 0x43000000u);
    EXPECT_EQ(h_.read_word(info + 104), 0x43000000u);
    EXPECT_EQ(h_.read_word(info + 92 + 20), 0x00010001u);
    EXPECT_EQ(h_.read_word(info + 92 + 24), 0x00020000u);
    EXPECT_EQ(h_.read_word(info + 92 + 28), 0x00020000u);
    EXPECT_EQ(h_.memory().read_string(info + 92 + 32, 64), "Arial (native substitute)");
    // Read as one little-endian word, the byte 4 and the three bytes after it are checked
    // together.
    EXPECT_EQ(h_.read_word(info + 260), 4u);  // and three zero bytes
    EXPECT_EQ(h_.read_word(info + kFontInfoSize), 0xCAFEF00Du);
}

TEST_F(FontTest, CharacterInformationGivesTheGlyphInPixelsAndIn26Dot6) {
    const std::uint32_t font = open_font(new_library());
    const std::uint32_t record = h_.scratch(kCharInfoSize);
    EXPECT_EQ(call(nid::kCharInfo, {font + 1, 'A', record}), font_errors::kUnknownHandle);
    // Only 16 bytes are left from 0x09FFFFF0 to 0x0A000000, while the record has at least the 15
    // words read below.
    EXPECT_EQ(call(nid::kCharInfo, {font, 'A', 0x09FFFFF0}), font_errors::kInvalidArgument);
    ASSERT_EQ(call(nid::kCharInfo, {font, 0x10041, record}), 0u);  // the low 16 bits: 'A'

    // The expected record is worked out from the same rasterizer that the library uses, so the
    // loop checks the layout and the scaling. The two literal values at the end pin the glyph
    // itself.
    const NativeFont::Glyph a = font_.rasterize_glyph('A');
    const auto w = static_cast<std::int32_t>(a.black_box_width);
    const auto ht = static_cast<std::int32_t>(a.black_box_height);
    // The first four words are whole pixels and the others are 26.6 values. With a width of 12,
    // word 0 is 12 and word 4 is 768. Word 7 is the part of the height beyond origin_y, which is 0
    // when the two are equal.
    const std::int32_t expected[] = {w,
                                     ht,
                                     a.origin_x,
                                     a.origin_y,
                                     w * 64,
                                     ht * 64,
                                     a.origin_y * 64,
                                     (ht - a.origin_y) * 64,
                                     a.origin_x * 64,
                                     a.origin_y * 64,
                                     0,
                                     0,
                                     a.advance_x * 64,
                                     0,
                                     0};
    for (int i = 0; i < 15; ++i) EXPECT_EQ(h_.read_word(record + 4 * i), static_cast<std::uint32_t>(expected[i])) << i;
    EXPECT_EQ(w, 12);
    EXPECT_EQ(a.advance_x, 12);
}

// ---- Glyph images ----

struct Image {
    // 0 and 1 are the four-bit formats, 2 has one byte per pixel, 3 has three and 4 has four.
    std::uint32_t format;
    std::int32_t x;  // whole pixels
    std::int32_t y;
    std::uint16_t width;
    std::uint16_t height;
    // May be larger than the pixels need. The bytes between the end of the width and the next row
    // are not part of the image and must stay as they were.
    std::uint16_t bytes_per_row;
};

class GlyphImageTest : public FontTest {
protected:
    // Runs after the base constructor, so the kernel is booted and the callbacks exist by the time
    // the library asks for its block.
    void SetUp() override { font_handle_ = open_font(new_library()); }

    // Fills the buffer with a pattern so that untouched bytes show, draws the
    // character and returns the buffer.
    std::vector<std::uint8_t> draw(const Image& image, std::uint32_t code, std::uint32_t expected_result = 0) {
        // The size covers whole rows including their padding: 24 bytes per row and 16 rows give
        // 384, so a write into the padding is seen as well.
        const std::uint32_t size = std::uint32_t{image.bytes_per_row} * image.height;
        buffer_ = h_.scratch(size);
        std::vector<std::uint8_t> pattern(size, kPattern);
        h_.memory().copy_in(buffer_, pattern);
        const std::uint32_t record = h_.scratch(kGlyphImageRecordSize);
        h_.memory().write32_checked(record, image.format);
        // Fractions of a pixel are dropped.
        h_.memory().write32_checked(record + 4, static_cast<std::uint32_t>(image.x * 64 + 63));
        // Only x carries a fraction. An x of -3 is stored as -192 + 63 = -129, which has to be
        // rounded down to get -3 back. Division towards zero would give -2 and shift the glyph by
        // a column.
        h_.memory().write32_checked(record + 8, static_cast<std::uint32_t>(image.y * 64));
        h_.memory().write16_checked(record + 12, image.width);
        h_.memory().write16_checked(record + 14, image.height);
        h_.memory().write16_checked(record + 16, image.bytes_per_row);
        h_.memory().write32_checked(record + 20, buffer_);
        // A mismatch is recorded without leaving the function, and the buffer is returned for
        // refused records too, so the caller can check that nothing was drawn.
        EXPECT_EQ(call(nid::kGlyphImage, {font_handle_, code, record}), expected_result);
        std::vector<std::uint8_t> bytes(size);
        h_.memory().copy_out(buffer_, bytes);
        return bytes;
    }

    // The two nibbles differ, A high and 5 low, so an untouched four-bit pixel also tells which
    // half of the byte it came from.
    static constexpr std::uint8_t kPattern = 0xA5;
    std::uint32_t font_handle_ = 0;
    std::uint32_t buffer_ = 0;
};

// Scales coverage from 0 to 64 into a byte, rounding down: 16 gives 63 and 64 gives 255. The cap
// keeps the result in range, since a level of 65 would give 258 and wrap to 2.
std::uint8_t byte_value(std::uint8_t level) { return static_cast<std::uint8_t>(std::min<int>(level, 64) * 255 / 64); }

TEST_F(GlyphImageTest, ByteFormatsCopyTheGlyphIntoTheBufferClippedAtBothEdges) {
    const NativeFont::Glyph a = font_.rasterize_glyph('A');
    const auto w = static_cast<std::int32_t>(a.black_box_width);
    const auto ht = static_cast<std::int32_t>(a.black_box_height);
    struct Case {
        const char* name;
        Image image;
    };
    // The glyph is placed so that each edge cuts something. With w at 12 the right-edge row starts
    // at x 12 and shows 8 of 12 columns. With y at -2 and a height of ht - 3, two rows are lost at
    // the top and one at the bottom. In the first row each line has four padding bytes.
    const Case cases[] = {
        {"8-bit inside", {2, 2, 1, 20, 16, 24}},
        {"8-bit losing three columns on the left", {2, -3, 0, 20, 16, 20}},
        {"8-bit clipped at the right edge", {2, 20 - w + 4, 0, 20, 16, 20}},
        {"8-bit clipped at top and bottom", {2, 0, -2, 20, static_cast<std::uint16_t>(ht - 3), 20}},
        {"24-bit", {3, 1, 1, 16, 16, 48}},
        {"32-bit clipped at the right edge", {4, 10, 0, 16, 16, 64}},
    };
    // Indexed by format. The entries for 0 and 1 are placeholders, as those formats have no whole
    // byte per pixel; a case using them would divide by zero below.
    const std::uint32_t bytes_per_pixel[] = {0, 0, 1, 3, 4};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> out = draw(c.image, 'A');
        const std::uint32_t n = bytes_per_pixel[c.image.format];
        for (std::int32_t y = 0; y < c.image.height; ++y) {
            // Walks bytes and not pixels, so the padding after the width and each byte of a wide
            // pixel are compared too.
            for (std::uint32_t offset = 0; offset < c.image.bytes_per_row; ++offset) {
                // All bytes of a pixel carry the same value. In the 24-bit format the offsets 3, 4
                // and 5 all belong to pixel 1.
                const auto x = static_cast<std::int32_t>(offset / n);
                const std::int32_t r = y - c.image.y;
                const std::int32_t col = x - c.image.x;
                // True for the glyph's whole box and not only for its dark pixels: a pixel with no
                // coverage inside the box is written as 0, while outside the box the pattern
                // stays.
                const bool inked = x < c.image.width && r >= 0 && r < ht && col >= 0 && col < w;
                const std::uint8_t expected =
                    inked ? byte_value(a.bitmap[static_cast<std::size_t>(r) * a.pitch() + col]) : kPattern;
                ASSERT_EQ(out[y * c.image.bytes_per_row + offset], expected) << "x " << x << " y " << y;
            }
        }
    }
}

TEST_F(GlyphImageTest, FourBitFormatsPlacePixelsInNibbles) {
    const NativeFont::Glyph a = font_.rasterize_glyph('A');
    for (const std::uint32_t format : {0u, 1u}) {
        SCOPED_TRACE(format);
        // Starting at x 1 puts the glyph's first column on an odd pixel, so its edge falls in the
        // middle of a byte and the neighbouring nibble has to survive.
        const std::vector<std::uint8_t> out = draw({format, 1, 0, 20, 16, 10}, 'A');
        for (std::uint32_t y = 0; y < 16; ++y) {
            for (std::uint32_t x = 0; x < 20; ++x) {
                // Format 0: even pixels low, odd pixels high; format 1 the
                // reverse.
                const std::uint32_t shift = 4 * ((x & 1) ^ format);
                // Two pixels share a byte. Pixel 5 is in byte 2 of its row: format 0 shifts by 4
                // and reads the high nibble, format 1 shifts by 0 and reads the low one.
                const std::uint32_t nibble = (out[y * 10 + x / 2] >> shift) & 0xF;
                const std::int32_t col = static_cast<std::int32_t>(x) - 1;
                const bool inked =
                    y < a.black_box_height && col >= 0 && col < static_cast<std::int32_t>(a.black_box_width);
                // Coverage is scaled to a byte first and then cut to its top four bits, so full
                // coverage becomes 255 and then 15. Outside the glyph the matching half of the
                // pattern is expected.
                const std::uint32_t expected =
                    inked ? byte_value(a.bitmap[y * a.pitch() + static_cast<std::uint32_t>(col)]) >> 4
                          : (kPattern >> shift) & 0xF;
                ASSERT_EQ(nibble, expected) << "x " << x << " y " << y;
            }
        }
    }
}

TEST_F(GlyphImageTest, FullCoverageIsTheTopValueOfEachFormat) {
    // The first capital with a solid pixel.
    char16_t code = u'A';
    // Declared outside the loop because the glyph and the index of its solid pixel are used after
    // the search ends.
    NativeFont::Glyph glyph;
    std::size_t solid = 0;
    for (; code <= u'Z'; ++code) {
        glyph = font_.rasterize_glyph(code);
        const auto found = std::find(glyph.bitmap.begin(), glyph.bitmap.end(), platform::kFullCoverage);
        solid = static_cast<std::size_t>(found - glyph.bitmap.begin());
        if (found != glyph.bitmap.end()) break;
    }
    // If no capital has a solid pixel, the loop ends with the code one past Z. The assertion stops
    // the test there, before solid is used as an index that is not in the bitmap.
    ASSERT_LE(code, u'Z');
    // The bitmap is stored row by row, so the pitch splits the index: with a pitch of 12, index 30
    // is row 2, column 6.
    const std::uint32_t row = static_cast<std::uint32_t>(solid / glyph.pitch());
    const std::uint32_t column = static_cast<std::uint32_t>(solid % glyph.pitch());
    // Drawn at 0, 0, the glyph has the same row and column in the buffer as in its bitmap.
    EXPECT_EQ(draw({2, 0, 0, 24, 24, 24}, code)[row * 24 + column], 255);
    const std::uint8_t packed = draw({1, 0, 0, 24, 24, 12}, code)[row * 12 + column / 2];
    // In format 1 even columns are in the high nibble: column 0 gives (0 ^ 1) * 4 = 4 as the
    // shift.
    EXPECT_EQ((packed >> (4 * ((column & 1) ^ 1))) & 0xF, 15);
    // Half coverage: 32 * 255 / 64 = 127, whose top nibble is 7.
    EXPECT_EQ(byte_value(32), 127);
    EXPECT_EQ(byte_value(32) >> 4, 7);
}

// A buffer that runs across the end of one EDRAM mirror is no block of host
// memory; the image is the same, byte by byte.
TEST_F(GlyphImageTest, ABufferAcrossAnEdramMirrorGetsTheSameImage) {
    const Image image = {4, 0, 0, 16, 16, 64};
    const std::vector<std::uint8_t> in_ram = draw(image, 'W');
    constexpr std::uint32_t kAcross = 0x041FFE00;  // 1 KiB, half in each mirror
    // Confirms that the test takes the path it is meant for. If the range had one host pointer,
    // the image could be drawn the ordinary way and the comparison would prove nothing new.
    ASSERT_EQ(h_.memory().host_pointer(kAcross, in_ram.size()), nullptr);
    // The same pattern as in draw(), because the final comparison also covers the pixels that the
    // glyph leaves alone.
    h_.memory().copy_in(kAcross, std::vector<std::uint8_t>(in_ram.size(), kPattern));
    // The record is filled in here because draw() always places its buffer in scratch memory. The
    // position words at 4 and 8 are not written, so the glyph's place depends on scratch memory
    // reading as zero.
    const std::uint32_t record = h_.scratch(kGlyphImageRecordSize);
    h_.memory().write32_checked(record, image.format);
    h_.memory().write16_checked(record + 12, image.width);
    h_.memory().write16_checked(record + 14, image.height);
    h_.memory().write16_checked(record + 16, image.bytes_per_row);
    h_.memory().write32_checked(record + 20, kAcross);
    ASSERT_EQ(call(nid::kGlyphImage, {font_handle_, 'W', record}), 0u);
    std::vector<std::uint8_t> across(in_ram.size());
    h_.memory().copy_out(kAcross, across);
    EXPECT_EQ(across, in_ram);
}

TEST_F(GlyphImageTest, ASpaceDrawsNothing) {
    // A character without ink is still a success: draw() expects 0 by default, and only the
    // unchanged pattern shows that nothing was written.
    const std::vector<std::uint8_t> out = draw({4, 0, 0, 8, 8, 32}, ' ');
    EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), kPattern));
}

TEST_F(GlyphImageTest, RecordsItCannotUseAreRefused) {
    struct Case {
        const char* name;
        Image image;
    };
    // Each row is wrong in one respect. Nine four-bit pixels need five bytes and get four; eight
    // 24-bit pixels need 24 bytes and get 23.
    const Case cases[] = {
        {"format 5", {5, 0, 0, 8, 8, 64}},
        {"4-bit rows too short", {0, 0, 0, 9, 8, 4}},
        {"24-bit rows too short", {3, 0, 0, 8, 8, 23}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer itself is valid here, so the unchanged pattern shows that the record is
        // refused before the first pixel is drawn.
        const std::vector<std::uint8_t> out = draw(c.image, 'A', font_errors::kInvalidArgument);
        EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), kPattern));
    }
    const std::uint32_t record = h_.scratch(kGlyphImageRecordSize);
    // Format, size and row length are all acceptable this time, which leaves the buffer address as
    // the only reason for the refusal.
    h_.memory().write32_checked(record, 2);
    h_.memory().write16_checked(record + 12, 16);
    h_.memory().write16_checked(record + 14, 16);
    h_.memory().write16_checked(record + 16, 16);
    h_.memory().write32_checked(record + 20, 0x09FFFF80);  // 256 bytes would leave memory
    EXPECT_EQ(call(nid::kGlyphImage, {font_handle_, 'A', record}), font_errors::kInvalidArgument);
    EXPECT_EQ(call(nid::kGlyphImage, {font_handle_, 'A', 0x09FFFFF0}), font_errors::kInvalidArgument);
    // The record still has its bad buffer, yet the answer is the unknown handle, so the handle is
    // checked before the buffer.
    EXPECT_EQ(call(nid::kGlyphImage, {font_handle_ + 1, 'A', record}), font_errors::kUnknownHandle);
}

// ---- Guest callbacks that misbehave ----

TEST_F(FontTest, ACallbackThatBlocksEndsTheRun) {
    const auto& kernel_calls = h_.kernel_calls();
    // Another thread for the sleeping one to switch to.
    kernel::EarlyKernel& k = h_.kernel();
    // Without a second thread that is ready, the sleeping callback would have nothing to hand over
    // to, and the attempted switch would not be tested.
    const std::int32_t other = k.create_thread("other", h_.function({[](Guest& g) { g.ret(0); }}), 40, 0x1000, 0, 0);
    quennivar::AllegrexContext scratch;
    ASSERT_EQ(k.start_thread(scratch, other, 0, 0), 0u);
    // The allocator goes to sleep in the middle of the nested call. The library cannot finish
    // then, because its caller is waiting for a block address.
    const std::uint32_t sleeper = h_.function({[&](Guest& g) { g.call(kernel_calls.sleep, {0}); }});
    const std::uint32_t record = parameters(1, sleeper, free_);
    // The exception is caught by hand because its text matters. FAIL() covers the case where the
    // call comes back normally.
    try {
        call(nid::kNewLibrary, {record, error_});
        FAIL() << "the call returned";
    } catch (const quennivar::Error& error) {
        EXPECT_STREQ(error.what(), "Font allocator callback failed or attempted to switch threads");
    }
}

TEST_F(FontTest, ACallbackThatNeverReturnsEndsTheRun) {
    // Declared before the function is made, since the address is only known afterwards. The lambda
    // reads it through the reference when it runs and jumps to itself.
    std::uint32_t loop = 0;
    loop = h_.function({[&](Guest& g) { g.jump(loop); }});
    try {
        call(nid::kNewLibrary, {parameters(1, loop, free_), error_});
        FAIL() << "the call returned";
    } catch (const quennivar::Error& error) {
        EXPECT_STREQ(error.what(), "Font allocator callback exceeded dispatch budget");
    }
    // A callback into nothing fails the same way as one that switches.
    try {
        // The address is not zero, so the record passes the check for a missing allocator, and the
        // failure comes from trying to run it.
        call(nid::kNewLibrary, {parameters(1, 0x08FF0000, free_), error_});
        FAIL() << "the call returned";
    } catch (const quennivar::Error& error) {
        EXPECT_STREQ(error.what(), "Font allocator callback failed or attempted to switch threads");
    }
}

// The callback's stack lies 256 bytes below the caller's stack pointer; it
// must still be on the calling thread's stack. A thread of its own calls new
// library with its stack pointer the given distance above its stack's
// bottom; the result is the library handle, or the error that ended the run.
std::string new_library_from_stack_position(std::uint32_t above_bottom) {
    // Each position gets a kernel and a font of its own, because an error that ends the run would
    // leave a shared one unusable for the next case.
    KernelHarness h;
    NativeFont font(h.kernel());
    font.install(h.runtime());
    const std::uint32_t stub = h.stub(kLibrary, nid::kNewLibrary);
    // It also fills the free callback's place in the record, where it only has to be nonzero: no
    // library is closed here.
    const std::uint32_t allocator = h.function({[&](Guest& g) { g.ret(h.scratch(g.arg(1))); }});
    const std::uint32_t record = h.scratch(kLibraryParametersSize);
    h.memory().write32_checked(record + 4, 1);
    h.memory().write32_checked(record + 12, allocator);
    h.memory().write32_checked(record + 16, allocator);
    const std::uint32_t error = h.word(0);

    // Both variables are shared by the two steps of the guest function: the first saves the stack
    // pointer and the second restores it.
    std::uint32_t saved_sp = 0;
    std::string outcome;
    const std::int32_t caller = h.spawn("caller", 40,
                                        h.function({
                                            [&](Guest& g) {
                                                const auto* thread = g.kernel().find_thread(g.thread_id());
                                                saved_sp = g.sp();
                                                // Moves the stack pointer just before the import is
                                                // called, so the library sees the chosen distance
                                                // from the bottom as the caller's own position.
                                                g.ctx.gpr[quennivar::kRegSp] = thread->stack_address + above_bottom;
                                                g.call(stub, {record, error});
                                            },
                                            [&](Guest& g) {
                                                outcome = test::hex(g.v0());
                                                // The real stack pointer has to be back before the
                                                // guest function returns, since its frame lies there
                                                // and not at the test position.
                                                g.ctx.gpr[quennivar::kRegSp] = saved_sp;
                                            },
                                        }));
    EXPECT_NE(h.kernel().find_thread(caller)->stack_size, 0u);
    h.boot(h.function({[](Guest& g) { g.ret(0); }}));
    try {
        h.run();
    } catch (const quennivar::Error& e) {
        // When the run ends this way the second step has not run, so the outcome is the message
        // and not a handle.
        outcome = e.what();
    }
    return outcome;
}

TEST(FontCallbackStack, ACallbackNeedsRoomOnTheCallersStack) {
    struct Case {
        const char* name;
        std::uint32_t above_bottom;
        bool fits;
    };
    // The callback starts 256 bytes lower. From 0x100 it lands exactly on the bottom and fits;
    // from 0xF0 it would be 16 bytes below. From 0x1010 it would land at 0xF10, so the last row
    // shows that the caller's own position counts too.
    const Case cases[] = {
        {"room to spare", 0x800, true}, {"exactly 256 bytes", 0x100, true}, {"less than 256 bytes", 0xF0, false},
        {"at the bottom", 0, false},    {"above the top", 0x1010, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string outcome = new_library_from_stack_position(c.above_bottom);
        if (c.fits) {
            // A handle is a block address in user memory printed in hex, so this prefix tells
            // success from an error message.
            EXPECT_TRUE(outcome.starts_with("0x08")) << outcome;
        } else {
            // Only the start of the message is compared, because the stack address after it
            // depends on where the thread's stack was placed.
            EXPECT_THAT(outcome, HasSubstr("Font allocator callback has no room on its PSP stack at sp 0x"));
        }
    }
}

TEST(NativeFontStartUp, NoHostFontEndsStartUp) {
    KernelHarness h;
    test::CerrCapture captured;
    // The list of candidate files is passed in so that the search is sure to fail, whatever fonts
    // the host has.
    const std::filesystem::path missing[] = {"/nonexistent/font.ttf"};
    try {
        NativeFont font(h.kernel(), missing);
        FAIL() << "constructed";
    } catch (const quennivar::Error& error) {
        EXPECT_STREQ(error.what(), "Cannot initialize native diagnostic font");
    }
    // Before it throws, the constructor reports the paths it tried, so the user can see where a
    // font was looked for.
    EXPECT_EQ(captured.lines("[font] "), std::vector<std::string>{"[font] no font file loads: /nonexistent/font.ttf"});

    // Without a list the built-in search is used, so this part needs Liberation Sans on the host.
    NativeFont font(h.kernel());
    EXPECT_EQ(font.report_line(),
              "Font backend: FreeType Liberation Sans Regular substitution (PSP typography differs)");
}

}  // namespace
}  // namespace kelvra2::font
