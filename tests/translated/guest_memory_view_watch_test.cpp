// Runs with QUENNIVAR_WATCH_WRITE=0x08800100: every store of translated code
// takes GuestMemory's checked path, which reports the watched word; loads
// stay on RAM in place.

#include <gtest/gtest.h>

#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/thread_identity.hpp"
#include "translated/guest_memory_view.hpp"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
namespace allegrex = quennivar::allegrex;

TEST(WatchedStores, TakeTheCheckedPathAndReport) {
    quennivar::Runtime runtime{quennivar::kRamSize32};
    const quennivar::GuestMemoryView real = quennivar::GuestMemoryView::of(runtime);
    ASSERT_TRUE(real.watch_writes);

    // A view whose inline base is a shadow buffer: what lands there went
    // inline, what lands in guest memory went the checked way.
    std::vector<std::uint8_t> shadow(runtime.memory.ram_size());
    const quennivar::GuestMemoryView view(&runtime, shadow.data(), real.limit8, real.limit16, real.limit32,
                                          real.watch_writes);
    // A body's window of a watched view stores nothing inline.
    const quennivar::RamWindow ram = quennivar::RamWindow::of(view);
    EXPECT_EQ(ram.store_end, 0u);
    quennivar::set_current_thread(7, "worker");
    quennivar::set_current_dispatch_pc(0x08804000);

    CaptureStderr();
    allegrex::sw(ram, 0x08801000, 0u, 0x11223344);
    allegrex::sh(ram, 0x08801004, 0u, 0x5566);
    allegrex::sb(ram, 0x08801006, 0u, 0x77);
    allegrex::sw(ram, 0x08800100, 0u, 0xCAFE);
    allegrex::swl(ram, 0x08800102, 0u, 0xAABBCCDD);
    const std::string out = GetCapturedStderr();

    EXPECT_EQ(runtime.memory.read32_checked(0x08801000), 0x11223344u);
    EXPECT_EQ(runtime.memory.read32_checked(0x08801004), 0x00775566u);
    EXPECT_EQ(shadow[0x801000], 0);
    EXPECT_EQ(out,
              "[watch-write] uid=7 name=worker pc=0x08804000 op=store32 address=0x08800100 size=4 old=0x0 new=0xcafe\n"
              "[watch-write] uid=7 name=worker pc=0x08804000 op=store32 address=0x08800100 size=4 old=0xcafe "
              "new=0xaabbcc\n");

    // Loads do not care about the watch: they read RAM in place and report
    // nothing.
    shadow[0x801000] = 0x99;
    CaptureStderr();
    EXPECT_EQ(allegrex::lbu(ram, 0x08801000, 0u), 0x99u);
    EXPECT_EQ(GetCapturedStderr(), "");
}

}  // namespace
