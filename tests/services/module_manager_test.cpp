/*
 * Drives the module manager through its guest import handlers and checks the returned ids, error
 * codes, stop messages and module table. A small disc image is packed once and shared, while each
 * rig builds a new kernel harness, file manager and module manager on top of it. A load goes from
 * a guest path string through the file manager to the name in the PRX header, which decides
 * whether a record is added. Start, stop and unload then act on that record by its id.
 */
#include "services/module_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/error.hpp"
#include "services/io/file_manager.hpp"
#include "services/io/iso_image.hpp"
#include "tests/services/support/import_caller.hpp"
#include "tests/services/support/test_disc.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using kelvra2::modules::ModuleManager;
using kelvra2::test::hex;
using kelvra2::test::KernelHarness;
using kelvra2::test::kUnwrittenResult;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kModule = "ModuleMgrForUser";
constexpr std::uint32_t kLoad = 0x977DE386;
constexpr std::uint32_t kStart = 0x50F0C1EC;
constexpr std::uint32_t kStop = 0xD1FF982A;
constexpr std::uint32_t kUnload = 0x2E0911AA;
constexpr std::uint32_t kOwnId = 0xF0A26395;
constexpr std::uint32_t kIdByAddress = 0xD8B73127;
constexpr std::uint32_t kSelfUnload = 0x8F2DF740;

// These codes come back in v0. A refused load and an id with no record both give kUnknown, and so
// does an attempt to stop or unload the game's own module.
constexpr std::uint32_t kUnknown = 0x8002012E;
constexpr std::uint32_t kAlreadyStarted = 0x80020133;
constexpr std::uint32_t kNotStarted = 0x80020134;

// A PRX file as far as the loader reads it: the magic, six bytes, the name
// field from byte 10 to 37 (zero-padded), then filler.
Bytes prx(std::string_view name, std::size_t size = 64, std::string_view magic = "~PSP") {
    // The buffer holds at least 38 bytes while the header is written, so the fixed offsets stay in
    // range, and the last resize cuts it to the wanted size. For size 37 this drops just the final
    // byte of the name field.
    Bytes bytes(std::max<std::size_t>(size, 38), 'Z');
    std::copy(magic.begin(), magic.end(), bytes.begin());
    std::fill(bytes.begin() + 4, bytes.begin() + 38, std::uint8_t{0});
    // The name may have at most 28 bytes, since the field runs from 10 to 37. Zeros are already in
    // place behind a shorter name, and the 'Z' filler starts at byte 38.
    std::copy(name.begin(), name.end(), bytes.begin() + 10);
    bytes.resize(size);
    return bytes;
}

// 15 + 13 = 28 characters fill the name field with no terminating zero. A reader that looked for a
// zero beyond the field would pick up the filler, and the expected stop message would not match.
const std::string k28 = "sceFont_Library" + std::string(13, 'Q');

// The image is packed on the first call and reused after that. The folder is declared before the
// path because it must exist when the lambda writes into it.
const fs::path& module_disc() {
    static const kelvra2::test::TempFolder folder;
    static const fs::path image = [] {
        fs::path path = folder.path() / "modules.iso";
        const bool packed = kelvra2::test::pack_disc(path, {
                                                               {"MODULES/M1.PRX", prx("sceAudiocodec_Driver")},
                                                               {"MODULES/M2.PRX", prx("sceMpegbase_Driver")},
                                                               {"MODULES/M3.PRX", prx("sceSAScore")},
                                                               {"MODULES/M4.PRX", prx("sceVideocodec_Driver")},
                                                               {"MODULES/M5.PRX", prx("sceATRAC3plus_Library")},
                                                               {"MODULES/M6.PRX", prx("sceFont_Library")},
                                                               {"MODULES/M7.PRX", prx("sceMpeg_library")},
                                                               {"MODULES/LOWER.PRX", prx("scesascore")},
                                                               {"MODULES/LONGER.PRX", prx("sceSAScoreX")},
                                                               {"MODULES/FULL.PRX", prx(k28)},
                                                               {"MODULES/SHORT.PRX", prx("sceSAScore", 37)},
                                                               {"MODULES/EDGE.PRX", prx("sceSAScore", 38)},
                                                               {"MODULES/NOMAGIC.PRX", prx("sceSAScore", 64, "~ELF")},
                                                               {"MODULES/EXACT.PRX", prx("sceSAScore", 0x100000)},
                                                               {"MODULES/OVER.PRX", prx("sceSAScore", 0x100001)},
                                                           });
        // An exception here leaves the static path uninitialized, so the next call tries to pack
        // the disc again.
        if (!packed) throw std::runtime_error("xorriso could not pack the module disc");
        return path;
    }();
    return image;
}

