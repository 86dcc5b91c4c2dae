/*
 * Answers the guest's font calls from a single host face: handlers check the arguments in the
 * caller's registers, fill guest records and leave a result in v0. They share two maps, one of
 * libraries and one of open fonts; a font needs a known library, and the record and image calls
 * need an open font. Making or closing a library runs guest code before the maps change. Character
 * records and images both draw on the cache behind rasterize_glyph. An image request becomes a
 * GlyphTarget, is checked, and is then drawn pixel by pixel through a GlyphBuffer.
 */
#include "media/font.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <iostream>
#include <string_view>
#include <vector>

#include "runtime/bytes.hpp"
#include "runtime/hle_call.hpp"
#include "runtime/hle_table.hpp"
#include "runtime/thread_identity.hpp"

namespace kelvra2::font {
namespace {

using namespace font_errors;
using quennivar::AllegrexContext;
using quennivar::arg;
using quennivar::Error;
using quennivar::Runtime;
using quennivar::set_result;
using quennivar::store_le16;
using quennivar::store_le32;

constexpr std::string_view kSubstituteName = "Arial (native substitute)";
// Room left above the callback's stack pointer for the frame of its caller.
constexpr std::uint32_t kCallbackStackGap = 256;
// An 18-pixel glyph needs a few hundred bytes; an image this large means
// the renderer went wrong.
constexpr std::uint32_t kMaxGlyphBytes = 0x100000;
// Room for the characters a game shows at a time (Latin, kana, the common
// kanji), a few hundred bytes each; past it the cache starts over.
constexpr std::size_t kMaxRenderedGlyphs = 2048;
constexpr int kFractionBits = 6;  // 26.6 fixed point

constexpr std::string_view kSwitchedMessage = "Font allocator callback failed or attempted to switch threads";

// Multiplies in 64 bits and then narrows, so 18 pixels become 1,152 and -2 become -128.
std::int32_t fixed_26_6(std::int64_t pixels) { return static_cast<std::int32_t>(pixels * (1 << kFractionBits)); }

std::uint32_t float_bits(float value) { return std::bit_cast<std::uint32_t>(value); }

bool addressable(const Runtime& runtime, std::uint32_t address, std::uint64_t length) {
    return runtime.memory.valid_range(address, length);
}

// The style record every font and the font list describe.
std::array<std::uint8_t, kFontStyleSize> font_style() {
    // Starts zeroed, so the fields not set below read as 0 and the name is terminated: its 25
    // characters fill bytes 32 to 56 and byte 57 stays 0.
    std::array<std::uint8_t, kFontStyleSize> style{};
    store_le32(style.data() + 0, float_bits(10.125F));  // size in points, both axes
    store_le32(style.data() + 4, float_bits(10.125F));
    store_le32(style.data() + 8, float_bits(128.0F));  // resolution in dots per inch, both axes
    store_le32(style.data() + 12, float_bits(128.0F));
    store_le16(style.data() + 20, 1);
    store_le16(style.data() + 22, 1);
    store_le16(style.data() + 26, 2);
    store_le16(style.data() + 30, 2);
    std::copy(kSubstituteName.begin(), kSubstituteName.end(), style.begin() + 32);
    return style;
}

// The callback's stack must lie on the calling thread's stack, with the
// callback's stack pointer at or above the stack's bottom, as the kernel
// asks of its own nested guest calls: guest writes below a thread's stack
// would land in whatever the partition put there.
void check_callback_stack(kernel::EarlyKernel& kernel, const Runtime& runtime, std::uint32_t sp,
                          std::uint32_t callback_sp) {
    // The first test must come first: with sp below 256 the caller's subtraction has wrapped and
    // callback_sp is a huge address. The range check then covers the 256 bytes from callback_sp
    // up, which end at or below sp because the rounding only moves callback_sp down.
    bool room = sp >= kCallbackStackGap && runtime.memory.valid_range(callback_sp, kCallbackStackGap);
    if (room) {
        const kernel::EarlyKernel::Thread* thread = kernel.find_thread(kernel.current_thread);
        // With no current thread, or one without a recorded stack size, the memory range check
        // above is the only test.
        if (thread != nullptr && thread->stack_size != 0) {
            // Summed in 64 bits, so a stack that ends at the top of the address space does not
            // wrap to a small number. An sp equal to the top is accepted, since that is an empty
            // stack.
            const std::uint64_t top = std::uint64_t{thread->stack_address} + thread->stack_size;
            room = callback_sp >= thread->stack_address && sp <= top;
        }
    }
    if (!room) {
        throw Error("Font allocator callback has no room on its PSP stack at sp " + quennivar::format_hex32(sp));
    }
}

}  // namespace

std::uint32_t run_font_allocator_callback(kernel::EarlyKernel& kernel, Runtime& runtime, const AllegrexContext& caller,
                                          std::uint32_t entry, std::uint32_t first, std::uint32_t second) {
    const std::uint32_t sp = quennivar::stack_pointer(caller);
    // Leaves the gap and rounds down to 16 bytes: sp 0x09FFFF48 gives 0x09FFFE48, then 0x09FFFE40.
    // The result may have wrapped for a tiny sp, so it must not be used before the check below.
    const std::uint32_t callback_sp = (sp - kCallbackStackGap) & ~std::uint32_t{15};
    check_callback_stack(kernel, runtime, sp, callback_sp);

    // The callback's register changes die with the copy.
    AllegrexContext call = caller;
    call.gpr[quennivar::kRegA0] = first;
    call.gpr[quennivar::kRegA1] = second;
    call.gpr[quennivar::kRegSp] = callback_sp;
    // Returning to this address is the sign that the callback is done; the loop below compares the
    // pc with it and never dispatches it.
    call.gpr[quennivar::kRegRa] = kCallbackReturnAddress;
    call.pc = entry;

    // Taken before any guest code runs, so that the check after each dispatch can tell whether the
    // callback is still on the thread that started it.
    const quennivar::ThreadStamp stamp;
    // One dispatch may end at another guest address instead of the return address; the loop then
    // carries on from the pc left in the copied context. The pc is tested before each run, so an
    // entry equal to the return address yields v0 without running anything.
    for (std::uint32_t runs = 0; runs < kCallbackDispatchBudget; ++runs) {
        if (call.pc == kCallbackReturnAddress) return quennivar::result(call);
        if (!runtime.call_function(call.pc, call) || runtime.stop_requested() || !stamp.is_current()) {
            throw Error(std::string(kSwitchedMessage));
        }
    }
    // The loop looks at the pc only before a dispatch, so a callback that returned on the very
    // last permitted one is recognised here.
    if (call.pc == kCallbackReturnAddress) return quennivar::result(call);
    throw Error("Font allocator callback exceeded dispatch budget");
}

NativeFont::NativeFont(kernel::EarlyKernel& kernel, std::span<const std::filesystem::path> font_files)
    : kernel_(kernel) {
    std::string failure;
    // The pixel height is fixed here for the object's lifetime, which is why the glyph cache can
    // be keyed by character alone.
    glyphs_ = platform::GlyphSource::open(font_files, kPixelHeight, &failure);
    if (!glyphs_) {
        std::cerr << "[font] " << failure << '\n';
        throw Error("Cannot initialize native diagnostic font");
    }
}

NativeFont::~NativeFont() = default;

std::string NativeFont::report_line() const {
    return "Font backend: FreeType " + glyphs_->face_name() + " substitution (PSP typography differs)";
}

// The returned reference points into the cache. Adding other glyphs does not move it, but a call
// that starts the cache over destroys it, so finish with one glyph before asking for the next.
const NativeFont::Glyph& NativeFont::rasterize_glyph(std::uint32_t code) const {
    // Only the low 16 bits choose the glyph: 0x10041 and 0x41 share one cache entry.
    const auto unit = static_cast<std::uint16_t>(code);
    if (const auto found = rendered_.find(unit); found != rendered_.end()) return found->second;
    std::optional<Glyph> glyph = glyphs_->render(unit);
    if (!glyph) throw Error("Native font glyph rasterization failed");
    if (glyph->bitmap.size() > kMaxGlyphBytes) throw Error("Native font glyph lookup failed");
    // Emptied after the new glyph has passed its checks and before it is stored, so a failed
    // rendering leaves the cache as it was, and the 2,049th distinct character becomes the sole
    // entry.
    if (rendered_.size() >= kMaxRenderedGlyphs) rendered_.clear();
    return rendered_.emplace(unit, std::move(*glyph)).first->second;
}

// Does nothing when the word is not guest memory, so it can be called after a callback without
// testing the address again.
void NativeFont::store_error(Runtime& runtime, std::uint32_t address, std::uint32_t code) {
    if (addressable(runtime, address, 4)) runtime.memory.write32_checked(address, code);
}

// ---- Libraries ----

void NativeFont::new_library(Runtime& runtime, AllegrexContext& ctx) {
    const std::uint32_t parameters = arg(ctx, 0);
    const std::uint32_t error_word = arg(ctx, 1);
    // Without a writable error word there is nowhere to put a code, so the 0 handle is the only
    // sign of failure here.
    if (!addressable(runtime, parameters, kLibraryParametersSize) || !addressable(runtime, error_word, 4)) {
        set_result(ctx, 0u);
        return;
    }
    // Written ahead of the work, so the exit for a missing callback below needs no store of its
    // own.
    runtime.memory.write32_checked(error_word, kInvalidArgument);

    Library library;
    library.user_data = runtime.memory.read32_checked(parameters + 0);
    // The game's wish is capped at nine: 20 becomes 9 and 3 stays 3. A wish of 0 is kept, and such
    // a library can open no font.
    library.font_limit = std::min(runtime.memory.read32_checked(parameters + 4), kMaxFontsPerLibrary);
    library.allocate = runtime.memory.read32_checked(parameters + 12);
    library.free = runtime.memory.read32_checked(parameters + 16);
    if (library.allocate == 0 || library.free == 0) {
        set_result(ctx, 0u);
        return;
    }

    // The game's own allocator provides the 256-byte block whose address becomes the handle. The
    // library is entered in the map only afterwards, so a callback that throws or fails leaves no
    // entry behind.
    const std::uint32_t block =
        run_font_allocator_callback(kernel_, runtime, ctx, library.allocate, library.user_data, kLibraryBlockSize);
    if (block == 0 || !addressable(runtime, block, kLibraryBlockSize)) {
        store_error(runtime, error_word, kAllocationFailed);
        set_result(ctx, 0u);
        return;
    }
    runtime.memory.zero(block, kLibraryBlockSize);
    // An address the game hands out twice keeps its first library.
    libraries.try_emplace(block, library);
    store_error(runtime, error_word, 0);
    set_result(ctx, block);
}

void NativeFont::done_library(Runtime& runtime, AllegrexContext& ctx) {
    const std::uint32_t handle = arg(ctx, 0);
    const auto found = libraries.find(handle);
    if (found == libraries.end()) {
        set_result(ctx, kUnknownHandle);
        return;
    }
    // A copy, because the free callback is guest code that may call these handlers and change the
    // map. Nothing after the callback relies on the iterator; the entries are looked up again by
    // handle.
    const Library library = found->second;
    run_font_allocator_callback(kernel_, runtime, ctx, library.free, library.user_data, handle);
    // Fonts still open on the library go with it, so later calls with their handles get
    // kUnknownHandle. If the callback throws, neither the library nor its fonts are removed.
    std::erase_if(fonts, [handle](const auto& font) { return font.second == handle; });
    libraries.erase(handle);
    set_result(ctx, 0u);
}

void NativeFont::number_of_fonts(Runtime& runtime, AllegrexContext& ctx) {
    const bool known = libraries.contains(arg(ctx, 0));
    const std::uint32_t error_word = arg(ctx, 1);
    if (!addressable(runtime, error_word, 4)) {
        set_result(ctx, 0u);
        return;
    }
    // The count is 1 for a known library. An unknown one gives 0, and the error word tells the two
    // apart.
    runtime.memory.write32_checked(error_word, known ? 0 : kUnknownHandle);
    set_result(ctx, known ? 1u : 0u);
}

void NativeFont::font_list(Runtime& runtime, AllegrexContext& ctx) {
    const std::uint32_t styles = arg(ctx, 1);
    if (!libraries.contains(arg(ctx, 0))) {
        set_result(ctx, kUnknownHandle);
        return;
    }
    // The third argument is the room in the caller's list, in records. Room for none is refused,
    // and room for more than one still gets a single record, which is why the result is 1.
    if (arg(ctx, 2) == 0 || !addressable(runtime, styles, kFontStyleSize)) {
        set_result(ctx, kInvalidArgument);
        return;
    }
    runtime.memory.copy_in(styles, font_style());
    set_result(ctx, 1u);
}

// ---- Fonts ----

void NativeFont::open_font(Runtime& runtime, AllegrexContext& ctx) {
    const std::uint32_t error_word = arg(ctx, 3);
    if (!addressable(runtime, error_word, 4)) {
        set_result(ctx, 0u);
        return;
    }
    // Stands as the answer if the lookup below fails; the later exits overwrite it with their own
    // code, and success with 0.
    runtime.memory.write32_checked(error_word, kUnknownHandle);
    const std::uint32_t handle = arg(ctx, 0);
    const auto found = libraries.find(handle);
    if (found == libraries.end()) {
        set_result(ctx, 0u);
        return;
    }
    // Every library offers one font.
    if (arg(ctx, 1) != 0) {
        runtime.memory.write32_checked(error_word, kInvalidArgument);
        set_result(ctx, 0u);
        return;
    }
    Library& library = found->second;
    // The limit counts fonts open at once: with a limit of 3 a fourth open fails until one of the
    // three is closed.
    if (library.open_count >= library.font_limit) {
        runtime.memory.write32_checked(error_word, kTooManyFonts);
        set_result(ctx, 0u);
        return;
    }
    const std::int32_t font = kernel_.allocate_uid();
    fonts[font] = handle;
    // Must stay paired with the decrement in close_font, or the library would run out of its limit
    // early or exceed it.
    ++library.open_count;
    runtime.memory.write32_checked(error_word, 0);
    set_result(ctx, font);
}

void NativeFont::close_font(Runtime&, AllegrexContext& ctx) {
    const auto found = fonts.find(quennivar::signed_arg(ctx, 0));
    if (found == fonts.end()) {
        set_result(ctx, kUnknownHandle);
        return;
    }
    // Gives the place back to the owning library. This has to precede the erase below, which
    // invalidates the iterator that holds the library's handle.
    if (const auto library = libraries.find(found->second); library != libraries.end()) {
        --library->second.open_count;
    }
    fonts.erase(found);
    set_result(ctx, 0u);
}

void NativeFont::font_info(Runtime& runtime, AllegrexContext& ctx) {
    const std::uint32_t record = arg(ctx, 1);
    if (!fonts.contains(quennivar::signed_arg(ctx, 0))) {
        set_result(ctx, kUnknownHandle);
        return;
    }
    if (!addressable(runtime, record, kFontInfoSize)) {
        set_result(ctx, kInvalidArgument);
        return;
    }
    const platform::TextMetrics& m = text_metrics();
    // These ten values go out twice, in 26.6 fixed point at bytes 0 to 39 and as floats at bytes
    // 40 to 79. A max_char_width of 20 is thus stored as 1,280 at byte 0 and as 20.0 at byte 40.
    const std::array<std::int32_t, 10> values = {m.max_char_width, m.height, m.ascent, m.descent,        0,
                                                 m.ascent,         0,        0,        m.max_char_width, 0};
    std::array<std::uint8_t, kFontInfoSize> info{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        store_le32(info.data() + 4 * i, static_cast<std::uint32_t>(fixed_26_6(values[i])));
        store_le32(info.data() + 40 + 4 * i, float_bits(static_cast<float>(values[i])));
    }
    store_le16(info.data() + 80, static_cast<std::uint16_t>(m.max_char_width));
    store_le16(info.data() + 82, static_cast<std::uint16_t>(m.height));
    store_le32(info.data() + 84, 0x10000);
    const std::array<std::uint8_t, kFontStyleSize> style = font_style();
    // The 168-byte style record takes bytes 92 to 259, so the byte set next is the first one after
    // it.
    std::copy(style.begin(), style.end(), info.begin() + 92);
    info[260] = 4;
    runtime.memory.copy_in(record, info);
    set_result(ctx, 0u);
}

void NativeFont::char_info(Runtime& runtime, AllegrexContext& ctx) {
    const std::uint32_t record = arg(ctx, 2);
    if (!fonts.contains(quennivar::signed_arg(ctx, 0))) {
        set_result(ctx, kUnknownHandle);
        return;
    }
    if (!addressable(runtime, record, kCharInfoSize)) {
        set_result(ctx, kInvalidArgument);
        return;
    }
    const Glyph& g = rasterize_glyph(arg(ctx, 1));
    // Signed 64-bit copies, so that height less origin_y below can go negative for a glyph lying
    // wholly above its origin instead of wrapping.
    const std::int64_t width = g.black_box_width;
    const std::int64_t height = g.black_box_height;
    // Fifteen words make up the 60-byte record: the first four in whole pixels, the rest in 26.6
    // or zero. With a height of 14 and an origin_y of 11, the word at byte 28 is 3 pixels, stored
    // as 192.
    const std::array<std::int32_t, 15> words = {
        static_cast<std::int32_t>(g.black_box_width),
        static_cast<std::int32_t>(g.black_box_height),
        g.origin_x,
        g.origin_y,
        fixed_26_6(width),
        fixed_26_6(height),
        fixed_26_6(g.origin_y),
        fixed_26_6(height - g.origin_y),
        fixed_26_6(g.origin_x),
        fixed_26_6(g.origin_y),
        0,
        0,
        fixed_26_6(g.advance_x),
        fixed_26_6(g.advance_y),
        0,
    };
    std::array<std::uint8_t, kCharInfoSize> info{};
    for (std::size_t i = 0; i < words.size(); ++i)
        store_le32(info.data() + 4 * i, static_cast<std::uint32_t>(words[i]));
    runtime.memory.copy_in(record, info);
    set_result(ctx, 0u);
}

// ---- Glyph images ----

namespace {

// Where and how a glyph image is drawn, as the game's record gives it.
struct GlyphTarget {
    std::uint32_t format;
    std::int32_t x;  // whole pixels of the black box's top-left corner
    std::int32_t y;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t bytes_per_row;
    std::uint32_t buffer;
};

constexpr std::uint32_t kFirstByteFormat = 2;
constexpr std::array<std::uint32_t, 5> kBytesPerPixel = {0, 0, 1, 3, 4};  // 0: two pixels per byte

GlyphTarget read_glyph_target(const Runtime& runtime, std::uint32_t record) {
    const quennivar::GuestMemory& memory = runtime.memory;
    // The caller must have checked the record's 24 bytes. The arithmetic shift rounds positions
    // down, not toward zero: 96 (1.5 pixels) gives 1 and -32 (minus half a pixel) gives -1.
    // Negative positions are kept and clipped while drawing.
    return {
        .format = memory.read32_checked(record),
        .x = static_cast<std::int32_t>(memory.read32_checked(record + 4)) >> kFractionBits,
        .y = static_cast<std::int32_t>(memory.read32_checked(record + 8)) >> kFractionBits,
        .width = memory.read16_checked(record + 12),
        .height = memory.read16_checked(record + 14),
        .bytes_per_row = memory.read16_checked(record + 16),
        .buffer = memory.read32_checked(record + 20),
    };
}

bool valid_glyph_target(const Runtime& runtime, const GlyphTarget& target) {
    // Has to come first, because the format indexes kBytesPerPixel here and in draw_pixel.
    if (target.format >= kBytesPerPixel.size()) return false;
    // A row must hold the full width, with an odd last pixel taking a whole byte: 7 pixels need 4
    // bytes in formats 0 and 1, and 21 bytes in format 3. Longer rows are accepted as padding.
    const std::uint32_t minimum_row =
        target.format < kFirstByteFormat ? (target.width + 1) / 2 : target.width * kBytesPerPixel[target.format];
    return target.bytes_per_row >= minimum_row &&
           addressable(runtime, target.buffer, std::uint64_t{target.bytes_per_row} * target.height);
}

// The game's buffer: written in place when it is one block of host memory
// and no write watch needs to see the stores, else byte by byte through the
// checked path.
class GlyphBuffer {
public:
    // The choice between direct and checked access is made once and holds for the whole image. The
    // target must already have passed valid_glyph_target, since direct access does no bounds check
    // of its own.
    GlyphBuffer(quennivar::GuestMemory& memory, const GlyphTarget& target)
        : memory_(memory),
          address_(target.buffer),
          direct_(memory.watch_writes()
                      ? nullptr
                      : memory.host_pointer(target.buffer, std::uint64_t{target.bytes_per_row} * target.height)) {}

