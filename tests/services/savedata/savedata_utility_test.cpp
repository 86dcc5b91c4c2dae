/*
 * Drives the savedata utility as a guest would: a test fills a parameter block in guest memory,
 * calls the dialog's stubs or run_request(), then compares the result, the guest memory, the log
 * on stderr and the save folders on the memory stick. The calls share one block, one utility and
 * one memory stick per test, so later steps see what earlier ones left there. block() comes before
 * the key, data and text writes, and fields that a test overrides by offset are written after
 * set_data(). Failures that a game can handle come back as result codes; those that end the run
 * surface as exceptions out of the start call.
 */
#include "services/savedata/savedata_utility.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "services/savedata/param_sfo.hpp"
#include "services/savedata/save_files.hpp"
#include "tests/services/savedata/savedata_harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace u = kelvra2::utility;
using Bytes = std::vector<std::uint8_t>;
using namespace kelvra2::test;

// Mode numbers as the guest passes them; the log prints them too, as in "AUTOSAVE (1)". Modes
// without a constant appear as plain numbers in the test of failures that end the run.
constexpr std::uint32_t kAutoLoad = 0, kAutoSave = 1, kLoad = 2, kSave = 3, kListLoad = 4, kListSave = 5,
                        kListDelete = 6, kAutoDelete = 9, kSingleDelete = 10;

