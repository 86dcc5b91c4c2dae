/*
 * Checks whole saves on disk: writing a slot, reading it back, and what remains when either goes
 * wrong. The fixture gives each test an empty memory stick and helpers that make requests,
 * contents and a parsed PARAM.SFO, and many tests prepare or damage files by hand between a write
 * and a read. With a game key the data file is encrypted and its hash is recorded in the file
 * list; without one it is stored as it is. The later tests cover interrupted saves, links, deep
 * folders and failed writes, where the old save or files outside the slot must survive.
 */
#include "services/savedata/save_files.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "runtime/error.hpp"
#include "services/savedata/savedata_crypto.hpp"
#include "tests/support/descriptor_limit.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace u = kelvra2::utility;
using Bytes = std::vector<std::uint8_t>;
using kelvra2::test::TempFolder;

constexpr u::Block kGameKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The braces pick the iterator-range constructor, as the iterators do not convert to bytes. A file
// that cannot be opened reads as empty, so comparisons with non-empty contents also show that the
// file exists.
Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole file and closes it before returning, so the next read sees the final bytes.
// Parent folders are made as needed, which is how a test creates a slot without saving.
void write_bytes(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Steps by 13 modulo 256, so seed 1 gives 1, 14, 27 and so on. Since 13 is odd, 256 successive
// bytes all differ, which exposes shifted or swapped blocks, and two different seeds differ at
// every position.
Bytes pattern_bytes(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
    return bytes;
}

class SaveFiles : public testing::Test {
protected:
    // By default the request carries no key, which makes the save a plain one; tests pass kGameKey
    // to get encryption. The values are given in the order of the struct's fields.
    u::SaveRequest request(std::string save = "DATA01", std::string file = "DATA.BIN",
                           std::optional<u::Block> key = std::nullopt, std::uint8_t mode = 5) const {
        return {"GAME00001", std::move(save), std::move(file), key, mode};
    }
    // Leaves the images empty, so an ordinary save writes only PARAM.SFO and the data file.
    u::SaveContents contents(std::size_t size = 100, std::uint8_t seed = 1) const {
        u::SaveContents c;
        c.data = pattern_bytes(size, seed);
        c.title = "Title";
        c.savedata_title = "Save title";
        c.detail = "Detail";
        c.parental_level = 3;
        return c;
    }
    // Returns void because ASSERT_TRUE needs that. A failed assertion leaves this helper but not
    // the test that called it.
    void save(const u::SaveRequest& r, const u::SaveContents& c) {
        std::string error;
        ASSERT_TRUE(u::write_save_slot(root(), r, c, error)) << error;
    }
    fs::path root() const { return temp_.path(); }
    fs::path slot(const std::string& save = "DATA01") const { return root() / "PSP/SAVEDATA" / ("GAME00001" + save); }
    u::ParamSfo param_sfo(const std::string& save = "DATA01") const {
        // EXPECT is used because this function returns a value. On a parse failure the test is
        // marked failed and goes on with an empty ParamSfo.
        auto sfo = u::ParamSfo::parse(read_bytes(slot(save) / "PARAM.SFO"));
        EXPECT_TRUE(sfo);
        return sfo.value_or(u::ParamSfo());
    }
    // Counts the 32-byte records whose first byte is not zero, which is how a record in use is
    // told from a free one. PARAM.SFO must contain the list, as its absence is not handled here.
    std::size_t listed_records(const std::string& save = "DATA01") const {
        const u::ParamSfo sfo = param_sfo(save);
        const auto list = sfo.get_bytes("SAVEDATA_FILE_LIST");
        std::size_t count = 0;
        for (std::size_t at = 0; at < list->size(); at += 32) count += (*list)[at] != 0;
        return count;
    }
    std::vector<std::string> savedata_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root() / "PSP/SAVEDATA"))
            names.push_back(entry.path().filename());
        // Directory order is unspecified, so the names are sorted to be comparable with a fixed
        // list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // GoogleTest constructs a new fixture for each test, so no slot carries over from one test to
    // another.
    TempFolder temp_;
};

