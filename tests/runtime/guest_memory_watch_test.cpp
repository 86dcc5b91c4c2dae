// Runs with QUENNIVAR_WATCH_WRITE=0x08800100 and the default size of 4.

#include <gtest/gtest.h>

#include "runtime/guest_memory.hpp"
#include "runtime/thread_identity.hpp"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(WatchWrite, ChecksEveryStoreAndReportsOverlaps) {
    quennivar::GuestMemory m(quennivar::kRamSize32);
    ASSERT_TRUE(m.watch_writes());
    quennivar::set_current_thread(300, "main");
    quennivar::set_current_dispatch_pc(0x08804010);

    CaptureStderr();
    // Bytes 0x08800102 to 0x08800105 are written, and the first two of them belong to the watched
    // word.
    m.write32_checked(0x08800102, 0xABCD);  // overlaps the watched word
    m.write32_checked(0x08800104, 1);       // just after it
    m.write32(0x88800100, 0x10);            // fast store, watched alias
    m.write8(0x088000FF, 9);                // just before it
    // The merge is reported as a store of the whole aligned word: old 0x10 becomes 0xaabb, the
    // upper half of the register.
    m.store_word_left(0x08800101, 0xAABBCCDD);
    const std::uint8_t bytes[8] = {};
    m.copy_in(0x088000F8, bytes);  // ends just before the watched word
    m.zero(0x08800000, 0x1000);
    (void)m.read32(0x08800100);  // loads never report
    const std::string out = GetCapturedStderr();

    // The second line's old value is 0xabcd0000 because the first store put 0xABCD in the upper
    // half of the word. Addresses are printed as the store gave them, alias included. The zero
    // fill gives one line with its own start and length, and prints 0x0 as old although the
    // watched word held 0xaabb.
    EXPECT_EQ(
        out,
        "[watch-write] uid=300 name=main pc=0x08804010 op=store32 address=0x08800102 size=4 old=0x0 new=0xabcd\n"
        "[watch-write] uid=300 name=main pc=0x08804010 op=store32 address=0x88800100 size=4 old=0xabcd0000 new=0x10\n"
        "[watch-write] uid=300 name=main pc=0x08804010 op=store32 address=0x08800100 size=4 old=0x10 new=0xaabb\n"
        "[watch-write] uid=300 name=main pc=0x08804010 op=zero address=0x08800000 size=4096 old=0x0 new=0x0\n");
}

// The expected pc is the one the test above set, as it is process-wide state that this test does
// not set itself.
TEST(WatchWrite, NoThreadPrintsMinusOne) {
    quennivar::GuestMemory m(quennivar::kRamSize32);
    quennivar::set_current_thread(quennivar::kNoThread, "idle");
    CaptureStderr();
    m.write8_checked(0x08800103, 0xFF);
    EXPECT_EQ(GetCapturedStderr(),
              "[watch-write] uid=-1 name=idle pc=0x08804010 op=store8 address=0x08800103 size=1 old=0x0 new=0xff\n");
}

}  // namespace