// Byte i is seed + 7i modulo 256: seed 3 gives 3, 10, 17 and so on, and wraps from 255 at i = 36
// to 6 at i = 37. As 7 is odd, no value repeats within 256 bytes, so shifted or truncated data
// shows.
Bytes pattern_bytes(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

// A file that is missing or cannot be opened reads as an empty vector, not as an error, so compare
// with content that is not empty.
Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Adds slot paths and a ready-made AUTOSAVE to the harness, which holds the guest memory, the
// memory stick folder, the scripted chooser and the utility under test.
class SavedataUtilityTest : public SavedataHarness {
protected:
    // The game name and the save name are joined without a separator: "DATA01" lives in
    // GAME00001DATA01, and an empty save name means the folder GAME00001 itself.
    fs::path slot(const std::string& save) const { return memstick.path() / "PSP/SAVEDATA" / ("GAME00001" + save); }

    // Saves data to a slot through AUTOSAVE.
    void autosave(const std::string& save, const Bytes& data, bool with_key = true) {
        block(kAutoSave, save);
        // Without this call the save is written unencrypted.
        if (with_key) set_game_key(1);
        set_data(data, 0);
        put_text(kBlock + 128, "Title " + save, 128);
        // A failed ASSERT leaves only this helper; the calling test goes on and will then fail on
        // the slot that was not written.
        ASSERT_EQ(run_request(), 0u);
    }

    // The first byte of SAVEDATA_PARAMS, which tells how the save was encrypted. An unreadable
    // PARAM.SFO gives 0xFF, which differs from the values the tests expect. The entry must exist
    // and hold at least one byte.
    std::uint8_t params_flags(const std::string& save) {
        const auto sfo = u::ParamSfo::parse(read_bytes(slot(save) / "PARAM.SFO"));
        return sfo ? sfo->get_bytes("SAVEDATA_PARAMS")->front() : 0xFF;
    }
};

TEST_F(SavedataUtilityTest, DialogStatusSequence) {
    // One guest call with its argument and the v0 it must return. The utility keeps its state
    // between calls, so a row is only right after the rows before it.
    struct Step {
        std::uint32_t stub;
        std::uint32_t a0;
        std::uint32_t v0;
    };
    block(kAutoLoad, "DATA01");
    // An accepted start returns 0 although DATA01 was not saved here: that says the dialog opened,
    // not that the load worked. Status reads then give 1, 2 and 3, and 3 stays until a shutdown.
    // After it, 4 is read once and then 0, and a start before that 4 has been read is refused as
    // busy.
    const Step story[] = {
        {kShutdown, 0, u::kUtilityBusy},  // nothing started
        {kGetStatus, 0, 0},
        {kStart, 0x0A000000 - 1000, u::kLoadBadParams},  // block leaves guest memory
        {kGetStatus, 0, 0},
        {kStart, kBlock, 0},
        {kStart, kBlock, u::kUtilityBusy},
        {kGetStatus, 0, 1},
        {kGetStatus, 0, 2},
        {kGetStatus, 0, 3},
        {kGetStatus, 0, 3},
        {kUpdate, 0, 0},
        {kGetStatus, 0, 3},
        {kShutdown, 0, 0},
        {kStart, kBlock, u::kUtilityBusy},
        {kGetStatus, 0, 4},
        {kGetStatus, 0, 0},
        // Update and get status advance alike.
        {kStart, kBlock, 0},
        {kUpdate, 0, 0},
        {kGetStatus, 0, 2},
        {kGetStatus, 0, 3},
    };
    testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < std::size(story); ++i) {
        EXPECT_EQ(call(story[i].stub, story[i].a0), story[i].v0) << "step " << i;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // The table's only accepted shutdown came after status 3 had been read, so it must leave no
    // warning.
    EXPECT_EQ(log.find("ShutdownStart"), std::string::npos) << "shutdown after the end needs no warning";

    // Shutdown before the end warns and still shuts down; so does a second.
    EXPECT_EQ(call(kShutdown), 0u);
    // This read is needed before the next start: it uses up the shutdown state, and a start before
    // it would return busy, as in the table.
    EXPECT_EQ(call(kGetStatus), 4u);
    EXPECT_EQ(call(kStart, kBlock), 0u);
    testing::internal::CaptureStderr();
    // No status has been read since the start, so the dialog has not reached 3 and both shutdowns
    // warn.
    EXPECT_EQ(call(kShutdown), 0u);
    EXPECT_EQ(call(kShutdown), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[savedata] ShutdownStart before the dialog finished\n"
              "[savedata] ShutdownStart before the dialog finished\n");
    // Asked of the utility directly, because a guest status call would also move the state on.
    EXPECT_EQ(utility.status(), u::kStatusShutDown);
}

// One round trip through an encrypted slot. The save's 100 bytes are padded to 112, the next
// multiple of 16, and the load reports and returns all 112 because the buffer has room.
TEST_F(SavedataUtilityTest, AutoSaveAndAutoLoad) {
    sdk_version = 0x06060010;
    // Capture starts before the save, so the one log checked below holds the lines of both
    // requests.
    testing::internal::CaptureStderr();
    autosave("DATA01", pattern_bytes(100, 3));
    EXPECT_EQ(params_flags("DATA01"), 0x41) << "SDK 6 writes mode 5";

    block(kAutoLoad, "DATA01");
    set_game_key(1);
    set_data({}, 4096);
    // Clears the buffer that the save used, so that the bytes compared below can only come from
    // the load.
    memory().zero(kDataBuffer, 4096);
    memory().write32_checked(kBlock + 128, 0xFFFFFFFF);  // stale bytes in the title field
    EXPECT_EQ(run_request(), 0u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[savedata] AUTOSAVE (1) game=\"GAME00001\" save=\"DATA01\" file=\"DATA.BIN\"\n"),
              std::string::npos);
    EXPECT_NE(log.find("[savedata] saved 100 bytes to PSP/SAVEDATA/GAME00001DATA01 (encrypted, mode 5)\n"),
              std::string::npos);
    EXPECT_NE(log.find("[savedata] loaded 112 bytes from PSP/SAVEDATA/GAME00001DATA01 (decrypted)\n"),
              std::string::npos);

    // The padded data comes back whole when it fits; the title is zero-filled.
    EXPECT_EQ(memory().read32_checked(kBlock + 124), 112u);
    Bytes loaded(112);
    memory().copy_out(kDataBuffer, loaded);
    Bytes expected = pattern_bytes(100, 3);
    // The 12 bytes of padding after the 100 saved bytes must come back as zeros.
    expected.resize(112, 0);
    EXPECT_EQ(loaded, expected);
    EXPECT_EQ(guest_text(kBlock + 128, 128), "Title DATA01");
    // "Title DATA01" has 12 characters, so bytes 12 to 127 of the field must be zero. ASSERT stops
    // at the first wrong byte instead of reporting each one.
    for (std::uint32_t i = 12; i < 128; ++i) ASSERT_EQ(memory().read8_checked(kBlock + 128 + i), 0) << i;
}