TEST_F(SaveFiles, RoundTripWithoutAGameKey) {
    save(request(), contents());
    EXPECT_EQ(read_bytes(slot() / "DATA.BIN"), pattern_bytes(100, 1)) << "stored as it is";
    const u::ParamSfo sfo = param_sfo();
    // The same size as the layout of eight keys with their maximum lengths, so the file list and
    // the parameters have their full slots even when unused.
    EXPECT_EQ(read_bytes(slot() / "PARAM.SFO").size(), 4912u);
    EXPECT_EQ(sfo.get_string("CATEGORY"), "MS");
    EXPECT_EQ(sfo.get_string("SAVEDATA_DIRECTORY"), "GAME00001DATA01");
    const auto params = sfo.get_bytes("SAVEDATA_PARAMS");
    // Without a key there are no flags and no hashes: the parameters stay zero, and the list below
    // has no record in use.
    EXPECT_TRUE(std::all_of(params->begin(), params->end(), [](auto b) { return b == 0; }));
    EXPECT_EQ(listed_records(), 0u);

    const u::LoadedSave loaded = u::read_save_slot(root(), request());
    ASSERT_EQ(loaded.status, u::kSaveLoaded) << loaded.error;
    EXPECT_EQ(loaded.contents.data, pattern_bytes(100, 1));
    EXPECT_EQ(loaded.contents.title, "Title");
    EXPECT_EQ(loaded.contents.savedata_title, "Save title");
    EXPECT_EQ(loaded.contents.detail, "Detail");
    EXPECT_EQ(loaded.contents.parental_level, 3u);
    EXPECT_FALSE(loaded.decrypted);
    EXPECT_EQ(savedata_entries(), std::vector<std::string>{"GAME00001DATA01"}) << "no work folder stays behind";
}

TEST_F(SaveFiles, RoundTripWithAGameKey) {
    for (std::uint8_t mode : {3, 5}) {
        const std::string name = "MODE" + std::to_string(mode);
        save(request(name, "DATA.BIN", kGameKey, mode), contents(100, mode));
        // 100 bytes are filled up to 112, the next multiple of 16, and encryption adds 16 more,
        // making 128.
        EXPECT_EQ(read_bytes(slot(name) / "DATA.BIN").size(), 128u);
        // The first parameter byte records which mode encrypted the save, so a later read can tell
        // from the file.
        EXPECT_EQ(param_sfo(name).get_bytes("SAVEDATA_PARAMS")->front(), mode == 3 ? 0x21 : 0x41);

        const u::LoadedSave loaded = u::read_save_slot(root(), request(name, "DATA.BIN", kGameKey, mode));
        ASSERT_EQ(loaded.status, u::kSaveLoaded) << loaded.error;
        Bytes expected = pattern_bytes(100, mode);
        // The original length is not restored, so the 12 bytes of filling come back as zeros after
        // the 100 bytes of data.
        expected.resize(112, 0);
        EXPECT_EQ(loaded.contents.data, expected);
        EXPECT_TRUE(loaded.decrypted);

        // The request has no key, and the read must report that instead of returning the encrypted
        // bytes as data.
        const u::LoadedSave keyless = u::read_save_slot(root(), request(name));
        EXPECT_EQ(keyless.status, u::kBrokenSave);
        EXPECT_EQ(keyless.error, "the save is encrypted with a game key but the game passed none");

        u::Block other_key = kGameKey;
        other_key[0] ^= 0xFF;
        // Changing one byte of the key is enough for the recorded hash to stop matching, so a
        // wrong key is reported as a broken save and not returned as garbage.
        const u::LoadedSave wrong_key = u::read_save_slot(root(), request(name, "DATA.BIN", other_key));
        EXPECT_EQ(wrong_key.status, u::kBrokenSave);
        EXPECT_EQ(wrong_key.error, "DATA.BIN does not match its hash in PARAM.SFO");
    }
}

