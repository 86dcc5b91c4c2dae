// Runs with KELVRA2_TRACE_IO set (it is read once per process).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/io/file_manager.hpp"
#include "tests/services/support/io_rig.hpp"
#include "tests/services/support/test_disc.hpp"

namespace {

namespace nids = kelvra2::test::io_nids;
using kelvra2::test::CerrCapture;
using kelvra2::test::IoRig;

// Runs a fixed series of guest calls and compares the captured trace with the exact text. The
// calls depend on each other: the first successful open yields descriptor 3, which the reads and
// the close then use as a literal, so an extra open placed before them would shift the numbers.
TEST(FileManagerTrace, OneLinePerCall) {
    IoRig rig(kelvra2::test::standard_disc());
    const std::uint32_t buffer = rig.harness.scratch(64);
    const std::uint32_t record = rig.harness.scratch(344);
    const std::uint32_t number = rig.harness.scratch(4);
    // Capturing starts once the rig and its buffers exist, just ahead of the traced calls.
    CerrCapture cerr;
    rig.open("disc0:/PSP_GAME/USRDIR/TEN.BIN");
    rig.io_call(nids::kRead, {3, buffer, 64});
    // TEN.BIN holds 10 bytes, so the first read of 64 returns 10 and this one, at the end of the
    // file, returns 0.
    rig.io_call(nids::kRead, {3, buffer, 64});
    rig.open("disc0:/PSP_GAME/USRDIR/TEN.BIN", 0x0602);
    rig.open("disc0:/MISSING");
    rig.io_call(nids::kGetstat, {rig.str("disc0:/UMD_DATA.BIN"), record});
    rig.io_call(nids::kDopen, {rig.str("disc0:/PSP_GAME")});
    rig.io_call(nids::kDevctl, {rig.str("MS0:"), 0x02425823, 0, 0, number, 4});
    rig.io_call(nids::kClose, {3});
    // Guest text never reaches the terminal as control characters.
    rig.open("disc0:/\x1B[2JGONE\r");
    // None of these is closed again, which is what fills the table for the open after the loop.
    for (int i = 0; i < 60; ++i) rig.open("disc0:/UMD_DATA.BIN");
    rig.open("disc0:/UMD_DATA.BIN");  // the table is full
    const std::vector<std::string> lines = cerr.lines("[io] ");
    // Ten calls up to the escaped name, then sixty opens from the loop and one more.
    ASSERT_EQ(lines.size(), 10u + 61u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 10),
              (std::vector<std::string>{
                  "[io] open disc0:/PSP_GAME/USRDIR/TEN.BIN -> fd 3 size 10",
                  "[io] read fd 3 64 -> 10",
                  "[io] read fd 3 64 -> 0",
                  "[io] open disc0:/PSP_GAME/USRDIR/TEN.BIN flags=0x00000602 -> read-only device",
                  "[io] open disc0:/MISSING -> 0x80010002",
                  "[io] getstat disc0:/UMD_DATA.BIN",
                  "[io] dopen disc0:/PSP_GAME",
                  "[io] devctl MS0: medium inserted",
                  "[io] close fd 3",
                  "[io] open disc0:/\\x1B[2JGONE\\x0D -> 0x80010002",
              }));
    EXPECT_EQ(lines.back(), "[io] open disc0:/UMD_DATA.BIN -> fd -2147351776 size 17");
}

}  // namespace