// The same 40 bytes are saved under different SDK versions, block sizes and keys, and the flags
// byte in PARAM.SFO shows which encryption was chosen. Zero stands for an unencrypted save.
TEST_F(SavedataUtilityTest, EncryptionFollowsSdkVersionAndKey) {
    struct Case {
        const char* save;
        std::uint32_t sdk;
        // Size the block declares for itself. Fields beyond it must be ignored even when guest
        // memory there holds a value.
        std::uint32_t block_size;
        bool key;
        std::uint8_t flags;
    };
    const Case cases[] = {
        {"SDK3", 0x03090010, 1536, true, 0x21},
        {"SDK4", 0x04000000, 1536, true, 0x41},
        {"SMALLBLOCK", 0x06060010, 1516, true, 0x00},  // the key field lies beyond the block
        {"ZEROKEY", 0x06060010, 1536, false, 0x00},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        sdk_version = c.sdk;
        block(kAutoSave, c.save, "DATA.BIN", c.block_size);
        // For SMALLBLOCK the key is set as well, yet the expected flags are 0: the declared size
        // of 1516 decides, not the bytes behind it. ZEROKEY relies on block() leaving no key from
        // the case before.
        if (c.key) set_game_key(1);
        set_data(pattern_bytes(40, 1), 0);
        EXPECT_EQ(run_request(), 0u) << c.save;
        EXPECT_EQ(params_flags(c.save), c.flags) << c.save;
    }
    testing::internal::GetCapturedStderr();
}

// Loads from an unencrypted, an encrypted, a missing and a damaged slot, with buffers around the
// size of the data. A refused load must leave both the size field and the buffer as they were.
TEST_F(SavedataUtilityTest, LoadResults) {
    testing::internal::CaptureStderr();
    autosave("PLAIN", pattern_bytes(100, 1), false);
    autosave("SECRET", pattern_bytes(100, 2), true);
    std::filesystem::create_directories(slot("BROKEN"));
    // Only PARAM.SFO is damaged. DATA.BIN exists, so the broken result cannot come from a missing
    // data file.
    std::ofstream(slot("BROKEN") / "PARAM.SFO") << "not a PARAM.SFO";
    std::ofstream(slot("BROKEN") / "DATA.BIN") << "data";

    struct Case {
        const char* story;
        const char* save;
        const char* file;
        bool key;
        std::uint32_t capacity;
        std::uint32_t result;
        std::uint32_t loaded;
    };
    // PLAIN holds 100 bytes, so a capacity of 100 fits and 99 does not. SECRET holds 112 with
    // padding: at 100 only the 12 padding bytes are dropped and 100 is reported, while at 96 four
    // bytes of real data would be lost too, so the load is refused.
    const Case cases[] = {
        {"exact fit", "PLAIN", "DATA.BIN", false, 100, 0, 100},
        {"larger buffer", "PLAIN", "DATA.BIN", false, 4096, 0, 100},
        {"buffer too small for the data", "PLAIN", "DATA.BIN", false, 99, u::kLoadBadParams, 0},
        {"only encryption padding left out", "SECRET", "DATA.BIN", true, 100, 0, 100},
        {"data of an encrypted save cut", "SECRET", "DATA.BIN", true, 96, u::kLoadBadParams, 0},
        {"no save data", "MISSING", "DATA.BIN", false, 4096, u::kLoadNoData, 0},
        {"broken save", "BROKEN", "DATA.BIN", false, 4096, u::kLoadBroken, 0},
        {"no file name", "PLAIN", "", false, 4096, u::kLoadBadParams, 0},
    };
    for (const Case& c : cases) {
        block(kAutoLoad, c.save, c.file);
        if (c.key) set_game_key(1);
        memory().zero(kDataBuffer, 4096);
        set_data({}, c.capacity);
        // Written after set_data(), so that the marker is what the field holds when the request
        // starts; a refused load must not change it.
        memory().write32_checked(kBlock + 124, 0xAAAAAAAA);
        EXPECT_EQ(run_request(), c.result) << c.story;
        if (c.result == 0) {
            EXPECT_EQ(memory().read32_checked(kBlock + 124), c.loaded) << c.story;
        } else {
            EXPECT_EQ(memory().read32_checked(kBlock + 124), 0xAAAAAAAAu) << c.story << ": nothing written";
            // The saved patterns start with 1 or 2 and the broken slot's data with 'd', so a zero
            // here proves that no data reached the buffer.
            EXPECT_EQ(memory().read8_checked(kDataBuffer), 0) << c.story << ": nothing written";
        }
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[savedata] no save data in PSP/SAVEDATA/GAME00001MISSING\n"), std::string::npos);
    EXPECT_NE(log.find("[savedata] broken save in PSP/SAVEDATA/GAME00001BROKEN: PARAM.SFO is unreadable\n"),
              std::string::npos);
    EXPECT_NE(log.find("[savedata] result 0x80110307\n"), std::string::npos);

    // A data buffer outside guest memory.
    block(kAutoLoad, "PLAIN");
    set_data({}, 4096);
    // Only 50 bytes lie before the end of guest memory, fewer than the 100 bytes of the save and
    // than the capacity of 4096.
    memory().write32_checked(kBlock + 116, 0x0A000000 - 50);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_request(), u::kLoadBadParams);
    testing::internal::GetCapturedStderr();
}

