/*
 * Tests what is settled before a guest program runs: whether a disc holds the supported
 * executable, whether a prepared copy agrees with it, where the loaded image ends and which guest
 * strings may be printed. The digests are computed from the test's own bytes and passed in through
 * BootConstants, so no real disc is needed. Disc images and copies are written to a temporary
 * folder and read back by the checks, while ELF images and guest memory are built in place.
 * Refusals are compared by their whole message, so a change of wording has to be made here too.
 */
#include "host/boot_checks.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/report.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sha256.hpp"
#include "tests/services/support/test_disc.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_folder.hpp"

namespace kelvra2::host {
namespace {

using kelvra2::test::error_of;
using test::bytes_of;
using test::TempFolder;

// Not an ELF file: the disc and copy checks tested with it go by digest alone.
const std::vector<std::uint8_t> kExecutable = bytes_of("the supported executable");
const std::string kOtherRegion = "the other region's executable";

// The digests are parameters because some cases pass an empty one, which stands for a digest the
// build does not know.
BootConstants constants(std::string_view supported, std::string_view other) {
    BootConstants build;
    // The bar belongs to the prefix, so "ULUS-18254|" alone is accepted while "ULUS-18254" is
    // refused as another region.
    build.disc_identity_prefix = "ULUS-18254|";
    build.supported_digest = supported;
    build.other_region_digest = other;
    return build;
}

// Each refused case departs from the accepted one in a single respect, which ties its message to
// that cause. A file absent from the disc gives a different message from one with the wrong
// content.
TEST(BootChecks, DiscIdentityAndExecutable) {
    const std::string supported = quennivar::sha256_hex(kExecutable);
    struct Case {
        std::string name;
        test::DiscFiles files;
        std::string digest;
        std::string error;  // empty: accepted
    };
    const std::string region = "This runtime does not match the selected disc region";
    const std::string revision = "Unsupported executable revision for this disc region";
    const std::string missing = "Missing PSP disc identity or BOOT.BIN";
    const Case cases[] = {
        {"supported",
         {{"UMD_DATA.BIN", bytes_of("ULUS-18254|0001|G")}, {"PSP_GAME/SYSDIR/BOOT.BIN", kExecutable}},
         supported,
         ""},
        {"nothing after the bar",
         {{"UMD_DATA.BIN", bytes_of("ULUS-18254|")}, {"PSP_GAME/SYSDIR/BOOT.BIN", kExecutable}},
         supported,
         ""},
        // A build that knows no digest accepts no executable.
        {"digest unknown to the build",
         {{"UMD_DATA.BIN", bytes_of("ULUS-18254|0001|G")}, {"PSP_GAME/SYSDIR/BOOT.BIN", kExecutable}},
         "",
         revision},
        {"no bar",
         {{"UMD_DATA.BIN", bytes_of("ULUS-18254")}, {"PSP_GAME/SYSDIR/BOOT.BIN", kExecutable}},
         supported,
         region},
        {"empty identity", {{"UMD_DATA.BIN", {}}, {"PSP_GAME/SYSDIR/BOOT.BIN", kExecutable}}, supported, region},
        {"other product",
         {{"UMD_DATA.BIN", bytes_of("ULES-18254|0001|G")}, {"PSP_GAME/SYSDIR/BOOT.BIN", kExecutable}},
         supported,
         region},
        {"other executable",
         {{"UMD_DATA.BIN", bytes_of("ULUS-18254|0001|G")}, {"PSP_GAME/SYSDIR/BOOT.BIN", bytes_of(kOtherRegion)}},
         supported,
         revision},
        {"no identity", {{"PSP_GAME/SYSDIR/BOOT.BIN", kExecutable}}, supported, missing},
        {"no executable", {{"UMD_DATA.BIN", bytes_of("ULUS-18254|0001|G")}}, supported, missing},
    };
    const TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case packs its disc over the same path, so the image has to be opened anew in each
        // round.
        const std::filesystem::path image = folder.path() / "disc.iso";
        ASSERT_TRUE(test::pack_disc(image, c.files));
        io::IsoImage disc(image);
        std::vector<std::uint8_t> bytes;
        // An empty string from error_of means that nothing was thrown; only then has the
        // assignment in the lambda taken place.
        EXPECT_EQ(error_of([&] { bytes = read_verified_executable(disc, constants(c.digest, "")); }), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(bytes, kExecutable);
        }
    }
}

// The check has three kinds of outcome: nothing for a matching copy, a line to report for an
// absent copy or one of the other region, and an error for the rest.
TEST(BootChecks, PreparedCopy) {
    const TempFolder folder;
    const std::string supported = quennivar::sha256_hex(kExecutable);
    const std::string other = quennivar::sha256_hex(bytes_of(kOtherRegion));
    // The stream is a temporary, destroyed at the end of its statement, so the file is flushed and
    // closed before its path is returned.
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(folder.path() / name, std::ios::binary) << text;
        return folder.path() / name;
    };
    const std::filesystem::path same = write("same", std::string(kExecutable.begin(), kExecutable.end()));
    const std::filesystem::path other_region = write("other", kOtherRegion);
    const std::filesystem::path different = write("different", "something else");

