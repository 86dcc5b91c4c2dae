/*
 * Checks how IsoImage opens a disc image, looks up paths, lists directories and reads file data.
 * One fixture packs a small disc once with xorriso and shares it between its tests, which covers
 * ordinary images. The other builds images in memory with IsoWriter, patches chosen bytes or
 * record fields and saves them, which covers damaged and borderline ones. Failures are compared as
 * text through error_of, so a reworded message in IsoImage breaks these tests too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.hpp"
#include "services/io/iso_image.hpp"
#include "tests/services/support/test_disc.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/iso_writer.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

using kelvra2::test::error_of;

namespace fs = std::filesystem;
using kelvra2::io::IsoImage;
using kelvra2::test::byte_pattern;
using kelvra2::test::bytes_of;
using kelvra2::test::IsoBytes;
using kelvra2::test::IsoRecord;
using kelvra2::test::IsoVolume;
using kelvra2::test::IsoWriter;
using kelvra2::test::kIsoBlock;
using kelvra2::test::TempFolder;

// The message the call throws as quennivar::Error, or "" when it does not.
// A disc-like folder packed by the system's own ISO tool, the way a real
// image is made.
class PackedDisc : public ::testing::Test {
protected:
    // Packing happens once for the suite because it runs an external tool. The statics below hold
    // the result, so tests must leave the image as it is; the one that needs to truncate it works
    // on a copy.
    static void SetUpTestSuite() {
        folder_ = new TempFolder;
        image_path_ = new fs::path(folder_->path() / "disc.iso");
        packed_ =
            kelvra2::test::pack_disc(*image_path_, {
                                                       {"UMD_DATA.BIN", bytes_of("ULUS-18254|0001|G")},
                                                       {"PSP_GAME/SYSDIR/BOOT.BIN", boot_bin()},
                                                       {"PSP_GAME/USRDIR/DATA.BIN", byte_pattern(3 * kIsoBlock, 9)},
                                                       {"EMPTY.DAT", {}},
                                                   });
    }
    static void TearDownTestSuite() {
        delete image_path_;
        delete folder_;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing tool is reported
        // here instead of as a confusing failure to open the image.
        ASSERT_TRUE(packed_) << "xorriso could not pack the test disc (scripts/setup installs it)";
    }

    // Gives the same bytes on each call, so a test can rebuild the expected content without
    // keeping it. At 5000 bytes the file takes two full 2048-byte blocks and 904 bytes of a third.
    static std::vector<std::uint8_t> boot_bin() { return byte_pattern(5000, 3); }

    static inline TempFolder* folder_ = nullptr;
    static inline fs::path* image_path_ = nullptr;
    static inline bool packed_ = false;
};

TEST_F(PackedDisc, LookupFollowsPathsWithoutCaseAndRejectsOddComponents) {
    IsoImage image(*image_path_);
    struct Case {
        const char* path;
        std::optional<std::string> name;  // nothing: not found
        bool is_dir;
        std::uint32_t size;
    };
    // Leading slashes are skipped in any number, and a path with nothing else names the root,
    // whose entry is called ".". Elsewhere an empty component is not skipped: a doubled inner
    // slash or a trailing one finds nothing, as do "." and ".." and a path that continues below a
    // file. The result carries the name as recorded on the disc, not as typed.
    const Case cases[] = {
        {"PSP_GAME/SYSDIR/BOOT.BIN", "BOOT.BIN", false, 5000},
        {"psp_game/SysDir/boot.bin", "BOOT.BIN", false, 5000},
        {"/PSP_GAME", "PSP_GAME", true, kIsoBlock},
        {"//UMD_DATA.BIN", "UMD_DATA.BIN", false, 17},
        {"EMPTY.DAT", "EMPTY.DAT", false, 0},
        {"", ".", true, kIsoBlock},
        {"///", ".", true, kIsoBlock},
        {"PSP_GAME//SYSDIR", std::nullopt, false, 0},
        {"PSP_GAME/./SYSDIR", std::nullopt, false, 0},
        {"PSP_GAME/SYSDIR/..", std::nullopt, false, 0},
        {"PSP_GAME/", std::nullopt, false, 0},
        {"PSP_GAME/SYSDIR/BOOT.BIN/X", std::nullopt, false, 0},
        {"BOOT.BIN;1", std::nullopt, false, 0},
        {"MISSING", std::nullopt, false, 0},
    };
    for (const Case& c : cases) {
        const auto entry = image.lookup(c.path);
        // This has to be a fatal check: after it, a found entry guarantees that c.name holds a
        // value, so the dereference below is valid. For paths that are not found, is_dir and size
        // are placeholders and go unchecked.
        ASSERT_EQ(entry.has_value(), c.name.has_value()) << c.path;
        if (!entry) continue;
        EXPECT_EQ(entry->name, *c.name) << c.path;
        EXPECT_EQ(entry->is_dir, c.is_dir) << c.path;
        EXPECT_EQ(entry->size, c.size) << c.path;
    }
}

TEST_F(PackedDisc, ListsDirectoriesWithoutDotEntries) {
    IsoImage image(*image_path_);
    std::vector<std::string> names;
    for (const IsoImage::Entry& entry : image.read_directory(image.root())) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"EMPTY.DAT", "PSP_GAME", "UMD_DATA.BIN"}));

    const auto psp_game = image.lookup("PSP_GAME");
    ASSERT_TRUE(psp_game);
    const std::vector<IsoImage::Entry> children = image.read_directory(*psp_game);
    ASSERT_EQ(children.size(), 2u);
    EXPECT_TRUE(children[0].is_dir && children[1].is_dir);

    const auto file = image.lookup("UMD_DATA.BIN");
    // An entry that is not a directory gets the same message as one that is too large.
    EXPECT_EQ(error_of([&] { image.read_directory(*file); }), "Invalid or oversized directory");
}

TEST_F(PackedDisc, ReadsWholeFilesAndRanges) {
    IsoImage image(*image_path_);
    const IsoImage::Entry boot = *image.lookup("PSP_GAME/SYSDIR/BOOT.BIN");
    const std::vector<std::uint8_t> content = boot_bin();
    EXPECT_EQ(image.read_file(boot, 5000), content);
    // The second argument is an upper limit on the file size, not a number of bytes to fetch. 5000
    // just admits the 5000-byte file and 4999 makes the call throw rather than return a shortened
    // file.
    EXPECT_EQ(error_of([&] { image.read_file(boot, 4999); }), "Invalid or oversized disc file: BOOT.BIN");
    EXPECT_TRUE(image.read_file(*image.lookup("EMPTY.DAT"), 0).empty());
    EXPECT_EQ(image.read_file(*image.lookup("PSP_GAME/USRDIR/DATA.BIN"), 1 << 20), byte_pattern(3 * kIsoBlock, 9));

    struct Case {
        std::uint64_t offset;
        std::size_t buffer;
        std::uint64_t expected;
    };
    // Reads are clipped to the file's end and report how many bytes they delivered: at 4999 one
    // byte is left, at 5000 none. The read at 2000 runs to 2100 and so crosses the block edge at
    // 2048. The offset 1 << 40 has zeros in its low 32 bits, so code that cut it to 32 bits would
    // read from the start and return 100.
    const Case cases[] = {
        {0, 100, 100},  {2000, 100, 100},  // across a block boundary
        {4999, 100, 1}, {5000, 100, 0},   {1ull << 40, 100, 0}, {10, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> buffer(c.buffer, 0xEE);
        ASSERT_EQ(image.read_at(boot, c.offset, buffer), c.expected) << c.offset;
        // Clamping keeps the iterator inside content for the offset far past the end, where merely
        // forming it would be undefined. The expected count is 0 there, so an empty range is
        // compared.
        const auto first =
            content.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(c.offset, content.size()));
        EXPECT_TRUE(std::equal(first, first + static_cast<std::ptrdiff_t>(c.expected), buffer.begin())) << c.offset;
    }

    const IsoImage::Entry folder = *image.lookup("PSP_GAME");
    std::uint8_t byte = 0;
    EXPECT_EQ(error_of([&] { image.read_at(folder, 0, {&byte, 1}); }), "Cannot read a directory as a file");
    // The two readers refuse a directory with different messages. The limit of 1 << 20 is well
    // above the folder's single block, so size is not the reason here.
    EXPECT_EQ(error_of([&] { image.read_file(folder, 1 << 20); }), "Invalid or oversized disc file: PSP_GAME");
}

TEST_F(PackedDisc, OpeningFailuresAndAFileThatShrinks) {
    const fs::path absent = folder_->path() / "absent.iso";
    EXPECT_EQ(error_of([&] { IsoImage image(absent); }),
              "Cannot open disc image " + absent.string() + ": No such file or directory");
    // Only a regular file is a disc image: a folder, a FIFO without a writer
    // or a device is refused at once, never waited on or read without end.
    const fs::path fifo = folder_->path() / "fifo.iso";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO is the risky one: a plain blocking open for reading would hang until some writer
    // appeared, and the test with it.
    for (const fs::path& path : {folder_->path(), fifo, fs::path("/dev/zero")}) {
        EXPECT_EQ(error_of([&] { IsoImage image(path); }), "The disc image is not a regular file") << path;
    }
    fs::remove(fifo);

    // The suite's other tests share the packed image, so the truncation below is done on a copy.
    const fs::path copy = folder_->path() / "shrinking.iso";
    fs::copy_file(*image_path_, copy, fs::copy_options::overwrite_existing);
    IsoImage image(copy);
    const IsoImage::Entry boot = *image.lookup("PSP_GAME/SYSDIR/BOOT.BIN");
    // The cut comes after the image is opened and the entry looked up, because a file smaller than
    // its volume is already refused on opening. It leaves the first 100 bytes of BOOT.BIN, so the
    // whole-file read comes up short while a read of just those bytes succeeds.
    fs::resize_file(copy, std::uint64_t{boot.extent} * kIsoBlock + 100);
    EXPECT_EQ(error_of([&] { image.read_file(boot, 5000); }), "Short ISO read");
    std::vector<std::uint8_t> head(100);
    EXPECT_EQ(image.read_at(boot, 0, head), 100u);  // the part still there stays readable
}

// Images made by the test writer: the tree every broken case starts from.
IsoWriter disc_tree() {
    // Returns a new writer on each call, so damage done for one case cannot carry over into the
    // next.
    IsoWriter writer;
    writer.file("UMD_DATA.BIN", "ULUS-18254|0001|G")
        .file("PSP_GAME/SYSDIR/BOOT.BIN", byte_pattern(3000, 1))
        .directory("PSP_GAME/USRDIR")
        .file("PSP_GAME/USRDIR/A.BIN", "abc");
    return writer;
}

// Unlike the packed fixture, the folder here is an ordinary member, so each test gets its own.
// Saves under the default name within one test go to the same path, which is why the loops below
// let their IsoImage go out of scope before saving again.
class WrittenDisc : public ::testing::Test {
protected:
    fs::path save(const IsoBytes& bytes, const std::string& name = "disc.iso") {
        const fs::path path = folder_.path() / name;
        bytes.write_to(path);
        return path;
    }
    TempFolder folder_;
};

TEST_F(WrittenDisc, BrokenImagesFailWithTheirMessage) {
    // How far a case goes after opening, which happens for all of them. Listing includes a lookup
    // of the same path, and that lookup has to succeed because its result is dereferenced.
    enum class Step { open, lookup, list };
    struct Case {
        const char* what;
        std::function<void(IsoBytes&)> damage;
        Step step;
        const char* path;  // looked up or listed
        const char* message;
        // Replaced where the damage needs a different layout, as for the record that crosses a
        // block.
        std::function<IsoWriter()> tree = disc_tree;
    };
    // These helpers turn a change to one structure into a change to the whole image. The returned
    // lambdas run later, in the loop over the cases, so they copy the change and the name; the
    // path is kept as a pointer, which is fine for string literals.
    auto volume = [](std::function<void(IsoVolume&)> change) {
        return [change](IsoBytes& b) { b.patch_volume(change); };
    };
    auto record = [](const char* path, std::function<void(IsoRecord&)> change) {
        return [path, change](IsoBytes& b) { b.patch_record(path, change); };
    };
    auto rename = [&](const char* path, std::string name) {
        return record(path, [name](IsoRecord& r) { r.name = name; });
    };
    const char* kExtent = "Directory extent outside volume";
    // ISO 9660 stores these numbers twice, in little-endian and big-endian order, and the two
    // halves must agree. Cases that set a big_endian field alter one half to break that.
    const char* kEncoding = "Inconsistent ISO integer encoding";
    const char* kMalformed = "Malformed directory record";
    const char* kUnsupported = "Extended attributes, multi-extent or interleaved files unsupported";
    // The descriptor sits in block 16 and ends at byte 34816, so a 34815-byte file is one byte
    // short and a volume needs at least 17 blocks. The wrapping cases use products that look
    // harmless in 32 bits: 0x00200001 blocks of 2048 bytes come out as 2048, and extent 0x00200000
    // as offset 0. In the listing case of 34 + 34 + 20 bytes, the two dot records fit and the
    // third is cut off after 20.
    const Case cases[] = {
        // The primary volume descriptor.
        // The file is named ({path}): it may be a download that stopped.
        {"shorter than the descriptor", [](IsoBytes& b) { b.bytes.resize(16 * kIsoBlock + 2047); }, Step::open, "",
         "ISO extent outside image: {path} is too small to hold an ISO 9660 volume (34815 bytes)"},
        {"descriptor type", volume([](IsoVolume& v) { v.type = 2; }), Step::open, "",
         "Expected an ISO9660 primary volume descriptor"},
        {"identifier", volume([](IsoVolume& v) { v.identifier = "CD002"; }), Step::open, "",
         "Expected an ISO9660 primary volume descriptor"},
        {"descriptor version", volume([](IsoVolume& v) { v.version = 2; }), Step::open, "",
         "Expected an ISO9660 primary volume descriptor"},
        {"block size halves", volume([](IsoVolume& v) { v.block_size_big_endian = 2049; }), Step::open, "", kEncoding},
        {"block size", volume([](IsoVolume& v) { v.block_size = 4096; }), Step::open, "", "Unsupported ISO block size"},
        {"block count halves", volume([](IsoVolume& v) { v.blocks_big_endian = v.blocks + 1; }), Step::open, "",
         kEncoding},
        {"16 blocks", volume([](IsoVolume& v) { v.blocks = 16; }), Step::open, "", "Truncated or invalid ISO volume"},
        {"volume beyond the file", [](IsoBytes& b) { b.bytes.resize(b.bytes.size() - 1); }, Step::open, "",
         "Truncated or invalid ISO volume"},
        {"block count wrapping 32 bits when multiplied", volume([](IsoVolume& v) { v.blocks = 0x00200001; }),
         Step::open, "", "Truncated or invalid ISO volume"},
        // The root record.
        {"root is a file", volume([](IsoVolume& v) { v.root.flags = 0; }), Step::open, "",
         "ISO root is not a directory"},
        {"root record of 33 bytes", volume([](IsoVolume& v) { v.root.length = 33; }), Step::open, "", kMalformed},
        {"root record longer than 34 bytes", [](IsoBytes& b) { b.bytes[16 * kIsoBlock + 156] = 36; }, Step::open, "",
         kMalformed},
        {"root extent halves", volume([](IsoVolume& v) { v.root.extent_big_endian = 1; }), Step::open, "", kEncoding},
        {"root beyond the volume", volume([](IsoVolume& v) { v.root.extent = v.blocks; }), Step::open, "", kExtent},
        // Records met on the way of a lookup.
        {"record shorter than 34 bytes", record("UMD_DATA.BIN", [](IsoRecord& r) { r.length = 20; }), Step::lookup,
         "UMD_DATA.BIN", kMalformed},
        {"record shorter than its name",
         record("PSP_GAME/USRDIR/A.BIN",
                [](IsoRecord& r) {
                    // A record has 33 fixed bytes before its name, so this 7-byte name needs 40. A
                    // length of 38 still passes the 34-byte minimum, which leaves the name check
                    // as the one that must catch it.
                    r.name = "A.BIN;1";
                    r.length = 38;  // room for a 5-byte name only
                }),
         Step::lookup, "PSP_GAME/USRDIR/A.BIN", kMalformed},
        {"extended attributes", record("UMD_DATA.BIN", [](IsoRecord& r) { r.extended_attribute_length = 1; }),
         Step::lookup, "UMD_DATA.BIN", kUnsupported},
        {"multi-extent", record("UMD_DATA.BIN", [](IsoRecord& r) { r.flags |= IsoRecord::kMultiExtent; }), Step::lookup,
         "UMD_DATA.BIN", kUnsupported},
        {"file unit size", record("UMD_DATA.BIN", [](IsoRecord& r) { r.file_unit_size = 1; }), Step::lookup,
         "UMD_DATA.BIN", kUnsupported},
        {"interleave gap", record("UMD_DATA.BIN", [](IsoRecord& r) { r.interleave_gap = 1; }), Step::lookup,
         "UMD_DATA.BIN", kUnsupported},
        {"volume sequence halves", record("UMD_DATA.BIN", [](IsoRecord& r) { r.volume_sequence_big_endian = 2; }),
         Step::lookup, "UMD_DATA.BIN", kEncoding},
        {"second volume", record("UMD_DATA.BIN", [](IsoRecord& r) { r.volume_sequence = 2; }), Step::lookup,
         "UMD_DATA.BIN", "Multi-volume ISO unsupported"},
        {"extent halves", record("UMD_DATA.BIN", [](IsoRecord& r) { r.extent_big_endian = 1; }), Step::lookup,
         "UMD_DATA.BIN", kEncoding},
        {"size halves", record("UMD_DATA.BIN", [](IsoRecord& r) { r.size_big_endian = 1; }), Step::lookup,
         "UMD_DATA.BIN", kEncoding},
        {"file extent at the end", record("UMD_DATA.BIN", [](IsoRecord& r) { r.extent = 1000; }), Step::lookup,
         "UMD_DATA.BIN", kExtent},
        {"file one byte too long",
         [](IsoBytes& b) {
             const std::uint64_t blocks = b.bytes.size() / kIsoBlock;
             b.patch_record("UMD_DATA.BIN", [&](IsoRecord& r) {
                 // The distance from the file's first block to the end of the image, plus one
                 // byte. With 30 blocks and an extent of 20 that is 10 * 2048 + 1 = 20481.
                 r.size = static_cast<std::uint32_t>((blocks - r.extent) * kIsoBlock + 1);
             });
         },
         Step::lookup, "UMD_DATA.BIN", kExtent},
        {"byte offset wrapping 32 bits", record("UMD_DATA.BIN", [](IsoRecord& r) { r.extent = 0x00200000; }),
         Step::lookup, "UMD_DATA.BIN", kExtent},
        {"largest extent and size",
         record("UMD_DATA.BIN",
                [](IsoRecord& r) {
                    // The end of this range lies far above 32 bits, so the bounds check has to be
                    // done in wider arithmetic.
                    r.extent = 0xFFFFFFFF;
                    r.size = 0xFFFFFFFF;
                }),
         Step::lookup, "UMD_DATA.BIN", kExtent},
        {"directory beyond the end", record("PSP_GAME", [](IsoRecord& r) { r.extent = 0xFFFFFFF0; }), Step::lookup,
         "PSP_GAME/SYSDIR", kExtent},
        // Names.
        {"non-ASCII name",
         rename("UMD_DATA.BIN",
                "UMD\xC4"
                "ATA.BIN;1"),
         Step::lookup, "UMD_DATA.BIN", "Non-ASCII ISO filename"},
        {"other version", rename("UMD_DATA.BIN", "UMD_DATA.BIN;2"), Step::lookup, "UMD_DATA.BIN",
         "Unsafe ISO filename"},
        {"only a version", rename("UMD_DATA.BIN", ";1"), Step::lookup, "UMD_DATA.BIN", "Unsafe ISO filename"},
        {"slash", rename("UMD_DATA.BIN", "UMD/DATA.BIN"), Step::lookup, "UMD_DATA.BIN", "Unsafe ISO filename"},
        {"backslash", rename("UMD_DATA.BIN", "UMD\\DATA.BIN"), Step::lookup, "UMD_DATA.BIN", "Unsafe ISO filename"},
        {"zero byte", rename("UMD_DATA.BIN", std::string("UMD\0DATA.BIN", 12)), Step::lookup, "UMD_DATA.BIN",
         "Unsafe ISO filename"},
        {"dot", rename("UMD_DATA.BIN", "."), Step::lookup, "UMD_DATA.BIN", "Unsafe ISO filename"},
        {"dot dot", rename("UMD_DATA.BIN", ".."), Step::lookup, "UMD_DATA.BIN", "Unsafe ISO filename"},
        // Directory contents.
        {"data ends inside a record", record("PSP_GAME/USRDIR", [](IsoRecord& r) { r.size = 34 + 34 + 20; }),
         Step::list, "PSP_GAME/USRDIR", "Directory record crosses block"},
        {"record across a block",
         [](IsoBytes& b) {
             // The last record of the first block claims more than the block has left.
             const std::uint64_t block_end = std::uint64_t{b.at("").extent + 1} * kIsoBlock;
             // Finds the highest record offset below the end of the root directory's first block.
             // This tree has no subdirectories, so the files' records all belong to the root.
             std::uint64_t last = 0;
             for (const auto& [path, placement] : b.placements)
                 if (placement.record_offset < block_end) last = std::max(last, placement.record_offset);
             // The first byte of a record is its length. The value fits in a byte because the last
             // record starts close to the block's end.
             b.bytes[last] = static_cast<std::uint8_t>(block_end - last + 2);
         },
         Step::list, "", "Directory record crosses block",
         [] {
             IsoWriter writer;
             // Sixty records of at least 35 bytes take 2100 or more, so the root spills into a
             // second block and its first one is filled nearly to the edge.
             for (int i = 0; i < 60; ++i) writer.file(std::string("F").append(std::to_string(i)), "");
             return writer;
         }},
        {"directory of a file", record("PSP_GAME/USRDIR", [](IsoRecord& r) { r.flags = 0; }), Step::list,
         "PSP_GAME/USRDIR", "Invalid or oversized directory"},
    };
    for (const Case& c : cases) {
        IsoBytes bytes = c.tree().build();
        c.damage(bytes);
        const fs::path path = save(bytes);
        // error_of gives an empty string when nothing is thrown, so a damaged image that is
        // accepted shows up as a mismatch with the expected message.
        const std::string message = error_of([&] {
            IsoImage image(path);
            if (c.step == Step::lookup) image.lookup(c.path);
            if (c.step == Step::list) image.read_directory(*image.lookup(c.path));
        });
        std::string expected = c.message;
        // Only the saved file's path is unknown when the table is written, so it is filled in
        // here; 6 is the length of the marker.
        if (const std::size_t at = expected.find("{path}"); at != std::string::npos) {
            expected.replace(at, 6, path.string());
        }
        EXPECT_EQ(message, expected) << c.what;
    }
}

// With three records to a block, "." and ".." and BOOT.BIN fill the first and PLAIN, X and DIR the
// second. The reader must therefore take the zero padding after BOOT.BIN as a jump to the next
// block, not as the end of the directory. Names come back in recorded order, with ";1" removed
// where it is present.
TEST_F(WrittenDisc, VersionSuffixAndPaddingBetweenBlocks) {
    IsoWriter writer;
    writer
        .directory("", {.records_per_block = 3})  // ".", ".." and one more per block
        .file("BOOT.BIN", "boot")
        .file("PLAIN", "plain", {.recorded_name = "PLAIN"})
        .file("X", "x", {.recorded_name = "X;1"})
        .directory("DIR");
    IsoImage image(save(writer.build()));
    std::vector<std::string> names;
    for (const IsoImage::Entry& entry : image.read_directory(image.root())) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"BOOT.BIN", "PLAIN", "X", "DIR"}));
    EXPECT_EQ(image.root().size, 2 * kIsoBlock);
    const auto plain = image.lookup("plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(image.read_file(*plain, 5), (std::vector<std::uint8_t>{'p', 'l', 'a', 'i', 'n'}));
}

// Lookup ignores case, so ABC and abc in one directory would be ambiguous. The check covers the
// directory as a whole: asking for A.BIN, which is unique, fails too, and so does a name that does
// not exist. USRDIR itself can still be looked up because that reads just its parents.
TEST_F(WrittenDisc, DuplicateNamesSpoilOnlyTheirDirectory) {
    IsoWriter writer = disc_tree();
    writer.file("PSP_GAME/USRDIR/ABC", "1").file("PSP_GAME/USRDIR/abc", "2");
    IsoImage image(save(writer.build()));
    const IsoImage::Entry usrdir = *image.lookup("PSP_GAME/USRDIR");
    EXPECT_EQ(error_of([&] { image.read_directory(usrdir); }), "Duplicate ISO filename");
    EXPECT_EQ(error_of([&] { image.lookup("PSP_GAME/USRDIR/A.BIN"); }), "Duplicate ISO filename");
    EXPECT_EQ(error_of([&] { image.lookup("psp_game/usrdir/x/y"); }), "Duplicate ISO filename");
    const auto boot = image.lookup("PSP_GAME/SYSDIR/BOOT.BIN");
    ASSERT_TRUE(boot);
    EXPECT_EQ(image.read_file(*boot, 3000), byte_pattern(3000, 1));
}

TEST_F(WrittenDisc, DirectoryEntryAndSizeLimits) {
    // Runs at the limit and one above it. Finding MANY works both times, since the entries are
    // counted when the directory itself is read.
    for (const std::size_t count : {IsoImage::kMaxDirectoryEntries, IsoImage::kMaxDirectoryEntries + 1}) {
        IsoWriter writer;
        for (std::size_t i = 0; i < count; ++i) writer.file("MANY/F" + std::to_string(i), std::vector<std::uint8_t>{});
        IsoImage image(save(writer.build()));
        const IsoImage::Entry many = *image.lookup("MANY");
        if (count == IsoImage::kMaxDirectoryEntries) {
            EXPECT_EQ(image.read_directory(many).size(), count);
        } else {
            EXPECT_EQ(error_of([&] { image.read_directory(many); }), "Too many directory entries");
        }
    }

    // A directory may fill 4 MiB (its tail is padding); one byte more is refused.
    for (const std::uint32_t size : {IsoImage::kMaxDirectoryBytes, IsoImage::kMaxDirectoryBytes + 1}) {
        IsoWriter writer;
        // The extra blocks keep the enlarged directory inside the volume. 4 MiB is 2048 blocks and
        // the one-byte-larger size reaches into another, hence the + 1; without this room the
        // lookup would fail on the extent before the size limit was tested.
        writer.directory("BIG").extra_blocks(IsoImage::kMaxDirectoryBytes / kIsoBlock + 1);
        IsoBytes bytes = writer.build();
        bytes.patch_record("BIG", [&](IsoRecord& r) { r.size = size; });
        IsoImage image(save(bytes));
        const IsoImage::Entry big = *image.lookup("BIG");
        if (size == IsoImage::kMaxDirectoryBytes) {
            EXPECT_TRUE(image.read_directory(big).empty());
        } else {
            EXPECT_EQ(error_of([&] { image.read_directory(big); }), "Invalid or oversized directory");
        }
    }
}

TEST_F(WrittenDisc, LoopingDirectoriesEndWithThePath) {
    IsoWriter writer = disc_tree();
    writer.directory("LOOP");
    IsoBytes bytes = writer.build();
    const IsoBytes::Placement root = bytes.at("");
    // Makes LOOP a second name for the root by giving it the root's extent and size. Each LOOP in
    // the path then starts over at the root, and the lookup ends because every step uses up one
    // component.
    bytes.patch_record("LOOP", [&](IsoRecord& r) {
        r.extent = root.extent;
        r.size = root.size;
    });
    IsoImage image(save(bytes));
    const auto found = image.lookup("LOOP/LOOP/loop/LOOP/PSP_GAME/USRDIR/A.BIN");
    ASSERT_TRUE(found);
    EXPECT_EQ(image.read_file(*found, 3), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

// Entries are plain values that a caller can fill in by hand, so the readers have to check the
// range themselves and cannot rely on the checks made during lookup.
TEST_F(WrittenDisc, ReadsOfCraftedEntriesStayInsideTheVolume) {
    IsoImage image(save(disc_tree().build()));
    const std::uint64_t blocks = image.volume_blocks();
    EXPECT_EQ(image.volume_bytes(), blocks * kIsoBlock);
    struct Case {
        IsoImage::Entry entry;
        std::uint64_t offset;
        const char* message;
    };
    // LAST ends exactly with the volume: from offset 2038 its final 10 bytes are readable. PAST is
    // one byte longer and is refused for that byte. WRAP starts at 0x00200000 * 2048 = 2^32, which
    // would be offset 0 in 32 bits.
    const Case cases[] = {
        {{"LAST", static_cast<std::uint32_t>(blocks - 1), kIsoBlock, false}, kIsoBlock - 10, ""},
        {{"PAST", static_cast<std::uint32_t>(blocks - 1), kIsoBlock + 1, false},
         kIsoBlock - 10,
         "ISO extent outside image"},
        {{"END", static_cast<std::uint32_t>(blocks), 10, false}, 0, "ISO extent outside image"},
        {{"WRAP", 0x00200000, 10, false}, 0, "ISO extent outside image"},
        {{"FAR", 0xFFFFFFFF, 0xFFFFFFFF, false}, 0xFFFFFFF0, "ISO extent outside image"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> buffer(64);
        EXPECT_EQ(error_of([&] { image.read_at(c.entry, c.offset, buffer); }), c.message) << c.entry.name;
        // read_file applies its size limit as well, so FAR would fail there with a different
        // message and is tried with read_at alone.
        if (c.entry.size <= 4 * kIsoBlock) {
            EXPECT_EQ(error_of([&] { image.read_file(c.entry, 4 * kIsoBlock); }), c.message) << c.entry.name;
        }
    }
    // The image stays usable after every failure.
    EXPECT_TRUE(image.lookup("PSP_GAME/SYSDIR/BOOT.BIN"));
}

}  // namespace