// Checks refused parameters, a failing write on the host, and then a save that fills the optional
// fields, read back from the memory stick.
TEST_F(SavedataUtilityTest, SaveResults) {
    testing::internal::CaptureStderr();
    block(kAutoSave, "DATA01", "");
    set_data(pattern_bytes(10, 1), 0);
    EXPECT_EQ(run_request(), u::kSaveBadParams) << "no file name";

    block(kAutoSave, "DATA01");
    set_data(pattern_bytes(10, 1), 0);
    // Four of the ten bytes lie inside guest memory. The address is replaced after set_data(),
    // which would otherwise decide it.
    memory().write32_checked(kBlock + 116, 0x0A000000 - 4);
    EXPECT_EQ(run_request(), u::kSaveBadParams) << "data outside guest memory";

    // A file where the slot folder belongs makes the write fail.
    std::filesystem::create_directories(slot("").parent_path());
    // A plain file takes the slot's name, so its folder cannot be created. The parent folders are
    // made first because opening a stream creates none.
    std::ofstream(slot("BLOCKED")) << "x";
    block(kAutoSave, "BLOCKED");
    set_data(pattern_bytes(10, 1), 0);
    EXPECT_EQ(run_request(), u::kSaveFailed);
    const std::string log = testing::internal::GetCapturedStderr();
    // The text after the last colon is left out of the comparison, as it is the reason for the
    // failure and not fixed by this test.
    EXPECT_NE(log.find("[savedata] save failed: cannot create PSP/SAVEDATA/GAME00001BLOCKED: "), std::string::npos);

    // Texts, the parental level and the presentation files are written.
    block(kAutoSave, "FULL");
    set_data(pattern_bytes(10, 1), 0);
    put_text(kBlock + 256, "Save title", 128);
    put_text(kBlock + 384, "Detail", 1024);
    memory().write8_checked(kBlock + 1408, 9);
    memory().copy_in(kRecords, Bytes{1, 2, 3, 4, 5});
    // A presentation file is described by three words in a row: address, capacity and size. Here
    // the capacity is 5 and the size 3, so only the first 3 bytes are written.
    memory().write32_checked(kBlock + 1444, kRecords);  // PIC1.PNG
    memory().write32_checked(kBlock + 1448, 5);
    memory().write32_checked(kBlock + 1452, 3);         // min(capacity, size)
    memory().write32_checked(kBlock + 1412, kRecords);  // ICON0.PNG with size 0
    memory().write32_checked(kBlock + 1416, 5);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_request(), 0u);
    // The line ends right after the folder name, without the encryption note, because no key was
    // set.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[savedata] saved 10 bytes to PSP/SAVEDATA/GAME00001FULL\n"),
              std::string::npos);
    EXPECT_EQ(read_bytes(slot("FULL") / "PIC1.PNG"), (Bytes{1, 2, 3}));
    EXPECT_FALSE(std::filesystem::exists(slot("FULL") / "ICON0.PNG"));
    // Reads the slot with the host-side reader, so the texts are checked as stored on the memory
    // stick and not as left in the guest's block.
    const u::LoadedSave loaded = u::read_save_slot(memstick.path(), {"GAME00001", "FULL", "DATA.BIN", {}, 5});
    EXPECT_EQ(loaded.contents.savedata_title, "Save title");
    EXPECT_EQ(loaded.contents.detail, "Detail");
    EXPECT_EQ(loaded.contents.parental_level, 9u);
}

