/*
 * Tests the guest-visible file calls of an emulated PSP on whole disc images: opening by path or
 * raw sector range, reading, seeking, status records, directory listing and whole-file reads, then
 * discs that shrink or carry damaged records. A test opens a path on an IoRig, passes the returned
 * number to later calls and compares registers, guest memory and the descriptor table. Ordinary
 * refusals are answered with an error code alone, while unmodeled devices and disc faults also
 * leave a stop message or throw. The tests on the healthy disc share one prebuilt image and must
 * not write to it.
 */
#include "services/io/file_manager.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.hpp"
#include "tests/services/support/io_rig.hpp"
#include "tests/services/support/test_disc.hpp"
#include "tests/support/iso_writer.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace nids = kelvra2::test::io_nids;
using namespace kelvra2::test::io_errors;
using kelvra2::io::IoManager;
using kelvra2::io::IsoImage;
using kelvra2::test::byte_pattern;
using kelvra2::test::bytes_of;
using kelvra2::test::hex;
using kelvra2::test::IoRig;
using kelvra2::test::kIsoBlock;
using kelvra2::test::kNoMemory;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kBoot = "disc0:/PSP_GAME/SYSDIR/BOOT.BIN";
constexpr const char* kBig = "disc0:/PSP_GAME/USRDIR/BIG.BIN";
constexpr const char* kTen = "disc0:/PSP_GAME/USRDIR/TEN.BIN";

// Gives uppercase hex digits without a prefix, as raw sector paths add their own 0x. 24 characters
// hold the 16 digits of a 64-bit value and the closing zero.
std::string hex_digits(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}

Bytes boot_bin() { return kelvra2::test::standard_boot_bin(); }
Bytes big_bin() { return kelvra2::test::standard_big_bin(); }

// Points each test at the shared standard image. The path is borrowed, not owned, and a test that
// changes the image has to work on a copy.
class FileManager : public ::testing::Test {
protected:
    void SetUp() override { image_ = &kelvra2::test::standard_disc(); }
    const fs::path* image_ = nullptr;
};