TEST_F(SaveFiles, MissingAndBrokenSlots) {
    // The slots are written by hand, since a normal save would not produce these states. Each one
    // is broken in its own way and named after it.
    write_bytes(slot("NOPARAM") / "DATA.BIN", Bytes(4, 1));
    // A valid PARAM.SFO with no entries, so the missing data file is what decides the result.
    write_bytes(slot("NODATA") / "PARAM.SFO", u::ParamSfo().serialize());
    write_bytes(slot("BADMAGIC") / "PARAM.SFO", Bytes(64, 0x33));
    write_bytes(slot("BADMAGIC") / "DATA.BIN", Bytes(4, 1));
    u::ParamSfo flagged;
    // One byte is set and the rest of the 128-byte slot is zero when serialized. 0x40 is 64, the
    // number in the expected message.
    flagged.set_bytes("SAVEDATA_PARAMS", Bytes{0x40}, 128);
    write_bytes(slot("FLAGS") / "PARAM.SFO", flagged.serialize());
    write_bytes(slot("FLAGS") / "DATA.BIN", Bytes(32, 1));
    u::ParamSfo encrypted;
    // This flag is accepted as meaning encrypted, which lets the read get as far as the length
    // check. The 15 bytes written below are one short of a 16-byte block.
    encrypted.set_bytes("SAVEDATA_PARAMS", Bytes{0x01}, 128);
    write_bytes(slot("SHORT") / "PARAM.SFO", encrypted.serialize());
    write_bytes(slot("SHORT") / "DATA.BIN", Bytes(15, 1));
    // Files far larger than any save are refused before they are read.
    write_bytes(slot("HUGESFO") / "PARAM.SFO", Bytes(u::kMaxParamSfoSize + 1, 0));
    write_bytes(slot("HUGESFO") / "DATA.BIN", Bytes(4, 1));
    write_bytes(slot("HUGEDATA") / "PARAM.SFO", u::ParamSfo().serialize());
    write_bytes(slot("HUGEDATA") / "DATA.BIN", {});
    // Growing the file this way gives it the refused size without writing that many bytes.
    fs::resize_file(slot("HUGEDATA") / "DATA.BIN", u::kMaxSaveDataFileSize + 1);  // sparse

    struct Case {
        const char* save;
        std::int32_t status;
        const char* error;
    };
    // A slot lacking PARAM.SFO or the data file counts as no save and leaves the error empty. A
    // slot with both files but unusable contents is broken and says why.
    const Case cases[] = {
        {"MISSING", u::kNoSaveData, ""},
        {"NOPARAM", u::kNoSaveData, ""},
        {"NODATA", u::kNoSaveData, ""},
        {"BADMAGIC", u::kBrokenSave, "PARAM.SFO is unreadable"},
        {"FLAGS", u::kBrokenSave, "unknown SAVEDATA_PARAMS flags 64"},
        {"SHORT", u::kBrokenSave, "DATA.BIN is too short to be encrypted"},
        {"HUGESFO", u::kBrokenSave, "PARAM.SFO is unreadable"},
        {"HUGEDATA", u::kBrokenSave, "DATA.BIN is larger than any save can be"},
    };
    for (const Case& c : cases) {
        const u::LoadedSave loaded = u::read_save_slot(root(), request(c.save));
        EXPECT_EQ(loaded.status, c.status) << c.save;
        EXPECT_EQ(loaded.error, c.error) << c.save;
    }
}

TEST_F(SaveFiles, TamperedDataFiles) {
    save(request("DATA01", "DATA.BIN", kGameKey), contents());
    Bytes stored = read_bytes(slot() / "DATA.BIN");
    // Flips a single bit in the middle of the 128 stored bytes; the length stays valid, so only
    // the hash can reveal it.
    stored[40] ^= 0x01;
    write_bytes(slot() / "DATA.BIN", stored);
    u::LoadedSave loaded = u::read_save_slot(root(), request("DATA01", "DATA.BIN", kGameKey));
    EXPECT_EQ(loaded.status, u::kBrokenSave);
    EXPECT_EQ(loaded.error, "DATA.BIN does not match its hash in PARAM.SFO");

    // A data file that the list does not name is not checked.
    write_bytes(slot() / "OTHER.BIN", stored);
    // The same altered bytes load under a name without a hash. The slot's flags still mark the
    // data as encrypted, so it is decrypted, and 128 stored bytes give 112.
    loaded = u::read_save_slot(root(), request("DATA01", "OTHER.BIN", kGameKey));
    EXPECT_EQ(loaded.status, u::kSaveLoaded) << loaded.error;
    EXPECT_EQ(loaded.contents.data.size(), 112u);
}