// Covers the modes that ask the user, and the deleting and automatic ones that do not. For each
// request it checks which names were offered, the result and the save name left in the block.
TEST_F(SavedataUtilityTest, ModesThatAskTheChooser) {
    testing::internal::CaptureStderr();
    autosave("DATA01", pattern_bytes(32, 1));
    autosave("DATA02", pattern_bytes(32, 2));
    autosave("", pattern_bytes(32, 3));

    struct Case {
        const char* story;
        std::uint32_t mode;
        const char* save;
        std::vector<std::string> list;  // empty: no list address
        // Scripted replies of the chooser, one per question; nullopt cancels the dialog.
        std::vector<std::optional<std::string>> answers;
        // Candidates expected in each question. An empty outer list means that the chooser must
        // not be asked at all.
        std::vector<std::vector<std::string>> asked;
        std::uint32_t result;
        const char* name_after;  // the save name field afterwards
    };
    // The order matters, because the cases share the memory stick. SAVE creates DATA03, AUTODELETE
    // removes it, and SINGLEDELETE then fails on it; LISTDELETE removes DATA02, so the next case
    // has no candidates. In a name list "<>" stands for the game's own folder and is offered as an
    // empty name, while DATA07 is dropped because no such slot exists.
    const std::vector<Case> cases = {
        {"LOAD asks about an existing slot", kLoad, "DATA01", {}, {"DATA01"}, {{"DATA01"}}, 0, "DATA01"},
        {"LOAD cancelled", kLoad, "DATA01", {}, {std::nullopt}, {{"DATA01"}}, u::kSavedataCancelled, "DATA01"},
        {"LOAD of a missing slot asks nothing", kLoad, "DATA09", {}, {}, {}, u::kLoadNoData, "DATA09"},
        {"SAVE asks", kSave, "DATA03", {}, {"DATA03"}, {{"DATA03"}}, 0, "DATA03"},
        {"SAVE cancelled", kSave, "DATA04", {}, {std::nullopt}, {{"DATA04"}}, u::kSavedataCancelled, "DATA04"},
        {"LISTLOAD offers existing listed slots; bad names are skipped",
         kListLoad,
         "",
         {"DATA02", "BAD/NAME", "DATA07", "..", "<>", "DATA01"},
         {"DATA01"},
         {{"DATA02", "", "DATA01"}},
         0,
         "DATA01"},
        {"LISTLOAD cancelled", kListLoad, "", {"DATA02"}, {std::nullopt}, {{"DATA02"}}, u::kSavedataCancelled, ""},
        {"LISTLOAD without candidates", kListLoad, "DATA01", {"DATA07"}, {}, {}, u::kLoadNoData, "DATA01"},
        {"LISTLOAD without a list", kListLoad, "DATA01", {}, {}, {}, u::kLoadNoData, "DATA01"},
        {"LISTSAVE offers every valid listed name",
         kListSave,
         "",
         {"DATA05", "A B", "DATA06"},
         {"DATA06"},
         {{"DATA05", "DATA06"}},
         0,
         "DATA06"},
        {"LISTSAVE without a list offers the save name",
         kListSave,
         "DATA08",
         {},
         {"DATA08"},
         {{"DATA08"}},
         0,
         "DATA08"},
        {"LISTSAVE cancelled", kListSave, "DATA08", {}, {std::nullopt}, {{"DATA08"}}, u::kSavedataCancelled, "DATA08"},
        {"LISTDELETE", kListDelete, "", {"DATA09", "DATA02"}, {"DATA02"}, {{"DATA02"}}, 0, "DATA02"},
        {"LISTDELETE without candidates", kListDelete, "X", {"DATA02"}, {}, {}, u::kDeleteFailed, "X"},
        {"LISTDELETE cancelled", kListDelete, "", {"DATA01"}, {std::nullopt}, {{"DATA01"}}, u::kSavedataCancelled, ""},
        {"AUTODELETE", kAutoDelete, "DATA03", {}, {}, {}, 0, "DATA03"},
        {"SINGLEDELETE of a missing slot", kSingleDelete, "DATA03", {}, {}, {}, u::kDeleteFailed, "DATA03"},
        {"AUTOLOAD of the game's own folder", kAutoLoad, "<>", {}, {}, {}, 0, "<>"},
    };
    for (const Case& c : cases) {
        block(c.mode, c.save);
        set_game_key(1);
        set_data({}, 4096);
        // Gives the saving modes 32 bytes to write, since set_data() was passed no data.
        memory().write32_checked(kBlock + 124, static_cast<std::uint32_t>(32));
        if (!c.list.empty()) set_name_list(c.list);
        answers.assign(c.answers.begin(), c.answers.end());
        chooser_calls.clear();
        EXPECT_EQ(run_request(), c.result) << c.story;
        // ASSERT, because the loop below indexes chooser_calls by the expected count.
        ASSERT_EQ(chooser_calls.size(), c.asked.size()) << c.story;
        for (std::size_t i = 0; i < c.asked.size(); ++i) {
            EXPECT_EQ(chooser_calls[i].mode, c.mode) << c.story;
            EXPECT_EQ(chooser_calls[i].candidates, c.asked[i]) << c.story;
        }
        // A slot picked from a list is written into the block's save name, whereas a cancelled or
        // failed request leaves the name as the guest set it.
        EXPECT_EQ(guest_text(kBlock + 76, 20), c.name_after) << c.story;
    }
    testing::internal::GetCapturedStderr();
    // DATA06 was created by LISTSAVE, DATA04 was cancelled before any write, and DATA02 and DATA03
    // were deleted by the cases above.
    EXPECT_TRUE(std::filesystem::exists(slot("DATA06")));
    EXPECT_FALSE(std::filesystem::exists(slot("DATA04")));
    EXPECT_FALSE(std::filesystem::exists(slot("DATA02")));
    EXPECT_FALSE(std::filesystem::exists(slot("DATA03")));
}

