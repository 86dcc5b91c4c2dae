// The loads and stores of translated code: which accesses take the inline
// RAM path and which go to GuestMemory, and the unaligned-word merges.
//
// The view under test points its RAM base at a shadow buffer of its own, so
// an inline access lands in the shadow while a slow one reaches the
// runtime's guest memory: the two paths can be told apart.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/runtime.hpp"
#include "translated/guest_memory_view.hpp"

namespace {

using quennivar::GuestMemoryView;
using quennivar::RamWindow;
using quennivar::Runtime;
namespace allegrex = quennivar::allegrex;

constexpr std::uint32_t kRamEnd = 0x0A000000;  // first byte past 32 MiB of RAM

enum class Path { inline_ram, guest_memory, access_error };

const char* name(Path p) {
    switch (p) {
        case Path::inline_ram: return "inline";
        case Path::guest_memory: return "guest memory";
        case Path::access_error: return "access error";
    }
    return "?";
}

class ViewPaths : public testing::Test {
protected:
    ViewPaths()
        : shadow(runtime.memory.ram_size()),
          view(&runtime, shadow.data(), runtime.memory.limit8(), runtime.memory.limit16(), runtime.memory.limit32(),
               false) {}

    // Distinct bytes in the shadow (0xA0...) and in guest memory (0xB0...)
    // for the four bytes at a guest address (only where each can hold them).
    void mark(std::uint32_t address) {
        const std::uint32_t offset = (address & quennivar::kAddressMask) - quennivar::kRamBase;
        for (std::uint32_t i = 0; i < 4; ++i) {
            if (offset + i < shadow.size()) shadow[offset + i] = static_cast<std::uint8_t>(0xA0 + i);
            if (runtime.memory.valid_range(address + i, 1)) {
                runtime.memory.write8_checked(address + i, static_cast<std::uint8_t>(0xB0 + i));
            }
        }
    }