TEST_F(SaveFiles, FileListRecords) {
    save(request("DATA01", "A.BIN", kGameKey), contents());
    // Different contents under the same name, so the record has to be updated in place.
    save(request("DATA01", "A.BIN", kGameKey), contents(50, 9));
    EXPECT_EQ(listed_records(), 1u) << "the same name reuses its record";
    save(request("DATA01", "B.BIN", kGameKey), contents());
    EXPECT_EQ(listed_records(), 2u);
    const u::ParamSfo sfo = param_sfo();
    const auto list = sfo.get_bytes("SAVEDATA_FILE_LIST");
    // Records are 32 bytes long, so offset 32 is the second one, directly after A.BIN.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(list->data() + 32)), "B.BIN") << "the first free record";
    // Both files still read: the other file of the slot stayed.
    EXPECT_EQ(u::read_save_slot(root(), request("DATA01", "A.BIN", kGameKey)).status, u::kSaveLoaded);

    // A save without a key leaves the list alone, stale record and all.
    save(request("DATA01", "A.BIN"), contents());
    // The plain save rewrote A.BIN but neither removed nor added a record.
    EXPECT_EQ(listed_records(), 2u);
}

TEST_F(SaveFiles, ThirteenByteFileNameReusesItsRecord) {
    const std::string name = "ABCDEFGHI.BIN";
    ASSERT_EQ(name.size(), 13u);
    // Five saves with different data. If the name were cut or compared wrongly when looking for
    // its record, each save would take a new one and the count would reach 5.
    for (int i = 0; i < 5; ++i) save(request("DATA01", name, kGameKey), contents(64, static_cast<std::uint8_t>(i)));
    EXPECT_EQ(listed_records(), 1u);
    EXPECT_TRUE(u::find_file_hash(param_sfo(), name));
    // The first twelve bytes alone must not match, so the comparison has to cover the full name.
    EXPECT_FALSE(u::find_file_hash(param_sfo(), name.substr(0, 12)));

    // The hash of the full name is checked on reading.
    Bytes stored = read_bytes(slot() / name);
    // Changes one bit of the last byte, which also shows that the hash covers the end of the file.
    stored.back() ^= 0x80;
    write_bytes(slot() / name, stored);
    EXPECT_EQ(u::read_save_slot(root(), request("DATA01", name, kGameKey)).error,
              name + " does not match its hash in PARAM.SFO");
}

TEST_F(SaveFiles, FullFileList) {
    // 98 names already listed: one more fits, the hundredth does not.
    u::ParamSfo old;
    // 3168 bytes hold 99 records of 32 bytes.
    Bytes list(3168, 0);
    for (std::size_t i = 0; i < 98; ++i) {
        const std::string name = std::to_string(i).append(".BIN");
        // Copies the name without a NUL; the zero-filled list supplies the bytes after it. The
        // names run from 0.BIN to 97.BIN.
        std::memcpy(list.data() + 32 * i, name.data(), name.size());
    }
    old.set_bytes("SAVEDATA_FILE_LIST", list, 3168);
    write_bytes(slot() / "PARAM.SFO", old.serialize());

    save(request("DATA01", "LAST.BIN", kGameKey), contents(16));
    EXPECT_EQ(listed_records(), 99u);
    EXPECT_TRUE(u::find_file_hash(param_sfo(), "LAST.BIN"));
    // 7.BIN was listed above and has no file yet, so a full list still accepts a save whose name
    // it already contains.
    save(request("DATA01", "7.BIN", kGameKey), contents(16));
    EXPECT_EQ(listed_records(), 99u) << "a listed name still finds its record";

    std::string error;
    // A full list is an ordinary failure: false and a message, no exception. The slot must not
    // gain a data file that has no recorded hash.
    EXPECT_FALSE(u::write_save_slot(root(), request("DATA01", "MORE.BIN", kGameKey), contents(), error));
    EXPECT_EQ(error, "SAVEDATA_FILE_LIST is full");
    EXPECT_FALSE(fs::exists(slot() / "MORE.BIN"));
}