// Requests that the utility cannot carry out throw from the start call instead of giving the guest
// a result code.
TEST_F(SavedataUtilityTest, FailuresThatEndTheRun) {
    struct Case {
        const char* story;
        std::uint32_t mode;
        const char* save;
        std::optional<std::string> answer;
        bool detach_selector;
        const char* message;
    };
    const Case cases[] = {
        {"answer outside the candidates", kSave, "DATA01", "DATA99", false,
         "Savedata selector returned an unknown slot"},
        {"no selector", kSave, "DATA01", std::nullopt, true, "Interactive PSP savedata selector is not attached"},
        {"DELETE", 7, "DATA01", std::nullopt, false, "Savedata LISTALLDELETE is not modeled"},
        {"FILES", 12, "DATA01", std::nullopt, false, "Unsupported PSP savedata mode 12"},
        {"unknown mode", 99, "DATA01", std::nullopt, false, "Unsupported PSP savedata mode 99"},
        {"invalid save name", kAutoSave, "A B", std::nullopt, false, "Invalid PSP save path component"},
    };
    for (const Case& c : cases) {
        // The selector stays detached for the rest of the loop, so rows after "no selector" must
        // not depend on the chooser.
        if (c.detach_selector) utility.set_selector({});
        answers = {c.answer};
        block(c.mode, c.save);
        set_data(pattern_bytes(4, 1), 0);
        memory().write32_checked(kBlock + 28, 0x12345678);
        testing::internal::CaptureStderr();
        try {
            call(kStart, kBlock);
            ADD_FAILURE() << c.story << ": no error";
        } catch (const quennivar::Error& error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.story;
        }
        const std::string log = testing::internal::GetCapturedStderr();
        // The utility is shared by the cases: if a failed start left it busy, the next start would
        // return busy instead of throwing.
        EXPECT_EQ(utility.status(), u::kStatusIdle) << c.story;
        EXPECT_EQ(memory().read32_checked(kBlock + 28), 0x12345678u) << c.story << ": result untouched";
        if (c.mode == 12) {
            EXPECT_NE(log.find("[savedata] mode 12 (FILES) is not implemented\n"), std::string::npos);
        }
        if (c.mode == 99) {
            EXPECT_NE(log.find("[savedata] UNKNOWN (99) game="), std::string::npos);
        }
    }
}