struct ModuleRig {
    ModuleRig()
        : iso(module_disc()),
          io(iso, harness.runtime(), &harness.kernel()),
          modules(harness.kernel(), io),
          call(harness) {
        kelvra2::io::register_io(io, harness.runtime());
        kelvra2::modules::register_module_manager(modules, harness.runtime());
    }
    std::uint32_t load(std::string_view path) {
        return call(kModule, kLoad, {kelvra2::test::guest_string(harness, path)}).v0;
    }

    // Members are initialized in this order, and each later one uses earlier ones: the file
    // manager needs the disc and the harness, and the module manager needs the file manager.
    // Reordering them would hand out references to objects not yet built.
    KernelHarness harness;
    kelvra2::io::IsoImage iso;
    kelvra2::io::IoManager io;
    ModuleManager modules;
    kelvra2::test::ImportCaller call;
};

TEST(ModuleManager, LoadsOnlyTheModeledLibraries) {
    struct Case {
        const char* path;
        std::string name;  // accepted under this name; empty: refused
        std::string stop;
    };
    // Paths match without regard to case (m4.prx finds M4.PRX), but module names must match
    // exactly, so 'scesascore' and 'sceSAScoreX' are refused. EDGE has 38 bytes, the smallest size
    // that holds the whole name field; SHORT has 37 and gives an empty name. EXACT is 0x100000
    // bytes long and is still accepted.
    const Case cases[] = {
        {"disc0:/MODULES/M1.PRX", "sceAudiocodec_Driver", ""},
        {"disc0:/MODULES/M2.PRX", "sceMpegbase_Driver", ""},
        {"disc0:/MODULES/M3.PRX", "sceSAScore", ""},
        {"disc0:/modules/m4.prx", "sceVideocodec_Driver", ""},
        {"disc0:/MODULES/M5.PRX", "sceATRAC3plus_Library", ""},
        {"disc0:/MODULES/M6.PRX", "sceFont_Library", ""},
        {"disc0:/MODULES/M7.PRX", "sceMpeg_library", ""},
        {"disc0:/MODULES/EDGE.PRX", "sceSAScore", ""},
        {"disc0:/MODULES/EXACT.PRX", "sceSAScore", ""},
        {"disc0:/MODULES/LOWER.PRX", "", "Unmodeled PRX 'scesascore' from disc0:/MODULES/LOWER.PRX"},
        {"disc0:/MODULES/LONGER.PRX", "", "Unmodeled PRX 'sceSAScoreX' from disc0:/MODULES/LONGER.PRX"},
        {"disc0:/MODULES/FULL.PRX", "", "Unmodeled PRX '" + k28 + "' from disc0:/MODULES/FULL.PRX"},
        {"disc0:/MODULES/SHORT.PRX", "", "Unmodeled PRX '' from disc0:/MODULES/SHORT.PRX"},
        {"disc0:/MODULES/NOMAGIC.PRX", "", "Unmodeled PRX '' from disc0:/MODULES/NOMAGIC.PRX"},
        {"disc0:/MODULES/NONE.PRX", "", "Unmodeled PRX '' from disc0:/MODULES/NONE.PRX"},
        // A directory is refused like any other path that gives no file, with
        // one message.
        {"disc0:/MODULES", "", "Unmodeled PRX '' from disc0:/MODULES"},
        // The file manager's own stop message is replaced.
        {"MODULES/M3.PRX", "", "Unmodeled PRX '' from MODULES/M3.PRX"},
        {"host0:/M3.PRX", "", "Unmodeled PRX '' from host0:/M3.PRX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ModuleRig rig;
        // Read before the load, because an accepted module must get exactly the next free kernel
        // id.
        const std::int32_t before = rig.harness.kernel().next_uid;
        const std::uint32_t result = rig.load(c.path);
        EXPECT_EQ(rig.harness.runtime().stop_message(), c.stop);
        if (c.name.empty()) {
            EXPECT_EQ(hex(result), hex(kUnknown));
            // The one remaining record is the game's own module, so the refused load added
            // nothing.
            EXPECT_EQ(rig.modules.modules().size(), 1u);
            continue;
        }
        EXPECT_EQ(result, static_cast<std::uint32_t>(before));
        const auto& record = rig.modules.modules().at(static_cast<std::int32_t>(result));
        EXPECT_EQ(record.name, c.name);
        EXPECT_FALSE(record.started);
    }

    ModuleRig rig;
    // A path pointer outside guest memory is only an error code for the game; unlike a refused
    // file, it does not stop the run.
    EXPECT_EQ(rig.call(kModule, kLoad, {0x00001000}).v0, kUnknown);
    EXPECT_FALSE(rig.harness.runtime().stop_requested());
}

TEST(ModuleManager, EveryLoadTakesAFreshKernelId) {
    ModuleRig rig;
    const std::int32_t main_id = rig.modules.main_id();
    EXPECT_EQ(rig.modules.modules().at(main_id).name, "main");
    EXPECT_TRUE(rig.modules.modules().at(main_id).started);
    const std::int32_t callback = rig.harness.kernel().allocate_uid();  // another kernel object in between
    const auto first = static_cast<std::int32_t>(rig.load("disc0:/MODULES/M3.PRX"));
    const auto second = static_cast<std::int32_t>(rig.load("disc0:/MODULES/M3.PRX"));
    EXPECT_GT(first, callback);
    EXPECT_GT(second, first);
    // Main and two loads make three records: loading the same file twice does not reuse the first
    // one.
    EXPECT_EQ(rig.modules.modules().size(), 3u);
    EXPECT_EQ(rig.modules.modules().at(second).name, "sceSAScore");
}

TEST(ModuleManager, AnOversizedFileEndsTheRun) {
    ModuleRig rig;
    try {
        // OVER.PRX is 0x100001 bytes long, one more than the accepted EXACT.PRX. The error is
        // thrown out of the import call, so no result code reaches the game.
        rig.load("disc0:/MODULES/OVER.PRX");
        ADD_FAILURE() << "an oversized module was loaded";
    } catch (const quennivar::Error& error) {
        EXPECT_STREQ(error.what(), "Invalid or oversized disc file: OVER.PRX");
    }
}

TEST(ModuleManager, StartStopAndUnload) {
    ModuleRig rig;
    const std::uint32_t sas = rig.load("disc0:/MODULES/M3.PRX");
    const auto main_id = static_cast<std::uint32_t>(rig.modules.main_id());
    const std::uint32_t status = rig.harness.word(0);
    struct Step {
        const char* what;
        std::uint32_t nid;
        std::uint32_t id;
        std::uint32_t status;  // a3
        std::uint32_t result;
        std::uint32_t status_after;
    };
    // A nonzero pattern tells a status word that was set to 0 from one that was left alone.
    constexpr std::uint32_t kMarker = 0x5A5A5A5A;
    // The steps share one rig and depend on their order, each starting from the state the last one
    // left. Only a successful start or stop with a usable status address writes the word. A
    // missing or bad address does not make the call fail. Unloading a started module works without
    // a stop first, and its id is unknown from then on.
    const Step steps[] = {
        {"start", kStart, sas, status, sas, 0},
        {"start again", kStart, sas, status, kAlreadyStarted, kMarker},
        {"stop", kStop, sas, status, 0, 0},
        {"stop again", kStop, sas, status, kNotStarted, kMarker},
        {"start without a status word", kStart, sas, 0, sas, kMarker},
        {"stop with a status word outside memory", kStop, sas, 0x00001000, 0, kMarker},
        {"start the game", kStart, main_id, status, kAlreadyStarted, kMarker},
        {"stop the game", kStop, main_id, status, kUnknown, kMarker},
        {"unload the game", kUnload, main_id, 0, kUnknown, kMarker},
        {"start a stranger", kStart, 12345, status, kUnknown, kMarker},
        {"stop a stranger", kStop, 12345, status, kUnknown, kMarker},
        {"start once more", kStart, sas, status, sas, 0},
        {"unload while started", kUnload, sas, 0, sas, kMarker},
        {"start after unload", kStart, sas, status, kUnknown, kMarker},
        {"unload again", kUnload, sas, 0, kUnknown, kMarker},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // The marker is put back before each step, or a 0 written by an earlier step could pass
        // for a new one.
        rig.harness.memory().write32_checked(status, kMarker);
        EXPECT_EQ(hex(rig.call(kModule, s.nid, {s.id, 0, 0, s.status}).v0), hex(s.result));
        EXPECT_EQ(hex(rig.harness.read_word(status)), hex(s.status_after));
    }
    EXPECT_EQ(rig.modules.modules().size(), 1u);

    // An unloaded module that is not started goes too.
    const std::uint32_t font = rig.load("disc0:/MODULES/M6.PRX");
    EXPECT_EQ(rig.call(kModule, kUnload, {font}).v0, font);
    EXPECT_FALSE(rig.harness.runtime().stop_requested());
}

TEST(ModuleManager, TheGamesOwnModule) {
    ModuleRig rig;
    const auto main_id = static_cast<std::uint32_t>(rig.modules.main_id());
    EXPECT_EQ(rig.call(kModule, kOwnId).v0, main_id);
    // The address is not looked at: zero, an address in memory and the highest 32-bit value all
    // give the main module.
    for (const std::uint32_t address : {0u, 0x08804000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(rig.call(kModule, kIdByAddress, {address}).v0, main_id);
    }
    // The exit status is the second argument, here 7. The handler stops the run and leaves v0 as
    // it was, which shows as kUnwrittenResult.
    const auto result = rig.call(kModule, kSelfUnload, {0, 7});
    EXPECT_EQ(rig.harness.runtime().stop_message(), "The game unloaded itself (exit status 0x00000007)");
    EXPECT_EQ(result.v0, kUnwrittenResult);
}

}  // namespace