TEST_F(SaveFiles, OverwriteKeepsTheListAndTheOtherFiles) {
    u::ParamSfo old;
    Bytes list(3168, 0);
    std::memcpy(list.data(), "KEEP.BIN", 8);
    // A non-zero byte behind the name, so the existing record holds more than the name alone.
    list[13] = 0xAB;
    old.set_bytes("SAVEDATA_FILE_LIST", list, 3168);
    old.set_string("EXTRA", "old entry", 16);
    write_bytes(slot() / "PARAM.SFO", old.serialize());
    // The slot now holds a file the new save could replace, a data file under another name and a
    // subfolder, and none of them is given new contents below.
    write_bytes(slot() / "ICON0.PNG", Bytes{9, 9, 9});
    write_bytes(slot() / "KEEP.BIN", Bytes{7});
    fs::create_directories(slot() / "SUB");
    write_bytes(slot() / "SUB/NOTE", Bytes{1});

    u::SaveContents c = contents();
    // Only this image is set. The icon stays empty, which means leave the file alone, not delete
    // it.
    c.pic1 = Bytes{1, 2, 3};
    save(request(), c);
    const u::ParamSfo sfo = param_sfo();
    EXPECT_FALSE(sfo.entries().count("EXTRA")) << "no other old entry is kept";
    EXPECT_EQ(sfo.get_bytes("SAVEDATA_FILE_LIST")->front(), 'K');
    EXPECT_EQ(read_bytes(slot() / "ICON0.PNG"), (Bytes{9, 9, 9})) << "an empty icon leaves the old one";
    EXPECT_EQ(read_bytes(slot() / "PIC1.PNG"), (Bytes{1, 2, 3}));
    EXPECT_EQ(read_bytes(slot() / "KEEP.BIN"), Bytes{7});
    EXPECT_EQ(read_bytes(slot() / "SUB/NOTE"), Bytes{1});
}

TEST_F(SaveFiles, InterruptedSaveLeavesTheOldSave) {
    save(request(), contents(100, 1));
    // The callback gets a file name as the save proceeds, and throwing from it stops the save at
    // that point. The three names cover a stop after an image, after the data and after PARAM.SFO.
    for (const char* failing_after : {"ICON0.PNG", "DATA.BIN", "PARAM.SFO"}) {
        u::SaveContents c = contents(200, 2);
        c.title = "New";
        c.icon0 = Bytes{1};
        std::string error;
        // The exception from the callback passes out of write_save_slot; it is not turned into a
        // false result with an error text.
        EXPECT_THROW(u::write_save_slot(root(), request(), c, error,
                                        [&](std::string_view name) {
                                            if (name == failing_after) throw std::runtime_error("power cut");
                                        }),
                     std::runtime_error);
        // Data, title and the absence of the icon are checked together, because a mix of old and
        // new files would be as bad as losing the save.
        const u::LoadedSave loaded = u::read_save_slot(root(), request());
        ASSERT_EQ(loaded.status, u::kSaveLoaded) << failing_after;
        EXPECT_EQ(loaded.contents.data, pattern_bytes(100, 1)) << failing_after;
        EXPECT_EQ(loaded.contents.title, "Title") << failing_after;
        EXPECT_FALSE(fs::exists(slot() / "ICON0.PNG")) << failing_after;
    }
    // The next save cleans up what the interrupted ones left.
    save(request(), contents(200, 2));
    // The interrupted attempts used the same 200 bytes, but they become visible only after this
    // complete save.
    EXPECT_EQ(u::read_save_slot(root(), request()).contents.data, pattern_bytes(200, 2));
    EXPECT_EQ(savedata_entries(), std::vector<std::string>{"GAME00001DATA01"});
}

TEST_F(SaveFiles, WorkFoldersOfAnInterruptedSaveOrDelete) {
    // Stopped between setting the old slot aside and moving the new one in
    // (where the file system cannot swap folders): the old save comes back.
    save(request(), contents(100, 1));
    // Renames the finished slot by hand to recreate that moment. The work folder's name contains
    // the slot's name, which is how the folder is matched to its slot.
    fs::rename(slot(), root() / "PSP/SAVEDATA/#prev#GAME00001DATA01#0123");
    // Reading is enough to bring the old save back. The entries checked below show the slot under
    // its own name with no set-aside copy left.
    const u::LoadedSave loaded = u::read_save_slot(root(), request());
    ASSERT_EQ(loaded.status, u::kSaveLoaded);
    EXPECT_EQ(loaded.contents.data, pattern_bytes(100, 1));
    EXPECT_EQ(savedata_entries(), std::vector<std::string>{"GAME00001DATA01"});

    // Left-over staged, set-aside and half-deleted folders of the slot go
    // with its next save; those of other slots stay.
    for (const char* name :
         {"#new#GAME00001DATA01#1", "#old#GAME00001DATA01#2", "#prev#GAME00001DATA01#3", "#new#GAME00001DATA02#4"}) {
        // The inner folder makes the work folder non-empty, so a removal that handles only empty
        // folders would fail.
        fs::create_directories(root() / "PSP/SAVEDATA" / name / "x");
    }
    save(request(), contents(10, 2));
    // The work folder of DATA02 stays, since cleaning up goes by slot. It comes first in the list
    // because '#' sorts before letters.
    EXPECT_EQ(savedata_entries(), (std::vector<std::string>{"#new#GAME00001DATA02#4", "GAME00001DATA01"}));
    EXPECT_EQ(u::read_save_slot(root(), request()).contents.data, pattern_bytes(10, 2));
}