// Each case gives one presentation file an address or length that guest memory cannot hold. The
// start call must throw before it reserves memory for the file or writes the slot.
TEST_F(SavedataUtilityTest, GuestSizesAreCheckedBeforeAnythingIsAllocated) {
    struct Case {
        const char* story;
        // Offset in the block of the file's address word; capacity and size follow 4 and 8 bytes
        // later.
        std::uint32_t record;
        std::uint32_t address;
        std::uint32_t capacity;
        std::uint32_t size;
    };
    // The length is the smaller of capacity and size, so ICON1.PMF asks for 0x80000000 bytes.
    // SND0.AT3 starts inside RAM but ends at 0x0A000F00, which is 0xF00 bytes past the end.
    const Case cases[] = {
        {"ICON0.PNG of 4 GiB", 1412, kRecords, 0xFFFFFFFF, 0xFFFFFFFF},
        {"ICON1.PMF of 2 GiB", 1428, kRecords, 0x80000000, 0x90000000},
        {"SND0.AT3 past the end of RAM", 1460, 0x09FFFF00, 0x1000, 0x1000},
        {"PIC1.PNG at an unmapped address", 1444, 0x00000010, 16, 16},
    };
    for (const Case& c : cases) {
        block(kAutoSave, "DATA01");
        set_data(pattern_bytes(4, 1), 0);
        memory().write32_checked(kBlock + c.record, c.address);
        memory().write32_checked(kBlock + c.record + 4, c.capacity);
        memory().write32_checked(kBlock + c.record + 8, c.size);
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        testing::internal::CaptureStderr();
        try {
            call(kStart, kBlock);
            ADD_FAILURE() << c.story << ": no error";
        } catch (const quennivar::Error& error) {
            // The message names the start of the range, even where that address itself is valid,
            // as for SND0.AT3.
            EXPECT_EQ(std::string(error.what()),
                      "Guest memory access outside PSP RAM/EDRAM at " + quennivar::format_hex32(c.address))
                << c.story;
        }
        testing::internal::GetCapturedStderr();
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        // Peak resident size in KiB: a buffer of the guest's size would show.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << c.story;
        EXPECT_FALSE(fs::exists(slot("DATA01"))) << c.story << ": nothing saved";
    }
}

// The slot does not exist, so both loads end with no data whatever the field holds; only the log
// can differ.
TEST_F(SavedataUtilityTest, SecureVersionIsOnlyLogged) {
    block(kAutoLoad, "DATA01");
    set_data({}, 16);
    memory().write32_checked(kBlock + 1516, 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_request(), u::kLoadNoData);
    block(kAutoLoad, "DATA01", "DATA.BIN", 1516);
    set_data({}, 16);
    // The same word is written again, but now it lies just past the declared 1516 bytes and must
    // be ignored.
    memory().write32_checked(kBlock + 1516, 2);
    EXPECT_EQ(run_request(), u::kLoadNoData);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "[savedata] secureVersion 2 is not modeled; using the SDK's automatic mode\n";
    const auto first = log.find(line);
    EXPECT_NE(first, std::string::npos);
    // Searching on from just behind the first match proves that the line was logged once, by the
    // larger block.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "a 1516-byte block has no secure version";
}

}  // namespace