TEST_F(FileManager, PathsOnTheDiscDeviceAndTheRest) {
    struct Case {
        std::string path;
        std::uint32_t result;               // a descriptor number is shown as 3
        std::optional<std::uint32_t> size;  // of the file opened
        std::string stop;
    };
    const std::string long_path = "disc0:/" + std::string(248, 'A');  // 255 bytes and the zero byte
    const std::string too_long = long_path + "B";
    // Slashes right after the device name are optional and may repeat, but an empty component
    // later in the path finds nothing. Device and file names match in any letter case. The stop
    // message names the device in lower case and then repeats the path as the guest wrote it.
    const Case cases[] = {
        {kBoot, 3, 5000, ""},
        {"DISC0:/PSP_GAME/SYSDIR/BOOT.BIN", 3, 5000, ""},
        {"disc0:PSP_GAME/SYSDIR/BOOT.BIN", 3, 5000, ""},
        {"disc0:///PSP_GAME/SYSDIR/BOOT.BIN", 3, 5000, ""},
        {"disc0:/psp_game/sysdir/boot.bin", 3, 5000, ""},
        {"disc0:/PSP_GAME/USRDIR/EMPTY.DAT", 3, 0, ""},
        {"disc0:/PSP_GAME/MISSING", kNoSuchFile, {}, ""},
        {"disc0:/PSP_GAME", kNoSuchFile, {}, ""},  // a directory is no file
        {"disc0:/PSP_GAME//SYSDIR/BOOT.BIN", kNoSuchFile, {}, ""},
        {"host0:/PSP_GAME/SYSDIR/BOOT.BIN",
         kNotModeled,
         {},
         "PSP device 'host0:' is not modeled yet: host0:/PSP_GAME/SYSDIR/BOOT.BIN"},
        {"HOST0:/save.bin", kNotModeled, {}, "PSP device 'host0:' is not modeled yet: HOST0:/save.bin"},
        {"ms0:", kNotModeled, {}, "PSP device 'ms0:' is not modeled yet: ms0:"},
        {"PSP_GAME/SYSDIR/BOOT.BIN", kNotModeled, {}, "Relative PSP path is not modeled yet: PSP_GAME/SYSDIR/BOOT.BIN"},
        // Raw sectors: block 16 is the primary volume descriptor.
        {"disc0:/sce_lbn0x10_size0x800", 3, 2048, ""},
        {"disc0:/SCE_LBN0X10_SIZE0X800", 3, 2048, ""},
        {"disc0:sce_lbn0x0000000000010_size0x00800", 3, 2048, ""},
        {"disc0:/sce_lbn0x10_size0x800x", kNoSuchFile, {}, ""},  // looked up as a name
        {"disc0:/sce_lbn0x_size0x800", kNoSuchFile, {}, ""},
        {"disc0:/sce_lbn0x100000000_size0x1", kNoSuchFile, {}, ""},  // above 32 bits: a name too
        // Ranges past the volume, also where 32-bit arithmetic would wrap
        // back into it (block 0x200000 starts at 2^32).
        {"disc0:/sce_lbn0x10_size0x7FFFFFFF", kNoSuchFile, {}, ""},
        {"disc0:/sce_lbn0x200000_size0x800", kNoSuchFile, {}, ""},
        {"disc0:/sce_lbn0xFFFFFFFF_size0xFFFFFFFF", kNoSuchFile, {}, ""},
        {long_path, kNoSuchFile, {}, ""},
        {too_long, kInvalid, {}, ""},  // unterminated within 256 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A new rig per case makes the first descriptor 3 and starts without a stop message.
        IoRig rig(*image_);
        EXPECT_EQ(hex(rig.open(c.path)), hex(c.result));
        EXPECT_EQ(rig.runtime().stop_message(), c.stop);
        if (c.size) {
            ASSERT_EQ(rig.io.descriptors().size(), 1u);
            EXPECT_EQ(rig.io.descriptors().at(3).entry.size, *c.size);
        } else {
            EXPECT_TRUE(rig.io.descriptors().empty());
        }
    }

    IoRig rig(*image_);
    EXPECT_EQ(rig.io_call(nids::kOpen, {kNoMemory, 1}).v0, kInvalid);
    EXPECT_EQ(rig.open("disc0:/sce_lbn0x10_size0x800"), 3u);
    const std::uint32_t buffer = rig.harness.scratch(kIsoBlock);
    EXPECT_EQ(rig.io_call(nids::kRead, {3, buffer, kIsoBlock}).v0, kIsoBlock);
    // Block 16 starts with the type byte 1 and the identifier CD001, which shows that the raw
    // range reads the sectors themselves.
    EXPECT_EQ(rig.guest_bytes(buffer, 6), (Bytes{1, 'C', 'D', '0', '0', '1'}));
    // A raw range may end exactly at the volume's end, not one byte later.
    const std::uint64_t volume = rig.iso.volume_blocks() * kIsoBlock;
    // With V bytes in the volume, a range from block 1 starts at 2048, so V - 2048 bytes end
    // exactly at V and one more is refused.
    EXPECT_EQ(rig.open("disc0:/sce_lbn0x0_size0x" + hex_digits(volume)), 4u);
    EXPECT_EQ(rig.open("disc0:/sce_lbn0x1_size0x" + hex_digits(volume - kIsoBlock)), 5u);
    EXPECT_EQ(rig.open("disc0:/sce_lbn0x1_size0x" + hex_digits(volume - kIsoBlock + 1)), kNoSuchFile);
}

TEST_F(FileManager, OpenFlagsAndDescriptorNumbers) {
    IoRig rig(*image_);
    // Flags 0x0603 include the bit 0x0001 that is accepted alone below, so it is the other bits
    // that refuse the open. A refusal takes no descriptor.
    for (const std::uint32_t flags : {0x0002u, 0x0100u, 0x0200u, 0x0400u, 0x0603u}) {
        EXPECT_EQ(hex(rig.open(kBoot, flags)), hex(kReadOnly)) << hex(flags);
    }
    EXPECT_TRUE(rig.io.descriptors().empty());

    // Numbers 3 to 63 give 61 descriptors. With the table full, closing 5 makes it the one free
    // number, and the size of 10 shows that it now belongs to the other file.
    for (std::uint32_t expected = 3; expected <= 63; ++expected) ASSERT_EQ(rig.open(kBoot, 0x0001), expected);
    EXPECT_EQ(hex(rig.open(kBoot)), hex(kTableFull));
    EXPECT_EQ(rig.io_call(nids::kClose, {5}).v0, 0u);
    EXPECT_EQ(rig.open(kTen), 5u);
    EXPECT_EQ(rig.io.descriptors().at(5).entry.size, 10u);

    for (const std::uint32_t number : {0u, 1u, 2u, 64u, 0xFFFFFFFFu}) {
        EXPECT_EQ(rig.io_call(nids::kClose, {number}).v0, kBadDescriptor) << number;
    }
    EXPECT_EQ(rig.io_call(nids::kClose, {5}).v0, 0u);
    EXPECT_EQ(rig.io_call(nids::kClose, {5}).v0, kBadDescriptor);
}