TEST_F(SaveFiles, PlantedLinksAreNeverFollowed) {
    const fs::path outside = root() / "outside";
    // Both files exist behind the links with known contents, so a followed link would find
    // something to read or overwrite.
    write_bytes(outside / "PARAM.SFO", Bytes{1});
    write_bytes(outside / "DATA.BIN", Bytes{2});
    std::string error;

    // The slot itself.
    fs::create_directories(root() / "PSP/SAVEDATA");
    fs::create_symlink(outside, slot("LINKED"));
    // A link in place of the slot raises an exception, unlike the write failures that return false
    // with a message.
    EXPECT_THROW(u::write_save_slot(root(), request("LINKED"), contents(), error), quennivar::Error);
    EXPECT_THROW(u::read_save_slot(root(), request("LINKED")), quennivar::Error);

    // The data file inside a real slot.
    save(request(), contents());
    // The data file is one that a save rewrites and a load reads, so a link in its place stops
    // both operations.
    fs::remove(slot() / "DATA.BIN");
    fs::create_symlink(outside / "DATA.BIN", slot() / "DATA.BIN");
    EXPECT_THROW(u::write_save_slot(root(), request(), contents(), error), quennivar::Error);
    EXPECT_THROW(u::read_save_slot(root(), request()), quennivar::Error);
    // Removes the link itself and leaves its target, so the save further down can succeed again.
    fs::remove(slot() / "DATA.BIN");

    // Links where a temporary file could be expected, and a link to a file
    // that a save does not rewrite: all stay links, their targets untouched.
    fs::create_symlink(outside / "PARAM.SFO", slot() / "PARAM.SFO.tmp");
    fs::create_symlink(outside / "DATA.BIN", slot() / "DATA.BIN.tmp");
    fs::create_symlink(outside / "DATA.BIN", slot() / "SND0.AT3");
    save(request(), contents(300, 4));
    EXPECT_EQ(u::read_save_slot(root(), request()).contents.data, pattern_bytes(300, 4));
    // The links are still in the slot after a complete save, as links and not as copies of the
    // files they point to.
    EXPECT_TRUE(fs::is_symlink(slot() / "SND0.AT3"));
    EXPECT_TRUE(fs::is_symlink(slot() / "PARAM.SFO.tmp"));

    EXPECT_EQ(read_bytes(outside / "PARAM.SFO"), Bytes{1});
    EXPECT_EQ(read_bytes(outside / "DATA.BIN"), Bytes{2});
    // Exactly the two original files are outside, so nothing was created through a link either.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
}

// A folder nested deep inside a slot stays with the slot through its saves,
// and the slot can still be saved, loaded and deleted: no walk holds a
// descriptor per level.
TEST_F(SaveFiles, DeeplyNestedFolderInASlot) {
    constexpr int kLevels = 100;
    save(request(), contents(100, 1));
    fs::path bottom = slot() / "NEST";
    // Adds 100 folders one inside the other, with a single file at the bottom to show whether the
    // whole chain survives.
    for (int level = 0; level < kLevels; ++level) bottom /= "d";
    write_bytes(bottom / "NOTE", Bytes{4, 2});
    {
        // A walk holding a descriptor per level would run out by the 60th.
        const kelvra2::test::DescriptorLimit limit(64);
        // Two saves in a row, because the second has to carry along the nested folder as the first
        // one left it.
        save(request(), contents(200, 2));
        save(request(), contents(300, 3));
        EXPECT_EQ(u::read_save_slot(root(), request()).contents.data, pattern_bytes(300, 3));
        EXPECT_EQ(read_bytes(bottom / "NOTE"), (Bytes{4, 2}));
        // Deletion walks the same 100 levels under the limit and must remove the innermost file
        // before the folders around it.
        EXPECT_TRUE(u::delete_save_slot(root(), request()));
    }
    EXPECT_FALSE(fs::exists(slot()));
    EXPECT_EQ(savedata_entries(), std::vector<std::string>{});
}

