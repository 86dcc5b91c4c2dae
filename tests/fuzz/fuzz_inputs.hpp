#pragma once
// The input layouts of the fuzz targets that do not take a file as it is,
// shared by each target (which reads them) and by the seed writer (which
// writes its seeds in them). Every layout reads any bytes: missing fields
// are zero, surplus bytes are data.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace kelvra2::fuzz {

using Bytes = std::vector<std::uint8_t>;

// Reads little-endian fields from the front of the input; past its end
// every field is zero.
class InputReader {
public:
    explicit InputReader(std::span<const std::uint8_t> input) : input_(input) {}

    std::uint8_t u8() { return at_ < input_.size() ? input_[at_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
    std::uint32_t u32() { return u16() | static_cast<std::uint32_t>(u16()) << 16; }
    bool done() const { return at_ >= input_.size(); }
    // The bytes not read yet.
    std::span<const std::uint8_t> rest() const { return input_.subspan(std::min(at_, input_.size())); }
    // The next count bytes (fewer at the end).
    std::span<const std::uint8_t> take(std::size_t count) {
        const std::span<const std::uint8_t> taken = rest().first(std::min(count, rest().size()));
        at_ += taken.size();
        return taken;
    }

private:
    std::span<const std::uint8_t> input_;
    std::size_t at_ = 0;
};

inline void put8(Bytes& out, std::uint32_t value) { out.push_back(static_cast<std::uint8_t>(value)); }
inline void put16(Bytes& out, std::uint32_t value) {
    put8(out, value);
    put8(out, value >> 8);
}
inline void put32(Bytes& out, std::uint32_t value) {
    put16(out, value);
    put16(out, value >> 16);
}

// ---- ge_display_list_fuzzer ----
// The input is copied into guest memory at kGeListAddress and run from there
// as a display list; every word around it is END. Vertex, index,
// texture and patch addresses of a seed point into the input itself
// (BASE 0x08, then the low 24 bits of an address in it).
inline constexpr std::uint32_t kGeListAddress = 0x08A00000;
inline constexpr std::size_t kGeMaxInput = 0x10000;

// ---- texture_decoding_fuzzer ----
// A header of texture registers, then the bytes placed at the texture's
// address; the CLUT lies in the same bytes at clut_offset.
struct TextureHeader {
    std::uint8_t format = 0;         // 0xC3 bits 0-3
    std::uint8_t width_log2 = 0;     // 0xB8 bits 0-3
    std::uint8_t height_log2 = 0;    // 0xB8 bits 8-11
    std::uint8_t flags = 0;          // bit 0 swizzled
    std::uint16_t buffer_width = 0;  // 0xA8 bits 0-15
    std::uint32_t clut_mode = 0;     // 0xC5: format, shift, mask, start
    std::uint8_t region = 0;         // where the texture lies, see kTextureRegions
    std::uint32_t offset = 0;        // into that region
    std::uint32_t clut_offset = 0;   // from the texture address
};
inline constexpr std::size_t kTextureHeaderBytes = 18;

inline Bytes texture_input(const TextureHeader& header, std::span<const std::uint8_t> data) {
    Bytes out;
    put8(out, header.format);
    put8(out, header.width_log2);
    put8(out, header.height_log2);
    put8(out, header.flags);
    put16(out, header.buffer_width);
    put32(out, header.clut_mode);
    put8(out, header.region);
    put32(out, header.offset);
    put32(out, header.clut_offset);
    put8(out, 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline TextureHeader read_texture_header(InputReader& in) {
    TextureHeader header;
    header.format = in.u8();
    header.width_log2 = in.u8();
    header.height_log2 = in.u8();
    header.flags = in.u8();
    header.buffer_width = in.u16();
    header.clut_mode = in.u32();
    header.region = in.u8();
    header.offset = in.u32();
    header.clut_offset = in.u32();
    (void)in.u8();
    return header;
}

// ---- atrac_fuzzer ----
// A control byte (bits 0-1: how much of the file the guest buffer first
// holds, a whole file, half of it or 2,048 bytes; bit 2: ATRAC3 instead of
// ATRAC3plus; bits 4-7: the loop count + 1, 0 meaning for ever), then the
// sound's RIFF/WAVE file as the game keeps it.
inline constexpr std::size_t kAtracMaxInput = 0x20000;

// ---- movie_fuzzer ----
// A PSMF movie file: its first 2,048 bytes are the header the player checks,
// the rest the packs the ring callback delivers.

// ---- sas_fuzzer ----
// Calls to the mixer: a count of VAG bytes (16 bits), the VAG bytes (placed
// in guest memory at kSasVagAddress), then calls of 18 bytes each: the
// call's index (SasCall), a voice and four argument words. a0 is the core;
// a call on a voice takes the voice in a1 and the words in a2 to a5, any
// other call the words in a1 to a4. A VAG address below 0x10000 is an offset
// into the VAG bytes. A mix writes to kSasOutputAddress, or to the first
// word when the voice has bit 7 set, and takes the volumes from the second
// and third.
inline constexpr std::uint32_t kSasVagAddress = 0x08900000;
inline constexpr std::uint32_t kSasOutputAddress = 0x08A00000;
inline constexpr std::uint32_t kSasCoreAddress = 0x08B00000;
inline constexpr std::size_t kSasMaxCalls = 96;
inline constexpr std::size_t kSasMaxMixes = 12;

enum SasCall : std::uint8_t {
    kSasInit,
    kSasMix,
    kSasMixAdding,
    kSasSetVag,
    kSasSetNoise,
    kSasSetPitch,
    kSasSetVolumes,
    kSasKeyOn,
    kSasKeyOff,
    kSasSetPause,
    kSasEnvelopeWords,
    kSasEnvelopeRates,
    kSasEnvelopeModes,
    kSasSustainLevel,
    kSasEnvelopeHeight,
    kSasSetGrain,
    kSasSetOutputMode,
    kSasEffectType,
    kSasEffectParameters,
    kSasEffectVolumes,
    kSasEffectPaths,
    kSasEndFlags,
    kSasPauseFlags,
    kSasCallCount,
};

struct SasCallInput {
    SasCall call = kSasInit;
    std::uint8_t voice = 0;
    std::uint32_t args[4] = {};
};
inline constexpr std::size_t kSasCallBytes = 18;

inline Bytes sas_input(std::span<const std::uint8_t> vag, std::span<const SasCallInput> calls) {
    Bytes out;
    put16(out, static_cast<std::uint32_t>(vag.size()));
    out.insert(out.end(), vag.begin(), vag.end());
    for (const SasCallInput& call : calls) {
        put8(out, call.call);
        put8(out, call.voice);
        for (const std::uint32_t word : call.args) put32(out, word);
    }
    return out;
}

inline SasCallInput read_sas_call(InputReader& in) {
    SasCallInput call;
    call.call = static_cast<SasCall>(in.u8() % kSasCallCount);
    call.voice = in.u8();
    for (std::uint32_t& word : call.args) word = in.u32();
    return call;
}

// ---- input_script_fuzzer ----
// Text: the timed script up to the first line feed, then one live-input
// line per frame.

// ---- settings_fuzzer ----
// A settings file as it is.

}  // namespace kelvra2::fuzz