TEST_F(FileManager, ReadsInChunksUpToTheEnd) {
    IoRig rig(*image_);
    const std::uint32_t fd = rig.open(kBig);
    const std::uint32_t buffer = rig.harness.scratch(100000);
    // A request past the end is cut to the 70000 bytes there are, and the next read at the end
    // returns 0 rather than an error.
    EXPECT_EQ(rig.io_call(nids::kRead, {fd, buffer, 100000}).v0, 70000u);
    EXPECT_EQ(rig.guest_bytes(buffer, 70000), big_bin());
    EXPECT_EQ(rig.io_call(nids::kRead, {fd, buffer, 100000}).v0, 0u);

    // Reads continue where the last one ended, across chunk boundaries.
    const std::uint32_t again = rig.open(kBig);
    Bytes pieces;
    // The first two reads end exactly at 65536 and the third starts there; 102 bytes later the
    // last read asks for 70000 and gets the remaining 4362.
    for (const std::uint32_t length : {1u, 0x10000u - 1, 2u, 100u, 70000u}) {
        const std::uint32_t count = rig.io_call(nids::kRead, {again, buffer, length}).v0;
        const Bytes piece = rig.guest_bytes(buffer, count);
        pieces.insert(pieces.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(pieces, big_bin());

    // Refused reads touch nothing.
    const std::uint32_t fresh = rig.open(kBig);
    // The guard word serves as the buffer for several of the refusals. Its value and the position
    // of 0 are checked afterwards, so neither may change.
    const std::uint32_t guard = rig.harness.word(0xA5A5A5A5);
    struct Case {
        std::uint32_t fd, buffer, length, result;
    };
    const Case cases[] = {
        {fresh, guard, 0, 0},
        {fresh, kNoMemory, 0, 0},  // nothing to copy: the buffer is not checked
        {fresh, guard, 0x80000000, kInvalid},
        {fresh, kNoMemory, 16, kInvalid},
        {fresh, 0x09FFFFF0, 32, kInvalid},  // runs past the end of RAM
        {2, guard, 4, kBadDescriptor},
        {40, guard, 4, kBadDescriptor},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(rig.io_call(nids::kRead, {c.fd, c.buffer, c.length}).v0), hex(c.result)) << c.length;
    }
    EXPECT_EQ(rig.word(guard), 0xA5A5A5A5u);
    EXPECT_EQ(rig.io.descriptors().at(static_cast<std::int32_t>(fresh)).position, 0u);
}

TEST_F(FileManager, SeekTable) {
    IoRig rig(*image_);
    const std::uint32_t fd = rig.open(kTen);
    const std::uint32_t buffer = rig.harness.scratch(16);
    constexpr std::int64_t kMax = INT64_MAX;
    struct Step {
        std::int64_t offset;
        std::uint32_t whence;
        std::int64_t result;     // the new position or an error sign-extended
        std::uint64_t position;  // afterwards
    };
    const std::int64_t invalid = static_cast<std::int32_t>(kInvalid);
    // The steps run on one descriptor, each starting from the position the last one left. Whence 0
    // counts from the start, 1 from the current position and 2 from the end: -1 from the end of 10
    // bytes gives 9, then 4 from the start gives 4, and 2 more from there gives 6.
    const Step steps[] = {
        {-1, 2, 9, 9},
        {-11, 2, invalid, 9},  // before the start: refused, position kept
        {0, 3, invalid, 9},
        {4, 0, 4, 4},
        {2, 1, 6, 6},
        {-6, 1, 0, 0},
        {-1, 1, invalid, 0},
        {1ll << 40, 0, 1ll << 40, 1ull << 40},  // beyond the end is allowed
        {kMax, 0, kMax, static_cast<std::uint64_t>(kMax)},
        {1, 1, invalid, static_cast<std::uint64_t>(kMax)},  // would pass 2^63: refused, not wrapped
        {kMax, 2, invalid, static_cast<std::uint64_t>(kMax)},
        {INT64_MIN, 1, invalid, static_cast<std::uint64_t>(kMax)},  // lands at -1
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.offset) + " whence " + std::to_string(s.whence));
        const auto offset = static_cast<std::uint64_t>(s.offset);
        // The 64-bit offset travels as two words, low half first, after an unused word that places
        // the pair on an even argument. An offset of 2^40 is passed as 0 and 0x100. The answer
        // comes back the same way, low half in v0 and high half in v1.
        const auto r = rig.io_call(nids::kLseek, {fd, 0, static_cast<std::uint32_t>(offset),
                                                  static_cast<std::uint32_t>(offset >> 32), s.whence});
        const auto expected = static_cast<std::uint64_t>(s.result);
        EXPECT_EQ(hex(r.v0), hex(static_cast<std::uint32_t>(expected)));
        EXPECT_EQ(hex(r.v1), hex(static_cast<std::uint32_t>(expected >> 32)));
        EXPECT_EQ(rig.io.descriptors().at(static_cast<std::int32_t>(fd)).position, s.position);
    }
    // Reads from beyond the end find nothing; from a seek position, the rest.
    EXPECT_EQ(rig.io_call(nids::kRead, {fd, buffer, 16}).v0, 0u);
    rig.io_call(nids::kLseek, {fd, 0, 7, 0, 0});
    EXPECT_EQ(rig.io_call(nids::kRead, {fd, buffer, 16}).v0, 3u);
    EXPECT_EQ(rig.guest_bytes(buffer, 3), bytes_of("789"));

    const std::int32_t directory = rig.io.dopen("disc0:/PSP_GAME");
    for (const std::uint32_t bad : {1u, 50u, static_cast<std::uint32_t>(directory)}) {
        const auto refused = rig.io_call(nids::kLseek, {bad, 0, 0, 0, 0});
        EXPECT_EQ(refused.v0, kBadDescriptor);
        EXPECT_EQ(refused.v1, 0xFFFFFFFFu);
    }
}