    EXPECT_EQ(check_prepared_copy(folder.path() / "absent", constants(supported, other)), kPreparedCopyAbsentLine);
    EXPECT_EQ(check_prepared_copy(same, constants(supported, other)), std::nullopt);
    EXPECT_EQ(check_prepared_copy(other_region, constants(supported, other)), kPreparedCopyOtherRegionLine);
    const std::string differs = "Prepared BOOT.BIN differs from the supported disc executable";
    EXPECT_EQ(error_of([&] { check_prepared_copy(different, constants(supported, other)); }), differs);
    // An unknown other region matches nothing, not even an empty digest.
    EXPECT_EQ(error_of([&] { check_prepared_copy(other_region, constants(supported, "")); }), differs);
    // Only a regular file is read, and only when it is no larger than the
    // disc's executable may be.
    const std::filesystem::path fifo = folder.path() / "fifo";
    // Opening a FIFO for reading blocks until a writer comes, so the check must look at the file's
    // type before it opens the file, or this test would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::filesystem::path huge = folder.path() / "huge";
    std::ofstream(huge, std::ios::binary).close();
    // One byte above the limit. Growing the file fills it with zero bytes, which the digest at the
    // end of the test relies on.
    std::filesystem::resize_file(huge, kExecutableLimit + 1);
    // A link to itself cannot be resolved, which counts neither as absent nor as not regular but
    // as a failure to open. A dangling link resolves to a missing file and counts as absent.
    std::filesystem::create_symlink(folder.path() / "loop", folder.path() / "loop");
    std::filesystem::create_symlink(folder.path() / "nowhere", folder.path() / "dangling");
    // A folder, a pipe and a device whose data never ends; the message names the path that was
    // given.
    for (const std::filesystem::path& path : {folder.path(), fifo, std::filesystem::path("/dev/zero")}) {
        EXPECT_EQ(error_of([&] { check_prepared_copy(path, constants(supported, other)); }),
                  std::string(kPreparedCopyNotRegular) + path.string());
    }
    EXPECT_EQ(error_of([&] { check_prepared_copy(huge, constants(supported, other)); }), differs);
    EXPECT_EQ(error_of([&] { check_prepared_copy(folder.path() / "loop", constants(supported, other)); }),
              "Cannot open file for SHA-256: " + (folder.path() / "loop").string());
    EXPECT_EQ(check_prepared_copy(folder.path() / "dangling", constants(supported, other)), kPreparedCopyAbsentLine);
    // The limit itself is still read.
    std::filesystem::resize_file(huge, kExecutableLimit);
    EXPECT_EQ(error_of([&] { check_prepared_copy(huge, constants(supported, other)); }), differs);
    // With the digest of that many zero bytes as the supported one, the same file is accepted,
    // which shows that a file of exactly the limit is read to its end.
    const std::string limit_digest = quennivar::sha256_hex(std::vector<std::uint8_t>(kExecutableLimit, 0));
    EXPECT_EQ(check_prepared_copy(huge, constants(limit_digest, other)), std::nullopt);
}

