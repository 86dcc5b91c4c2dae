/*
 * Checks guest memory against the PSP address map: scratchpad, EDRAM with its mirrors, and main
 * RAM with its aliases. Each test builds its own GuestMemory, writes through one access path and
 * often reads back through another, so the checked, plain, ranged and host-pointer paths must
 * agree on where a byte lives. Failures are compared by their exact text, and several tests then
 * read memory again to show that a refused operation changed nothing.
 */
#include <gtest/gtest.h>

#include <vector>

#include "runtime/error.hpp"
#include "runtime/guest_memory.hpp"
#include "tests/support/error_of.hpp"

namespace {

using kelvra2::test::error_of;
using quennivar::GuestMemory;

// Builds the expected error text. For a single load or store the address is the first byte that
// falls outside, which need not be the address the caller passed.
std::string access_error(std::uint32_t address) {
    return "Guest memory access outside PSP RAM/EDRAM at " + quennivar::format_hex32(address);
}

TEST(GuestMemory, RamSizeMustBe32Or64MiB) {
    EXPECT_EQ(error_of([] { GuestMemory m(48u << 20); }), "PSP RAM size must be 32 MiB or 64 MiB");
    GuestMemory m64(quennivar::kRamSize64);
    // The limit is the last RAM offset at which a whole four-byte word still fits.
    EXPECT_EQ(m64.limit32(), quennivar::kRamSize64 - 4);
}

TEST(GuestMemory, RegionBoundariesForCheckedBytes) {
    GuestMemory m(quennivar::kRamSize32);
    struct Case {
        std::uint32_t address;
        bool inside;
    };
    // The rows sit on both sides of each region's edge: 16 KiB of scratchpad, the 8 MiB EDRAM
    // window and 32 MiB of RAM. The rows starting with 8, A and 4 are RAM addresses with upper
    // bits set, which are ignored.
    const Case cases[] = {
        {0x00010000, true},  {0x00013FFF, true},  {0x00014000, false}, {0x0000FFFF, false}, {0x04000000, true},
        {0x047FFFFF, true},  {0x04800000, false}, {0x07FFFFFF, false}, {0x08000000, true},  {0x09FFFFFF, true},
        {0x0A000000, false}, {0x88000000, true},  {0xA8000000, true},  {0x48000000, true},  {0x00000000, false},
    };
    for (const Case& c : cases) {
        if (c.inside) {
            m.write8_checked(c.address, 0x5A);
            EXPECT_EQ(m.read8_checked(c.address), 0x5A) << std::hex << c.address;
        } else {
            EXPECT_EQ(error_of([&] { m.read8_checked(c.address); }), access_error(c.address));
            EXPECT_EQ(error_of([&] { m.write8_checked(c.address, 1); }), access_error(c.address));
        }
    }
    GuestMemory m64(quennivar::kRamSize64);
    m64.write8_checked(0x0A000000, 1);
    EXPECT_EQ(m64.read8_checked(0x0BFFFFFF), 0);
    EXPECT_EQ(error_of([&] { m64.read8_checked(0x0C000000); }), access_error(0x0C000000));
}

TEST(GuestMemory, AliasesAndEdramMirrors) {
    GuestMemory m(quennivar::kRamSize32);
    m.write32_checked(0x08800000, 0x11223344);
    // These differ from 0x08800000 in the top three address bits only, so all of them reach the
    // word written above.
    for (std::uint32_t alias : {0x28800000u, 0x48800000u, 0x88800000u, 0xA8800000u, 0xE8800000u}) {
        EXPECT_EQ(m.read32_checked(alias), 0x11223344u);
    }
    m.write8_checked(0x04000010, 0xAB);
    // EDRAM repeats every 2 MiB, so the byte at offset 0x10 shows up again at 0x200010, 0x400010
    // and 0x600010.
    for (std::uint32_t mirror : {0x04200010u, 0x04400010u, 0x04600010u}) EXPECT_EQ(m.read8(mirror), 0xAB);
}

TEST(GuestMemory, LittleEndianAndStraddling) {
    GuestMemory m(quennivar::kRamSize32);
    m.write32(0x08000000, 0xA1B2C3D4);
    EXPECT_EQ(m.read8(0x08000000), 0xD4);
    EXPECT_EQ(m.read16(0x08000002), 0xA1B2);
    // A word two bytes before a 2 MiB boundary of the EDRAM window wraps.
    m.write8_checked(0x041FFFFE, 1);
    m.write8_checked(0x041FFFFF, 2);
    m.write8_checked(0x04000000, 3);
    m.write8_checked(0x04000001, 4);
    EXPECT_EQ(m.read32_checked(0x041FFFFE), 0x04030201u);
    EXPECT_EQ(m.read32(0x041FFFFE), 0x04030201u);
    // Scratchpad goes byte by byte.
    m.write32(0x00010000, 0xCAFEBABE);
    EXPECT_EQ(m.read32(0x00010000), 0xCAFEBABEu);
}

TEST(GuestMemory, CheckedStoreLeavingRamWritesNothing) {
    GuestMemory m(quennivar::kRamSize32);
    m.write16_checked(0x09FFFFFE, 0x7777);
    // Bytes 0x09FFFFFE and 0x09FFFFFF are inside RAM and the next two are not. The store has to
    // find that out before it writes, or the 0x7777 read below would be half replaced.
    EXPECT_EQ(error_of([&] { m.write32_checked(0x09FFFFFE, 0x12345678); }), access_error(0x0A000000));
    EXPECT_EQ(m.read16_checked(0x09FFFFFE), 0x7777);
    EXPECT_EQ(error_of([&] { m.read32_checked(0x09FFFFFE); }), access_error(0x0A000000));
    EXPECT_EQ(error_of([&] { m.read32(0x09FFFFFE); }), access_error(0x0A000000));
}

TEST(GuestMemory, UnalignedWordMergesAtEachOffset) {
    GuestMemory m(quennivar::kRamSize32);
    const std::uint32_t base = 0x08001000;
    const std::uint32_t w = 0x44332211;
    const std::uint32_t r = 0xAABBCCDD;
    struct Case {
        std::uint32_t k, lwl, lwr, swl, swr;
    };
    // MIPS little-endian merges of W = 0x44332211 and R = 0xAABBCCDD.
    const Case cases[] = {
        {0, 0x11BBCCDD, 0x44332211, 0x443322AA, 0xAABBCCDD},
        {1, 0x2211CCDD, 0xAA443322, 0x4433AABB, 0xBBCCDD11},
        {2, 0x332211DD, 0xAABB4433, 0x44AABBCC, 0xCCDD2211},
        {3, 0x44332211, 0xAABBCC44, 0xAABBCCDD, 0xDD332211},
    };
    // For k = 1, load left puts the word's low half 0x2211 above the register's 0xCCDD, and load
    // right moves 0x443322 down under the register's top byte 0xAA. The stores do the reverse:
    // left writes 0xAABB into the word's low half, right writes 0xBBCCDD above the kept byte 0x11.
    for (const Case& c : cases) {
        m.write32(base, w);
        EXPECT_EQ(m.load_word_left(base + c.k, r), c.lwl) << c.k;
        EXPECT_EQ(m.load_word_right(base + c.k, r), c.lwr) << c.k;
        m.store_word_left(base + c.k, r);
        EXPECT_EQ(m.read32(base), c.swl) << c.k;
        // The left store has changed the word, so it is put back before the right store is
        // measured.
        m.write32(base, w);
        m.store_word_right(base + c.k, r);
        EXPECT_EQ(m.read32(base), c.swr) << c.k;
    }
    // The same merges outside RAM go through the slow word path.
    m.write32(0x04000100, w);
    EXPECT_EQ(m.load_word_left(0x04000101, r), 0x2211CCDDu);
    m.store_word_right(0x04000102, r);
    EXPECT_EQ(m.read32(0x04000100), 0xCCDD2211u);
}

TEST(GuestMemory, ValidRange) {
    GuestMemory m(quennivar::kRamSize32);
    // An empty range is accepted right at the end of RAM, but not at the end of the EDRAM window
    // or of the scratchpad.
    EXPECT_TRUE(m.valid_range(0x0A000000, 0));
    EXPECT_FALSE(m.valid_range(0x04800000, 0));
    EXPECT_FALSE(m.valid_range(0x00014000, 0));
    EXPECT_TRUE(m.valid_range(0x08000000, quennivar::kRamSize32));
    EXPECT_FALSE(m.valid_range(0x08000000, quennivar::kRamSize32 + 1ull));
    EXPECT_TRUE(m.valid_range(0x04000000, 0x800000));
    EXPECT_FALSE(m.valid_range(0x04000000, 0x800001));
    EXPECT_TRUE(m.valid_range(0x00010000, 0x4000));
    EXPECT_FALSE(m.valid_range(0x00013FFF, 2));
    // The length is 64 bits wide. Cut to 32 bits it would be 0 and the range would pass.
    EXPECT_FALSE(m.valid_range(0x08000000, 0x100000000ull));
}

TEST(GuestMemory, RangedCopiesWrapInTheEdramWindow) {
    GuestMemory m(quennivar::kRamSize32);
    std::vector<std::uint8_t> bytes(3u << 20);
    // The product repeats every 256 bytes, so the MiB number is added to tell the MiBs apart:
    // offset 0 of the three holds 0, 1 and 2.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 20));
    m.copy_in(0x04000000, bytes);
    // The last MiB landed over EDRAM offset 0.
    EXPECT_EQ(m.read8(0x04000000), bytes[2u << 20]);
    EXPECT_EQ(m.read8(0x040FFFFF), bytes[(3u << 20) - 1]);
    EXPECT_EQ(m.read8(0x04100000), bytes[1u << 20]);
    // Three MiB wrap inside the 2 MiB of EDRAM and so have no single run of host bytes; exactly 2
    // MiB from the start do.
    EXPECT_EQ(m.host_pointer(0x04000000, 3u << 20), nullptr);
    EXPECT_NE(m.host_pointer(0x04000000, 2u << 20), nullptr);

    std::vector<std::uint8_t> out(16);
    m.copy_out(0x041FFFF8, out);
    // The first eight bytes come from the end of EDRAM, and the ninth is already the byte at
    // offset 0.
    EXPECT_EQ(out[8], m.read8(0x04000000));

    m.zero(0x04000000, 16);
    EXPECT_EQ(m.read32(0x04000000), 0u);
    // A ranged operation names the start of its range in the error, unlike a single load or store,
    // which names the first byte outside.
    EXPECT_EQ(error_of([&] { m.copy_in(0x09FFFFFF, bytes); }), access_error(0x09FFFFFF));
    EXPECT_EQ(error_of([&] { m.zero(0x00013FF0, 0x20); }), access_error(0x00013FF0));
    EXPECT_EQ(m.read8(0x09FFFFFF), 0) << "a failed copy touches no byte";
}

TEST(GuestMemory, HostPointers) {
    GuestMemory m(quennivar::kRamSize32);
    EXPECT_EQ(m.host_pointer(0x08000000, 4), m.ram_base());
    EXPECT_EQ(m.host_pointer(0x88000010, 4), m.ram_base() + 0x10);
    EXPECT_EQ(m.host_pointer(0x09FFFFFF, 2), nullptr);
    EXPECT_EQ(m.host_pointer(0x08000000, 0x100000000ull), nullptr);
    EXPECT_NE(m.host_pointer(0x00010000, 0x4000), nullptr);
    const GuestMemory& constant = m;
    EXPECT_EQ(constant.host_pointer(0x08000000, 1), m.ram_base());
}

TEST(GuestMemory, Strings) {
    GuestMemory m(quennivar::kRamSize32);
    const std::uint8_t text[] = {'a', 'b', 'c', 0};
    m.copy_in(0x08000100, text);
    // The limit counts the terminator, so three letters need a limit of 4, and 3 is one too few.
    EXPECT_EQ(m.read_string(0x08000100, 4), "abc");
    EXPECT_EQ(error_of([&] { m.read_string(0x08000100, 3); }), "Unterminated guest string at 0x08000100");
    EXPECT_EQ(error_of([&] { m.read_string(0x08000100, 0); }), "Unterminated guest string at 0x08000100");
    m.write8(0x09FFFFFF, 'x');
    // The search runs off the end of RAM before it reaches its limit of 8, so the access error is
    // raised and not the one for an unterminated string.
    EXPECT_EQ(error_of([&] { m.read_string(0x09FFFFFF, 8); }), access_error(0x0A000000));
}

}  // namespace