TEST_F(FileManager, StatusRecords) {
    IoRig rig(*image_);
    const IsoImage::Entry boot = *rig.iso.lookup("PSP_GAME/SYSDIR/BOOT.BIN");
    const IsoImage::Entry usrdir = *rig.iso.lookup("PSP_GAME/USRDIR");
    struct Case {
        const char* path;
        std::uint32_t mode, attributes, size, block;
    };
    // A raw sector range reports itself as an ordinary file whose size and block come from the
    // path, 0x800 as 2048 and 0x10 as 16.
    const Case cases[] = {
        {kBoot, 0x216D, 0x20, 5000, boot.extent},
        {"disc0:/PSP_GAME/USRDIR", 0x116D, 0x10, usrdir.size, usrdir.extent},
        {"disc0:/sce_lbn0x10_size0x800", 0x216D, 0x20, 2048, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::uint32_t record = rig.harness.scratch(96);
        rig.harness.memory().copy_in(record, Bytes(96, 0xAA));
        EXPECT_EQ(rig.io_call(nids::kGetstat, {rig.str(c.path), record}).v0, 0u);
        // The 88-byte record is zero apart from four words. The 0xAA fill makes a byte that was
        // left unwritten fail the comparison, and the 8 bytes after the record must keep it.
        Bytes expected(88, 0);
        const std::uint32_t words[][2] = {{0, c.mode}, {4, c.attributes}, {8, c.size}, {64, c.block}};
        for (const auto& [offset, value] : words) std::memcpy(&expected[offset], &value, 4);
        EXPECT_EQ(rig.guest_bytes(record, 88), expected);
        EXPECT_EQ(rig.guest_bytes(record + 88, 8), Bytes(8, 0xAA));
    }
    const std::uint32_t record = rig.harness.scratch(88);
    EXPECT_EQ(rig.io_call(nids::kGetstat, {rig.str("disc0:/NOPE"), record}).v0, kNoSuchFile);
    EXPECT_EQ(rig.io_call(nids::kGetstat, {rig.str("disc0:/PSP_GAME/USRDIR/"), record}).v0, kNoSuchFile);
    EXPECT_EQ(rig.io_call(nids::kGetstat, {rig.str(kBoot), kNoMemory}).v0, kInvalid);
    EXPECT_EQ(rig.io_call(nids::kGetstat, {rig.str(kBoot), 0x09FFFFF0}).v0, kInvalid);
    // The record is checked first: a bad one never reaches the device.
    EXPECT_EQ(rig.io_call(nids::kGetstat, {rig.str("host0:/x"), kNoMemory}).v0, kInvalid);
    EXPECT_FALSE(rig.runtime().stop_requested());
    EXPECT_EQ(rig.io_call(nids::kGetstat, {kNoMemory, record}).v0, kInvalid);
}

TEST_F(FileManager, DirectoryListing) {
    IoRig rig(*image_);
    const IsoImage::Entry usrdir = *rig.iso.lookup("PSP_GAME/USRDIR");
    const std::uint32_t fd = rig.io_call(nids::kDopen, {rig.str("disc0:/PSP_GAME/USRDIR")}).v0;
    EXPECT_EQ(fd, 3u);
    struct Listed {
        std::string name;
        std::uint32_t mode, size;
    };
    const Listed expected[] = {
        {".", 0x116D, usrdir.size}, {"..", 0x116D, usrdir.size}, {"BIG.BIN", 0x216D, 70000},
        {"EMPTY.DAT", 0x216D, 0},   {"TEN.BIN", 0x216D, 10},
    };
    const std::uint32_t record = rig.harness.scratch(352);
    for (const Listed& entry : expected) {
        SCOPED_TRACE(entry.name);
        rig.harness.memory().copy_in(record, Bytes(352, 0xAA));
        // Each successful call returns 1 and moves on by one entry; after the last one the answer
        // is 0, and it stays 0 on the next try.
        ASSERT_EQ(rig.io_call(nids::kDread, {fd, record}).v0, 1u);
        EXPECT_EQ(rig.word(record), entry.mode);
        EXPECT_EQ(rig.word(record + 8), entry.size);
        // The name field starts at byte 88 and is padded with zeros to its full 256 bytes, which
        // takes the record to byte 344.
        Bytes name(256, 0);
        std::memcpy(name.data(), entry.name.data(), entry.name.size());
        EXPECT_EQ(rig.guest_bytes(record + 88, 256), name);
        EXPECT_EQ(rig.guest_bytes(record + 344, 8), Bytes(8, 0xAA)) << "nothing beyond byte 343";
    }
    EXPECT_EQ(rig.io_call(nids::kDread, {fd, record}).v0, 0u);
    EXPECT_EQ(rig.io_call(nids::kDread, {fd, record}).v0, 0u);

    const std::uint32_t file = rig.open(kTen);
    struct Case {
        std::uint32_t nid;
        std::vector<std::uint32_t> args;
        std::uint32_t result;
    };
    // The cases run in order on two open descriptors, a file and a directory, and neither kind is
    // accepted by the other's calls. The bad record address is refused although the listing has
    // already ended, so the address is checked before the end. Closing fd succeeds once and then
    // fails.
    const Case cases[] = {
        {nids::kDopen, {rig.str(kTen)}, kNotADirectory},
        {nids::kDopen, {rig.str("disc0:/MISSING")}, kNoSuchFile},
        {nids::kDread, {fd, 0x09FFFF00}, kInvalid},  // 344 bytes do not fit
        {nids::kDread, {file, record}, kBadDescriptor},
        {nids::kDclose, {file}, kBadDescriptor},
        {nids::kClose, {fd}, kBadDescriptor},
        {nids::kRead, {fd, record, 4}, kBadDescriptor},
        {nids::kDclose, {fd}, 0},
        {nids::kDclose, {fd}, kBadDescriptor},
    };
    for (const Case& c : cases) EXPECT_EQ(hex(rig.io_call(c.nid, c.args).v0), hex(c.result)) << hex(c.nid);

    // The root lists its own children after "." and "..".
    const std::int32_t root = rig.io.dopen("disc0:");
    std::vector<std::string> names;
    for (const IsoImage::Entry& entry : rig.io.descriptors().at(root).listing) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "PSP_GAME", "UMD_DATA.BIN"}));
}