    std::uint8_t read(std::uint32_t offset) const {
        return direct_ != nullptr ? direct_[offset] : memory_.read8_checked(address_ + offset);
    }
    void write(std::uint32_t offset, std::uint8_t value) {
        if (direct_ != nullptr) {
            direct_[offset] = value;
        } else {
            memory_.write8_checked(address_ + offset, value);
        }
    }

private:
    quennivar::GuestMemory& memory_;
    std::uint32_t address_;
    // Not owned; null means that each access takes the checked path.
    std::uint8_t* direct_;
};

// Draws one coverage level (0 to 64) at a pixel inside the buffer.
void draw_pixel(GlyphBuffer& buffer, const GlyphTarget& target, std::uint32_t x, std::uint32_t y, std::uint8_t level) {
    // Stretches coverage to a byte, rounding down: 32 gives 127 and 64 gives 255. The level
    // replaces what the buffer held, so a pixel of zero coverage inside the black box is cleared,
    // not left alone.
    const std::uint32_t value = std::min<std::uint32_t>(level, platform::kFullCoverage) * 255 / 64;
    const std::uint32_t row = y * target.bytes_per_row;
    if (target.format < kFirstByteFormat) {
        // Format 0 puts even pixels in the low nibble, format 1 in the high.
        const std::uint32_t offset = row + x / 2;
        // For x = 3 the shift is 4 in format 0 and 0 in format 1; for x = 2 it is the other way
        // round.
        const std::uint32_t shift = 4 * ((x & 1) ^ target.format);
        // The other nibble belongs to the neighbouring pixel, so the byte is read, masked and
        // written back.
        const auto kept = static_cast<std::uint8_t>(buffer.read(offset) & ~(0xF << shift));
        buffer.write(offset, static_cast<std::uint8_t>(kept | (value >> 4) << shift));
        return;
    }
    const std::uint32_t bytes = kBytesPerPixel[target.format];
    // The same level goes into every byte of the pixel, including the fourth in format 4. At x = 5
    // format 3 writes bytes 15 to 17 of the row.
    for (std::uint32_t i = 0; i < bytes; ++i) buffer.write(row + x * bytes + i, static_cast<std::uint8_t>(value));
}

}  // namespace

void NativeFont::char_glyph_image(Runtime& runtime, AllegrexContext& ctx) {
    const std::uint32_t record = arg(ctx, 2);
    if (!fonts.contains(quennivar::signed_arg(ctx, 0))) {
        set_result(ctx, kUnknownHandle);
        return;
    }
    if (!addressable(runtime, record, kGlyphImageRecordSize)) {
        set_result(ctx, kInvalidArgument);
        return;
    }
    const GlyphTarget target = read_glyph_target(runtime, record);
    if (!valid_glyph_target(runtime, target)) {
        set_result(ctx, kInvalidArgument);
        return;
    }
    const Glyph& glyph = rasterize_glyph(arg(ctx, 1));
    const std::uint32_t pitch = glyph.pitch();
    GlyphBuffer buffer(runtime.memory, target);
    // The record places the black box's top-left corner; the glyph's origin
    // is not applied.
    for (std::uint32_t r = 0; r < glyph.black_box_height; ++r) {
        // Signed 64-bit sums let a glyph hang over any edge: with x at -3, columns 0 to 2 are
        // skipped and column 3 lands on pixel 0. draw_pixel relies on this clipping.
        const std::int64_t y = std::int64_t{target.y} + r;
        if (y < 0 || y >= target.height) continue;
        for (std::uint32_t c = 0; c < glyph.black_box_width; ++c) {
            const std::int64_t x = std::int64_t{target.x} + c;
            // Rows in the bitmap are pitch bytes apart, which need not equal the box width. The
            // size test below skips pixels the bitmap does not hold.
            const std::size_t at = std::size_t{r} * pitch + c;
            if (x < 0 || x >= target.width || at >= glyph.bitmap.size()) continue;
            draw_pixel(buffer, target, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), glyph.bitmap[at]);
        }
    }
    // A glyph clipped away entirely still counts as success.
    set_result(ctx, 0u);
}

// ---- Registration ----

void NativeFont::install(Runtime& runtime) {
    using Row = quennivar::HleMethodRow<NativeFont>;
    // Registered in this order, the library's own, rather than by NID.
    static constexpr Row rows[] = {
        {0x67F17ED7, &NativeFont::new_library},      {0x27F6E642, &NativeFont::number_of_fonts},
        {0xBC75D85B, &NativeFont::font_list},        {0xA834319D, &NativeFont::open_font},
        {0x3AEA8CB6, &NativeFont::close_font},       {0x574B6FBC, &NativeFont::done_library},
        {0x0DA7535E, &NativeFont::font_info},        {0xDCC80C2F, &NativeFont::char_info},
        {0x980F4895, &NativeFont::char_glyph_image},
    };
    // The handlers work on this very object, which cannot be copied, so it has to outlive their
    // use by the runtime.
    quennivar::register_hle_table(runtime, "sceLibFont", *this, rows);
}

}  // namespace kelvra2::font
