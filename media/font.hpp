#pragma once
// The PSP font library ("sceLibFont") served by one host font: every font
// the game opens is the same 18-pixel sans-serif face with 65-level
// anti-aliased glyphs, describing itself as "Arial (native substitute)". The
// library keeps what the game can observe: libraries made with the game's
// own allocator (called synchronously as a nested guest call), fonts opened
// and closed per library up to a limit, font and character records in 26.6
// fixed point and floats, and glyph images drawn into the game's buffers in
// the pixel format it asks for.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "kernel/early_kernel.hpp"
#include "platform/glyphs/glyph_source.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::font {

// The library's answers to the guest, in its error word or in v0.
namespace font_errors {
inline constexpr std::uint32_t kAllocationFailed = 0x80460001;
inline constexpr std::uint32_t kUnknownHandle = 0x80460002;
inline constexpr std::uint32_t kInvalidArgument = 0x80460003;
inline constexpr std::uint32_t kTooManyFonts = 0x80460009;
}  // namespace font_errors

inline constexpr std::uint32_t kPixelHeight = 18;
inline constexpr std::uint32_t kMaxFontsPerLibrary = 9;
inline constexpr std::uint32_t kLibraryBlockSize = 256;
// Guest record sizes.
inline constexpr std::uint32_t kLibraryParametersSize = 44;
inline constexpr std::uint32_t kFontInfoSize = 264;
inline constexpr std::uint32_t kFontStyleSize = 168;
inline constexpr std::uint32_t kCharInfoSize = 60;
inline constexpr std::uint32_t kGlyphImageRecordSize = 24;

// A guest callback run to completion ends when it returns here; no code
// lives at this address.
inline constexpr std::uint32_t kCallbackReturnAddress = 0x0FFF0000;
inline constexpr std::uint32_t kCallbackDispatchBudget = 10000;

class NativeFont {
public:
    struct Library {
        std::uint32_t user_data = 0;  // passed back to the callbacks
        std::uint32_t allocate = 0;   // guest entry: (user data, size) -> address
        std::uint32_t free = 0;       // guest entry: (user data, address)
        std::uint32_t font_limit = 0;
        std::uint32_t open_count = 0;
    };
    using Glyph = platform::GlyphImage;

    // Serves the first font file of the list that loads. When none does,
    // writes a "[font] " line naming them and throws quennivar::Error
    // "Cannot initialize native diagnostic font".
    explicit NativeFont(kernel::EarlyKernel& kernel,
                        std::span<const std::filesystem::path> font_files = platform::default_sans_font_paths());
    ~NativeFont();
    NativeFont(const NativeFont&) = delete;
    NativeFont& operator=(const NativeFont&) = delete;

    // Registers the nine handlers of "sceLibFont".
    void install(quennivar::Runtime& runtime);

    // The glyph of the character code's low 16 bits. The host font renders
    // each character once; later calls reuse its image (the face and size
    // never change). Throws quennivar::Error when the host renderer fails.
    const Glyph& rasterize_glyph(std::uint32_t code) const;
    const platform::TextMetrics& text_metrics() const { return glyphs_->metrics(); }
    // The start-up report's line naming the host font that serves.
    std::string report_line() const;

    // Writes code to the word at address when those bytes are guest memory.
    static void store_error(quennivar::Runtime& runtime, std::uint32_t address, std::uint32_t code);

    // ---- Handlers (arguments in a0 onward, result in v0) ----

    // The allocator and free callbacks run inside these, on a copy of the
    // caller's context; a callback that switches threads ends the run.
    void new_library(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void done_library(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void number_of_fonts(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void font_list(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void open_font(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void close_font(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void font_info(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void char_info(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void char_glyph_image(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);

    // Open libraries by the address of their 256-byte block (the handle),
    // and open fonts by handle with the library each belongs to.
    std::map<std::uint32_t, Library> libraries;
    std::map<std::int32_t, std::uint32_t> fonts;

private:
    kernel::EarlyKernel& kernel_;
    std::unique_ptr<platform::GlyphSource> glyphs_;
    // Bounded: a game that walks through many characters starts over.
    mutable std::unordered_map<std::uint16_t, Glyph> rendered_;
};

// Runs the guest function at entry with (first, second) in a0 and a1 to its
// return, on a copy of the caller's context whose stack pointer lies 256
// bytes below the caller's, and gives its v0. The caller's context is never
// changed; the callback's memory writes stay. Throws quennivar::Error when
// the caller's stack has no room for the callback, when no function is at a
// pc it reaches, when it stops the run or switches guest threads, and when it
// has not returned after 10,000 dispatches.
std::uint32_t run_font_allocator_callback(kernel::EarlyKernel& kernel, quennivar::Runtime& runtime,
                                          const quennivar::AllegrexContext& caller, std::uint32_t entry,
                                          std::uint32_t first, std::uint32_t second);

}  // namespace kelvra2::font