TEST_F(FileManager, WholeFileReads) {
    IoRig rig(*image_);
    // The second argument is the largest size allowed: 5000 just fits, 4999 throws. A directory
    // and a missing name give nullopt instead.
    EXPECT_EQ(rig.io.read_whole_file(kBoot, 5000), boot_bin());
    EXPECT_EQ(rig.io.read_whole_file("disc0:/PSP_GAME/SYSDIR", 1 << 20), std::nullopt);
    EXPECT_EQ(rig.io.read_whole_file("disc0:/MISSING", 1 << 20), std::nullopt);
    try {
        rig.io.read_whole_file(kBoot, 4999);
        ADD_FAILURE() << "an oversized file was read";
    } catch (const quennivar::Error& error) {
        EXPECT_STREQ(error.what(), "Invalid or oversized disc file: BOOT.BIN");
    }
}

TEST_F(FileManager, ADiscThatShrinksStopsTheRead) {
    kelvra2::test::TempFolder folder;
    const fs::path copy = folder.path() / "shrinking.iso";
    // The shared image must stay whole, so the shrinking happens to a copy. The folder is declared
    // before the rig, and so is destroyed after it.
    fs::copy_file(*image_, copy);
    IoRig rig(copy);
    const std::uint32_t fd = rig.open(kBig);
    const IsoImage::Entry big = rig.io.descriptors().at(static_cast<std::int32_t>(fd)).entry;
    // The file is cut after the open has accepted its full size, leaving 100 of its bytes. The
    // read of 1000 then falls short, which requests a stop as well as returning an error.
    fs::resize_file(copy, std::uint64_t{big.extent} * kIsoBlock + 100);
    const std::uint32_t buffer = rig.harness.scratch(1000);
    EXPECT_EQ(rig.io_call(nids::kRead, {fd, buffer, 1000}).v0, kBadDescriptor);
    EXPECT_EQ(rig.runtime().stop_message(), "Disc read failed: Short ISO read");
}