    Runtime runtime{quennivar::kRamSize32};
    std::vector<std::uint8_t> shadow;
    GuestMemoryView view;
    // What a body holds in its locals.
    quennivar::RamWindow ram = quennivar::RamWindow::of(view);
};

struct Access {
    std::uint32_t address;
    int width;
    Path path;
};

// Each width at its last inline offset and the first offset past it, RAM
// through an alias, and the regions that are never inline.
const Access kAccesses[] = {
    {kRamEnd - 4, 4, Path::inline_ram},   {kRamEnd - 3, 4, Path::access_error}, {kRamEnd - 2, 2, Path::inline_ram},
    {kRamEnd - 1, 2, Path::access_error}, {kRamEnd - 1, 1, Path::inline_ram},   {kRamEnd, 1, Path::access_error},
    {0x48000000, 4, Path::inline_ram},    {0x88000101, 4, Path::inline_ram},    {0x08000002, 2, Path::inline_ram},
    {0x04000000, 4, Path::guest_memory},  {0x04000001, 2, Path::guest_memory},  {0x00010000, 4, Path::guest_memory},
    {0x00010003, 1, Path::guest_memory},  {0x07FFFFFC, 4, Path::access_error},
};

TEST_F(ViewPaths, LoadsTakeTheInlinePathOnlyInsideRam) {
    for (const Access& a : kAccesses) {
        SCOPED_TRACE(quennivar::format_hex32(a.address) + " width " + std::to_string(a.width) + " " + name(a.path));
        mark(a.address);
        const auto load = [&] {
            switch (a.width) {
                case 1: return allegrex::lbu(ram, a.address, 0u);
                case 2: return allegrex::lhu(ram, a.address, 0u);
                default: return allegrex::lw(ram, a.address, 0u);
            }
        };
        const std::uint32_t inline_value = a.width == 1 ? 0xA0 : a.width == 2 ? 0xA1A0 : 0xA3A2A1A0;
        const std::uint32_t memory_value = a.width == 1 ? 0xB0 : a.width == 2 ? 0xB1B0 : 0xB3B2B1B0;
        switch (a.path) {
            case Path::inline_ram: EXPECT_EQ(load(), inline_value); break;
            case Path::guest_memory: EXPECT_EQ(load(), memory_value); break;
            case Path::access_error: EXPECT_THROW(load(), quennivar::Error); break;
        }
    }
}

TEST_F(ViewPaths, StoresTakeTheInlinePathOnlyInsideRam) {
    for (const Access& a : kAccesses) {
        SCOPED_TRACE(quennivar::format_hex32(a.address) + " width " + std::to_string(a.width) + " " + name(a.path));
        mark(a.address);
        const auto store = [&] {
            switch (a.width) {
                case 1: allegrex::sb(ram, a.address, 0u, 0xFFFFFF11); break;
                case 2: allegrex::sh(ram, a.address, 0u, 0xFFFF2211); break;
                default: allegrex::sw(ram, a.address, 0u, 0x44332211); break;
            }
        };
        const std::uint32_t offset = (a.address & quennivar::kAddressMask) - quennivar::kRamBase;
        switch (a.path) {
            case Path::inline_ram:
                store();
                EXPECT_EQ(shadow[offset], 0x11);
                EXPECT_EQ(runtime.memory.read8_checked(a.address), 0xB0);
                break;
            case Path::guest_memory:
                store();
                EXPECT_EQ(runtime.memory.read8_checked(a.address), 0x11);
                // Only the value's own bytes change.
                if (a.width < 4) {
                    EXPECT_EQ(runtime.memory.read8_checked(a.address + a.width), 0xB0 + a.width);
                }
                break;
            case Path::access_error:
                // A straddling store fails before it writes any byte.
                try {
                    store();
                    ADD_FAILURE() << "no access error";
                } catch (const quennivar::Error& e) {
                    const std::uint32_t bad =
                        a.address < kRamEnd && a.address >= quennivar::kRamBase ? kRamEnd : a.address;
                    EXPECT_EQ(std::string(e.what()),
                              "Guest memory access outside PSP RAM/EDRAM at " + quennivar::format_hex32(bad));
                }
                if (a.address < kRamEnd && a.address >= quennivar::kRamBase) {
                    EXPECT_EQ(runtime.memory.read8_checked(a.address), 0xB0);
                }
                break;
        }
    }
}

// The inline test looks at the base register with room for any 16-bit
// offset; an access through a base near either end of RAM, or past it,
// takes the exact test out of line. Either way the bytes are those of
// base + offset, and only RAM is reached in place.
TEST_F(ViewPaths, BaseAndOffsetReachTheBytesOfTheirSum) {
    struct Row {
        std::uint32_t base, offset;
        Path path;
    };
    const Row rows[] = {
        {0x08800000, 0x00007FFC, Path::inline_ram},  // far inside, the largest word offset
        {0x08800000, 0xFFFF8000, Path::inline_ram},  // far inside, the most negative offset
        {0x08000010, 0xFFFFFFF0, Path::inline_ram},  // near the start: the first word of RAM
        {0x08000010, 0xFFFFFFEC, Path::access_error},
        {kRamEnd - 0x10, 0x0000000C, Path::inline_ram},  // near the end: the last word
        {kRamEnd - 0x10, 0x0000000D, Path::access_error},
        {0x48800000, 0x00000004, Path::inline_ram},  // an alias of RAM
        {0x04000000, 0x00000100, Path::guest_memory},
        {0x00010000, 0x00000010, Path::guest_memory},
    };
    for (const Row& r : rows) {
        const std::uint32_t address = r.base + r.offset;
        SCOPED_TRACE(quennivar::format_hex32(r.base) + " + " + quennivar::format_hex32(r.offset) + " " + name(r.path));
        mark(address);
        switch (r.path) {
            case Path::inline_ram:
                EXPECT_EQ(allegrex::lw(ram, r.base, r.offset), 0xA3A2A1A0u);
                allegrex::sw(ram, r.base, r.offset, 0x44332211);
                EXPECT_EQ(shadow[(address & quennivar::kAddressMask) - quennivar::kRamBase], 0x11);
                break;
            case Path::guest_memory:
                EXPECT_EQ(allegrex::lw(ram, r.base, r.offset), 0xB3B2B1B0u);
                allegrex::sw(ram, r.base, r.offset, 0x44332211);
                EXPECT_EQ(runtime.memory.read32_checked(address), 0x44332211u);
                break;
            case Path::access_error:
                EXPECT_THROW(allegrex::lw(ram, r.base, r.offset), quennivar::Error);
                EXPECT_THROW(allegrex::sw(ram, r.base, r.offset, 0), quennivar::Error);
                break;
        }
    }
}

TEST_F(ViewPaths, LoadsExtendByTheirSignedness) {
    std::memcpy(shadow.data(), "\x80\x80\x00\x00", 4);
    EXPECT_EQ(allegrex::lb(ram, 0x08000000, 0u), 0xFFFFFF80u);
    EXPECT_EQ(allegrex::lbu(ram, 0x08000000, 0u), 0x00000080u);
    EXPECT_EQ(allegrex::lh(ram, 0x08000001, 0u), 0x00000080u);
    std::memcpy(shadow.data(), "\x00\x80\x7F\x00", 4);
    EXPECT_EQ(allegrex::lh(ram, 0x08000000, 0u), 0xFFFF8000u);
    EXPECT_EQ(allegrex::lhu(ram, 0x08000000, 0u), 0x00008000u);
    EXPECT_EQ(allegrex::lb(ram, 0x08000002, 0u), 0x0000007Fu);
    // An odd address is read as it is, without any alignment fault.
    EXPECT_EQ(allegrex::lw(ram, 0x08000001, 0u), 0x00007F80u);
    // The slow path extends alike.
    runtime.memory.write16_checked(0x00010000, 0x8080);
    EXPECT_EQ(allegrex::lb(ram, 0x00010000, 0u), 0xFFFFFF80u);
    EXPECT_EQ(allegrex::lh(ram, 0x00010000, 0u), 0xFFFF8080u);
}

// LWL, LWR, SWL and SWR at each byte offset of the aligned word 0x44332211
// (bytes 11 22 33 44 from the lowest address) with the register 0xAABBCCDD.
TEST_F(ViewPaths, UnalignedWordMergesAtEveryByteOffset) {
    struct Row {
        std::uint32_t offset;
        std::uint32_t lwl, lwr, swl, swr;
    };
    const Row rows[] = {
        {0, 0x11BBCCDD, 0x44332211, 0x443322AA, 0xAABBCCDD},
        {1, 0x2211CCDD, 0xAA443322, 0x4433AABB, 0xBBCCDD11},
        {2, 0x332211DD, 0xAABB4433, 0x44AABBCC, 0xCCDD2211},
        {3, 0x44332211, 0xAABBCC44, 0xAABBCCDD, 0xDD332211},
    };
    const std::uint32_t regions[] = {0x08100000, 0x04000100, 0x00010100};
    for (std::uint32_t base : regions) {
        for (const Row& r : rows) {
            SCOPED_TRACE(quennivar::format_hex32(base + r.offset));
            const std::uint32_t address = base + r.offset;
            runtime.memory.write32_checked(base, 0x44332211);
            EXPECT_EQ(allegrex::lwl(ram, address, 0u, 0xAABBCCDD), r.lwl);
            EXPECT_EQ(allegrex::lwr(ram, address, 0u, 0xAABBCCDD), r.lwr);
            allegrex::swl(ram, address, 0u, 0xAABBCCDD);
            EXPECT_EQ(runtime.memory.read32_checked(base), r.swl);
            runtime.memory.write32_checked(base, 0x44332211);
            allegrex::swr(ram, address, 0u, 0xAABBCCDD);
            EXPECT_EQ(runtime.memory.read32_checked(base), r.swr);
        }
    }
    // The merges reach guest memory itself, never the view's inline base.
    EXPECT_EQ(shadow[0x100000], 0);

    // LWR at A and LWL at A + 3 load the unaligned word at A; SWR and SWL
    // store one.
    const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    runtime.memory.copy_in(0x08100000, bytes);
    std::uint32_t reg = allegrex::lwr(ram, 0x08100001, 0u, 0);
    reg = allegrex::lwl(ram, 0x08100004, 0u, reg);
    EXPECT_EQ(reg, 0x05040302u);
    allegrex::swr(ram, 0x08100002, 0u, 0xDDCCBBAA);
    allegrex::swl(ram, 0x08100005, 0u, 0xDDCCBBAA);
    EXPECT_EQ(runtime.memory.read32_checked(0x08100000), 0xBBAA0201u);
    EXPECT_EQ(runtime.memory.read32_checked(0x08100004), 0x0807DDCCu);
}

// The passes of a loop that runs while its counter differs from an end:
// exactly those of the guest loop, or 0 where the counter would wrap around
// before it meets the end.
TEST(LoopBases, PassesUntilTheCounterMeetsTheEnd) {
    struct Case {
        std::uint32_t counter, end;
        std::int32_t step;
        bool steps_first;
        std::uint64_t passes;
    };
    const Case cases[] = {
        {0x08800000, 0x08800010, 4, true, 4},
        {0x08800000, 0x08800010, 4, false, 5},
        {0x08800010, 0x08800000, -4, true, 4},
        {0x08800010, 0x08800000, -4, false, 5},
        {5, 5, 1, false, 1},
        {5, 5, 1, true, 0},  // one pass, or around all of 2^32
        {0, 0x0F, 2, true, 0},
        {0x10, 0, 4, true, 0},  // never equal; moving away
        {0, 0xFFFFFFFF, 1, true, 0xFFFFFFFF},
        {0, 0xFFFFFFFF, 1, false, 0x100000000},
        {0xFFFFFFF0, 0x10, 0x20, true, 0},  // meets the end only by wrapping
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(quennivar::format_hex32(c.counter) + " to " + quennivar::format_hex32(c.end) + " by " +
                     std::to_string(c.step) + (c.steps_first ? ", stepping first" : ", stepping in the delay slot"));
        EXPECT_EQ(allegrex::loop_passes(c.counter, c.end, c.step, c.steps_first), c.passes);
    }
}

// Whether a base stays in the inline window for all the values a loop gives
// it: both ends of its walk must pass the inline test of its accesses.
TEST_F(ViewPaths, BasesStayInTheWindowOnlyIfBothEndsDo) {
    constexpr std::uint32_t kFirst = quennivar::kRamBase + RamWindow::kNearBytes;  // the first inline base
    constexpr std::uint32_t kPastLoads = kFirst + RamWindow::kLoadEnd;
    struct Case {
        std::uint32_t base;
        std::int32_t stride;
        std::uint64_t passes;
        bool stored_through, stays;
    };
    const Case cases[] = {
        {0x08800000, 4, 100, false, true},
        {kFirst, 4, 10, false, true},
        {kFirst - 4, 4, 10, false, false},       // starts below the window
        {kPastLoads - 40, 4, 9, false, true},    // ends on the last inline base
        {kPastLoads - 40, 4, 10, false, false},  // ends one stride past it
        {kFirst + 40, -4, 10, false, true},
        {kFirst + 40, -4, 11, false, false},
        {0x08800000, 4, 0, false, false},     // a loop of unknown length
        {0xFFFFFFF0, 0x10, 1, false, false},  // wraps
        {0x08800000, 0x7FFF, 0x100000000, false, false},
        {0x08800000, 4, 100, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(quennivar::format_hex32(c.base) + " by " + std::to_string(c.stride) + " for " +
                     std::to_string(c.passes));
        EXPECT_EQ(allegrex::stays_in_window(ram, c.base, c.stride, c.passes, c.stored_through), c.stays);
    }
    // Under the write watch a stored-through base never stays: every store
    // must reach the watch.
    RamWindow watched = ram;
    watched.store_end = 0;
    EXPECT_TRUE(allegrex::stays_in_window(watched, 0x08800000, 4, 100, false));
    EXPECT_FALSE(allegrex::stays_in_window(watched, 0x08800000, 4, 100, true));
}

// A base its loop's head found in the window takes the inline path; one
// that the head did not find there keeps the whole test.
TEST_F(ViewPaths, AccessesSkipTheTestOnlyWhereTheLoopHeadFoundTheBase) {
    mark(0x08400000);
    EXPECT_EQ(allegrex::lw(ram, 0x08400000, 0u, true), 0xA3A2A1A0u);
    allegrex::sw(ram, 0x08400000, 0u, 0x11223344, true);
    EXPECT_EQ(allegrex::lw(ram, 0x08400000, 0u), 0x11223344u);
    mark(0x04000000);
    EXPECT_EQ(allegrex::lw(ram, 0x04000000, 0u, false), 0xB3B2B1B0u);
    EXPECT_THROW(allegrex::lw(ram, kRamEnd, 0u, false), quennivar::Error);
    EXPECT_THROW(allegrex::sw(ram, kRamEnd, 0u, 0, false), quennivar::Error);
}

TEST(GuestMemoryView, CopiesTheRuntimesMemory) {
    Runtime runtime{quennivar::kRamSize64};
    const GuestMemoryView view = GuestMemoryView::of(runtime);
    EXPECT_EQ(view.runtime, &runtime);
    EXPECT_EQ(view.ram_base, runtime.memory.ram_base());
    EXPECT_EQ(view.limit8, 0x3FFFFFFu);
    EXPECT_EQ(view.limit16, 0x3FFFFFEu);
    EXPECT_EQ(view.limit32, 0x3FFFFFCu);
    EXPECT_FALSE(view.watch_writes);
    // A body's window: the same base, and the bases that take the inline
    // path; without a view it is built from the runtime's memory the same
    // way.
    for (const RamWindow& ram : {RamWindow::of(view), RamWindow::of(runtime, nullptr)}) {
        EXPECT_EQ(ram.base, runtime.memory.ram_base());
        EXPECT_EQ(ram.memory, &runtime.memory);
        EXPECT_EQ(ram.store_end, 0x4000000u - 2 * RamWindow::kNearBytes);
        EXPECT_FALSE(ram.watch_writes);
    }
    const RamWindow ram = RamWindow::of(view);
    // With 64 MiB, 0x0A000000 is RAM and inline.
    allegrex::sw(ram, 0x0A000000, 0u, 0x12345678);
    EXPECT_EQ(runtime.memory.read32_checked(0x0A000000), 0x12345678u);
    EXPECT_EQ(allegrex::lw(ram, 0x4A000000, 0u), 0x12345678u);
}

}  // namespace
