// Block transfers inside guest memory: rectangles of 2- and 4-byte pixels,
// overlapping rectangles copied as moves, and transfers that leave guest
// memory.

#include "graphics/ge/block_transfer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/graphics/ge/support/ge_harness.hpp"

namespace {

using kelvra2::ge::execute_block_transfer;
using kelvra2::gpu::BlockTransfer;

constexpr std::uint32_t kArea = 0x08200000;
constexpr std::uint32_t kAreaSize = 0x10000;

class BlockTransfers : public ::testing::Test {
protected:
    BlockTransfers() : memory(quennivar::kRamSize32) {
        pattern.resize(kAreaSize);
        for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        memory.copy_in(kArea, pattern);
    }

    // The area after the transfer as a copy from an untouched source gives
    // it: every destination byte from the original pattern.
    std::vector<std::uint8_t> expected_after(const BlockTransfer& t) const {
        std::vector<std::uint8_t> bytes = pattern;
        for (std::uint32_t row = 0; row < t.height; ++row) {
            for (std::uint32_t i = 0; i < t.width * t.bytes_per_pixel; ++i) {
                const std::uint32_t from =
                    t.src_address - kArea + ((t.src_y + row) * t.src_stride + t.src_x) * t.bytes_per_pixel + i;
                const std::uint32_t to =
                    t.dst_address - kArea + ((t.dst_y + row) * t.dst_stride + t.dst_x) * t.bytes_per_pixel + i;
                bytes[to] = pattern[from];
            }
        }
        return bytes;
    }

    std::vector<std::uint8_t> area() const {
        std::vector<std::uint8_t> bytes(kAreaSize);
        memory.copy_out(kArea, bytes);
        return bytes;
    }

    quennivar::GuestMemory memory;
    std::vector<std::uint8_t> pattern;
};

TEST_F(BlockTransfers, CopiesRectanglesAsAnUntouchedSourceWould) {
    struct Case {
        std::string name;
        BlockTransfer transfer;
    };
    const auto t = [](std::uint32_t src, std::uint32_t src_stride, std::uint32_t sx, std::uint32_t sy,
                      std::uint32_t dst, std::uint32_t dst_stride, std::uint32_t dx, std::uint32_t dy, std::uint32_t w,
                      std::uint32_t h, std::uint32_t bpp) {
        return BlockTransfer{src, src_stride, sx, sy, dst, dst_stride, dx, dy, w, h, bpp};
    };
    const Case cases[] = {
        {"apart, 4-byte pixels", t(kArea, 64, 3, 2, kArea + 0x8000, 32, 1, 4, 10, 6, 4)},
        {"apart, 2-byte pixels", t(kArea, 64, 3, 2, kArea + 0x8000, 32, 1, 4, 10, 6, 2)},
        {"one row of 1024 pixels", t(kArea, 1024, 0, 0, kArea + 0x8000, 1024, 0, 0, 1024, 1, 4)},
        {"down by one row, overlapping", t(kArea, 64, 0, 0, kArea, 64, 0, 1, 40, 20, 4)},
        {"up by one row, overlapping", t(kArea, 64, 0, 1, kArea, 64, 0, 0, 40, 20, 4)},
        {"right by one pixel within the rows", t(kArea, 64, 0, 0, kArea, 64, 1, 0, 40, 20, 2)},
        {"left by one pixel within the rows", t(kArea, 64, 1, 0, kArea, 64, 0, 0, 40, 20, 2)},
        {"onto itself with another stride", t(kArea, 64, 0, 0, kArea, 48, 2, 1, 40, 20, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memory.copy_in(kArea, pattern);
        EXPECT_TRUE(execute_block_transfer(memory, c.transfer));
        EXPECT_TRUE(area() == expected_after(c.transfer));
    }
}

// The EDRAM window shows the same 2 MiB four times: a transfer between two
// mirrors of overlapping bytes is a move too.
TEST_F(BlockTransfers, OverlapThroughAnEdramMirrorIsAMove) {
    std::vector<std::uint8_t> edram(0x1000);
    for (std::size_t i = 0; i < edram.size(); ++i) edram[i] = static_cast<std::uint8_t>(i);
    memory.copy_in(0x04000000, edram);
    const BlockTransfer t{0x04000000, 16, 0, 0, 0x04200000, 16, 0, 1, 16, 8, 4};
    EXPECT_TRUE(execute_block_transfer(memory, t));
    std::vector<std::uint8_t> after(0x1000);
    memory.copy_out(0x04000000, after);
    for (std::uint32_t row = 0; row < 8; ++row) {
        for (std::uint32_t i = 0; i < 64; ++i) ASSERT_EQ(after[(row + 1) * 64 + i], edram[row * 64 + i]) << row;
    }
}

// Rows run past the end of RAM: those that fit are copied and the transfer
// fails; a source outside guest memory copies nothing.
TEST_F(BlockTransfers, StopsAtTheFirstRowOutsideGuestMemory) {
    const std::uint32_t ram_end = 0x08000000 + quennivar::kRamSize32;
    const BlockTransfer leaving{kArea, 64, 0, 0, ram_end - 3 * 256, 64, 0, 0, 64, 5, 4};
    EXPECT_FALSE(execute_block_transfer(memory, leaving));
    std::vector<std::uint8_t> tail(3 * 256);
    memory.copy_out(ram_end - 3 * 256, tail);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), pattern.begin()));

    const BlockTransfer from_nowhere{0x00000000, 64, 0, 0, kArea, 64, 0, 0, 8, 2, 4};
    EXPECT_FALSE(execute_block_transfer(memory, from_nowhere));
    EXPECT_TRUE(area() == pattern);
}

// Without a renderer, the GE's own transfer sink copies and stops the run
// when the copy leaves guest memory.
TEST(GeTransferSink, StopsTheRunOutsideGuestMemory) {
    kelvra2::test::GeHarness h;
    using namespace kelvra2::test::ge_commands;
    h.memory().write32_checked(0x08300000, 0xCAFEF00D);
    const std::uint32_t list =
        h.list({command(0xB2, 0x300000), command(0xB3, 0x080000), command(0xB4, 0x300100), command(0xB5, 0x080000),
                command(0xEE, 0), command(0xEA, 1), command(0xB4, 0xFFFFFC), command(0xB5, 0x090000), command(0xEE, 1),
                command(0xEA, 1), finish(), end()});
    h.ge.enqueue_list(list, 0, -1, 0, false);
    EXPECT_EQ(h.memory().read32_checked(0x08300100), 0xCAFEF00Du);
    EXPECT_EQ(h.runtime().stop_message(), "GE block transfer outside guest memory");
}

}  // namespace