// Images a test writes itself, broken on purpose.
class BrokenDisc : public ::testing::Test {
protected:
    static kelvra2::test::IsoWriter tree() {
        kelvra2::test::IsoWriter writer;
        writer.file("UMD_DATA.BIN", "ULUS-18254|0001|G")
            .file("PSP_GAME/SYSDIR/BOOT.BIN", byte_pattern(3000, 1))
            .file("PSP_GAME/USRDIR/A.BIN", "abc")
            .directory("LOOP")
            .directory("BIG");
        return writer;
    }
    fs::path save(const kelvra2::test::IsoBytes& bytes) {
        const fs::path path = folder_.path() / "broken.iso";
        bytes.write_to(path);
        return path;
    }
    kelvra2::test::TempFolder folder_;
};

TEST_F(BrokenDisc, EachFailsWithItsMessage) {
    using kelvra2::test::IsoBytes;
    using kelvra2::test::IsoRecord;
    // open: open and read the file "abc"; dopen: list the directory.
    enum class Call { open, dopen };
    // result is compared when the call returns, and outcome is compared either with the stop
    // message or with the thrown error. Cases that expect a throw carry result 0, which is never a
    // file's number, so an open that succeeds fails the case.
    struct Case {
        const char* what;
        std::function<void(IsoBytes&)> damage;
        Call call;
        const char* path;
        std::uint32_t result;  // when the call answers
        std::string outcome;   // the stop message, or the error that ends the run
        std::uint32_t extra_blocks = 0;
    };
    // Wraps a change to one directory record as a damage function. The change is captured by value
    // because the returned function is used after this lambda's arguments are gone.
    const auto record = [](const char* path, std::function<void(IsoRecord&)> change) {
        return [path, change](IsoBytes& b) { b.patch_record(path, change); };
    };
    // The directory cut to 34 + 34 + 20 bytes holds its first two records, for itself and its
    // parent, and then ends inside the third.
    const Case cases[] = {
        {"intact", [](IsoBytes&) {}, Call::open, "disc0:/PSP_GAME/USRDIR/A.BIN", 3, ""},
        {"file extent beyond the end", record("PSP_GAME/USRDIR/A.BIN", [](IsoRecord& r) { r.extent = 0x00200000; }),
         Call::open, "disc0:/PSP_GAME/USRDIR/A.BIN", 0, "Directory extent outside volume"},
        {"file size beyond the end", record("PSP_GAME/USRDIR/A.BIN", [](IsoRecord& r) { r.size = 0xFFFFFFFF; }),
         Call::open, "disc0:/PSP_GAME/USRDIR/A.BIN", 0, "Directory extent outside volume"},
        {"directory extent beyond the end on the way", record("PSP_GAME", [](IsoRecord& r) { r.extent = 0xFFFFFFF0; }),
         Call::open, "disc0:/PSP_GAME/USRDIR/A.BIN", 0, "Directory extent outside volume"},
        {"oversized directory",
         [](IsoBytes& b) { b.patch_record("BIG", [](IsoRecord& r) { r.size = IsoImage::kMaxDirectoryBytes + 1; }); },
         Call::dopen, "disc0:/BIG", kBadDescriptor, "Disc directory listing failed: Invalid or oversized directory",
         IsoImage::kMaxDirectoryBytes / kIsoBlock + 1},
        {"directory record crossing its end", record("PSP_GAME/USRDIR", [](IsoRecord& r) { r.size = 34 + 34 + 20; }),
         Call::dopen, "disc0:/PSP_GAME/USRDIR", kBadDescriptor,
         "Disc directory listing failed: Directory record crosses block"},
        {"looping directory",
         [](IsoBytes& b) {
             // LOOP is made to point at the root's own extent, so every LOOP in the path leads
             // back to the root and PSP_GAME is found from there. The lookup ends because the path
             // does.
             const auto root = b.at("");
             b.patch_record("LOOP", [&](IsoRecord& r) {
                 r.extent = root.extent;
                 r.size = root.size;
             });
         },
         Call::open, "disc0:/LOOP/LOOP/loop/PSP_GAME/USRDIR/A.BIN", 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kelvra2::test::IsoWriter writer = tree();
        // The oversized directory needs real blocks behind it. Its extra blocks, the limit divided
        // by 2048 plus one, hold the limit plus one byte, so it fails on its size and not for
        // lying outside the volume.
        IsoBytes bytes = writer.extra_blocks(c.extra_blocks).build();
        c.damage(bytes);
        // Opening the disc stays outside the try: this damage has to pass start-up and show up
        // when the path is used.
        IoRig rig(save(bytes));
        const std::uint32_t path = rig.str(c.path);
        try {
            if (c.call == Call::dopen) {
                EXPECT_EQ(hex(rig.io_call(nids::kDopen, {path}).v0), hex(c.result));
            } else {
                const std::uint32_t fd = rig.io_call(nids::kOpen, {path, 1}).v0;
                EXPECT_EQ(hex(fd), hex(c.result));
                const std::uint32_t buffer = rig.harness.scratch(8);
                EXPECT_EQ(rig.io_call(nids::kRead, {fd, buffer, 8}).v0, 3u);
                EXPECT_EQ(rig.guest_bytes(buffer, 3), bytes_of("abc"));
            }
            EXPECT_EQ(rig.runtime().stop_message(), c.outcome);
        } catch (const quennivar::Error& error) {
            EXPECT_EQ(error.what(), c.outcome);
        }
    }

    // A descriptor the reader refuses never reaches the file manager: start-up
    // cannot open the disc.
    IsoBytes bytes = tree().build();
    // The damage here is in the volume descriptor, whose identifier has to read CD001, so the
    // constructor throws before any path is looked up.
    bytes.patch_volume([](kelvra2::test::IsoVolume& v) { v.identifier = "CD002"; });
    try {
        IsoImage image(save(bytes));
        ADD_FAILURE() << "a broken volume descriptor was accepted";
    } catch (const quennivar::Error& error) {
        EXPECT_STREQ(error.what(), "Expected an ISO9660 primary volume descriptor");
    }
}

}  // namespace