// An executable of loadable segments only, each given as address and memory
// size.
quennivar::ElfImage executable_with(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& segments,
                                    std::uint32_t other_type = 0) {
    // The file is the ELF header with the program headers right behind it and no segment contents.
    // What is not set below stays zero, the segments' file sizes among them.
    std::vector<std::uint8_t> bytes(quennivar::kElfHeaderSize + quennivar::kElfProgramHeaderSize * segments.size());
    // The values are copied in the host's byte order, which fits the little-endian header only on
    // a little-endian host.
    const auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(bytes.data() + at, &v, 2); };
    const auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); };
    // The literal is split because a hex escape takes in every hex digit that follows, and the E
    // of "ELF" is one. The three bytes after the magic mean 32-bit, little-endian and version 1.
    std::memcpy(bytes.data(),
                "\x7F"
                "ELF\x01\x01\x01",
                7);
    put16(16, quennivar::kElfTypeExecutable);
    put16(18, quennivar::kElfMachineMips);
    put32(24, kLoadBase);
    put32(28, quennivar::kElfHeaderSize);
    put16(42, quennivar::kElfProgramHeaderSize);
    put16(44, static_cast<std::uint16_t>(segments.size()));
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::size_t at = quennivar::kElfHeaderSize + i * quennivar::kElfProgramHeaderSize;
        // Only the first segment takes the other type; 0 means that all segments stay loadable.
        put32(at, i == 0 && other_type != 0 ? other_type : quennivar::kElfProgramLoad);
        // In a 32-bit program header, offset 8 holds the virtual address and offset 20 the size in
        // memory.
        put32(at + 8, segments[i].first);
        put32(at + 20, segments[i].second);
    }
    return quennivar::ElfImage(std::move(bytes), "test executable");
}

// The end is the highest address plus size of the loadable segments, in whatever order they are
// listed: 0x08900000 + 0x100 wins over the later 0x08804000 + 0x1000. Without segments it is the
// load base. An image may end exactly at kUserMemoryEnd.
TEST(BootChecks, ImageEnd) {
    EXPECT_EQ(loaded_image_end(executable_with({})), kLoadBase);
    EXPECT_EQ(loaded_image_end(executable_with({{0x08804000, 0x1000}})), 0x08805000u);
    EXPECT_EQ(loaded_image_end(executable_with({{0x08900000, 0x100}, {0x08804000, 0x1000}})), 0x08900100u);
    EXPECT_EQ(loaded_image_end(executable_with({{0x09FF0000, 0x6000}})), kUserMemoryEnd);
    // Only loadable segments count.
    EXPECT_EQ(loaded_image_end(executable_with({{0x09FF0000, 0x100000}, {0x08804000, 0x10}}, 4)), 0x08804010u);

    // 0x09FF0000 + 0x6001 lies one byte past the last end allowed above. 0xFFFFF000 + 0x2000 is
    // 0x100001000, which cut to 32 bits would be 0x1000 and look like a low, valid end.
    const std::string overlaps = "Image overlaps startup stack";
    EXPECT_EQ(error_of([] { loaded_image_end(executable_with({{0x09FF0000, 0x6001}})); }), overlaps);
    // The end is computed without 32-bit wrap-around.
    EXPECT_EQ(error_of([] { loaded_image_end(executable_with({{0xFFFFF000, 0x2000}})); }), overlaps);
}

TEST(Report, ArgumentString) {
    quennivar::Runtime runtime(0x2000000);
    const auto put = [&](std::uint32_t address, std::string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i) runtime.memory.write8_checked(address + i, text[i]);
    };
    // The length is given so that the terminator is stored as well: 32 characters and the zero
    // byte. A view made from the bare literal would stop before it.
    put(0x08100000, std::string_view("disc0:/PSP_GAME/SYSDIR/EBOOT.BIN\0", 33));
    put(0x08100100, std::string_view("tab\there\0", 9));
    put(0x08100200, std::string_view("\0", 1));
    put(0x08100300, std::string(300, 'x'));  // no terminator within 256 bytes
    put(0x09FFFFFE, "ab");                   // runs off the end of RAM

    EXPECT_EQ(printable_argument_string(runtime.memory, 0x08100000), "disc0:/PSP_GAME/SYSDIR/EBOOT.BIN");
    // In order: a control character, an empty string, a missing terminator, the end of RAM, and
    // two addresses far below the strings. Each gives nothing instead of an error.
    for (const std::uint32_t address : {0x08100100u, 0x08100200u, 0x08100300u, 0x09FFFFFEu, 0u, 33u}) {
        EXPECT_EQ(printable_argument_string(runtime.memory, address), std::nullopt) << address;
    }
}

}  // namespace
}  // namespace kelvra2::host