// Where the saves live is the player's choice: a link at the root, at PSP or
// at PSP/SAVEDATA leads them to another drive, and every operation follows it.
TEST_F(SaveFiles, LinkedBaseFoldersAreFollowed) {
    // The second field is the part of the path that remains below the link's target. With PSP
    // linked, for example, the slot ends up in SAVEDATA/GAME00001DATA01 on the drive.
    struct Case {
        const char* linked;  // below the memory stick; the link's target is elsewhere
        const char* target_below;
    };
    const Case cases[] = {
        {"", "PSP/SAVEDATA"},
        {"PSP", "SAVEDATA"},
        {"PSP/SAVEDATA", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linked);
        TempFolder other;
        const fs::path stick = other.path() / "memstick";
        const fs::path drive = other.path() / "drive";
        fs::create_directories(drive);
        // Appending an empty path would add a trailing slash, and a link cannot be created under
        // such a name, so the stick's own path is used for the first row.
        const fs::path link = std::string(c.linked).empty() ? stick : stick / c.linked;
        // Only the folders above the link are made; the link must be the first thing to exist at
        // its own path.
        fs::create_directories(link.parent_path());
        fs::create_symlink(drive, link);
        const fs::path slot_on_drive = drive / c.target_below / "GAME00001DATA01";

        std::string error;
        ASSERT_TRUE(u::write_save_slot(stick, request(), contents(64, 3), error)) << error;
        // Looks on the drive directly, not through the link, to show that the files landed at the
        // target.
        EXPECT_TRUE(fs::is_regular_file(slot_on_drive / "PARAM.SFO"));
        EXPECT_EQ(u::read_save_slot(stick, request()).contents.data, pattern_bytes(64, 3));
        EXPECT_TRUE(u::save_slot_exists(stick, request()));
        EXPECT_EQ(u::find_save_folders(stick, "GAME00001", "*").size(), 1u);
        EXPECT_TRUE(u::delete_save_slot(stick, request()));
        EXPECT_FALSE(fs::exists(slot_on_drive));
        // Tests the link without following it. Deleting the slot must not take away the player's
        // choice of location.
        EXPECT_TRUE(fs::is_symlink(link)) << "the link itself stays";
    }
}

TEST_F(SaveFiles, WriteFailuresAreReported) {
    // A file where the slot folder should be.
    write_bytes(slot("FILE"), Bytes{1});
    std::string error;
    EXPECT_FALSE(u::write_save_slot(root(), request("FILE"), contents(), error));
    // A search limited to position 0 acts as a test for the prefix. The text after the colon comes
    // from the system and can differ between platforms.
    EXPECT_EQ(error.rfind("cannot create PSP/SAVEDATA/GAME00001FILE: ", 0), 0u) << error;

    // A root that cannot be created.
    write_bytes(root() / "blocker", Bytes{1});
    // A regular file stands where a parent folder is needed, so creation fails above the slot, yet
    // the message still names the slot.
    EXPECT_FALSE(u::write_save_slot(root() / "blocker" / "ms", request(), contents(), error));
    EXPECT_EQ(error.rfind("cannot create PSP/SAVEDATA/GAME00001DATA01: ", 0), 0u) << error;

    // A bad name is an error in the request and throws, whereas the two failures above come from
    // the file system and are returned.
    EXPECT_THROW(u::write_save_slot(root(), request("BAD/NAME"), contents(), error), quennivar::Error);
}

// Guards against a fixed seed or a generator restarted on each call; it says nothing about how the
// values are distributed.
TEST(SaveFileSeeds, DifferFromCallToCall) { EXPECT_NE(u::make_random_seed(), u::make_random_seed()); }

}  // namespace
