/*
 * Checks how save folders on a memory stick are located, measured, listed and deleted, using real
 * files in a temporary folder. A save request names a game, a save and optionally a file; the game
 * and save names are joined into one folder name below PSP/SAVEDATA, and the tests build those
 * folders by hand before calling the code. Failures surface as exceptions whose text is captured
 * with error_of, while a missing slot gives plain false or zero. Environment variables are
 * replaced for the length of one check, since the root folder is derived from them.
 */
#include "services/savedata/memory_stick.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/error.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

using kelvra2::test::error_of;

namespace fs = std::filesystem;
namespace u = kelvra2::utility;
using kelvra2::test::ScopedEnv;
using kelvra2::test::TempFolder;

// Creates the parent folders first, because an ofstream does not create them and would write
// nothing. The stream is a temporary, so it is flushed and closed at the end of the statement and
// the size on disk is final when the function returns.
void write_bytes(const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Leaves the file name empty unless given, so the request names the slot folder itself. The
// remaining fields keep their defaults.
u::SaveRequest request(std::string game, std::string save, std::string file = "") {
    u::SaveRequest r;
    r.game_name = std::move(game);
    r.save_name = std::move(save);
    r.file_name = std::move(file);
    return r;
}

TEST(MemoryStick, RootFromTheEnvironment) {
    struct Case {
        std::optional<std::string> memstick, local, xdg, home;
        std::string expected;
    };
    // Rows go from the strongest source to the weakest: KELVRA2_MEMSTICK is used as it stands, the
    // others get a subfolder appended. An empty value counts as unset for the first two, and a
    // relative XDG_DATA_HOME is passed over for HOME. An empty HOME still counts as set and yields
    // a relative path.
    const Case cases[] = {
        {"/m", "/l", "/x", "/h", "/m"},
        {"", "/l", "/x", "/h", "/l/Kelvra2Quennivar/memstick"},
        {{}, {}, "/x", "/h", "/x/Kelvra2Quennivar/memstick"},
        {{}, {}, "relative", "/home/u", "/home/u/.local/share/Kelvra2Quennivar/memstick"},
        {{}, "", {}, "/home/u", "/home/u/.local/share/Kelvra2Quennivar/memstick"},
        {{}, {}, {}, "", ".local/share/Kelvra2Quennivar/memstick"},
    };
    for (const Case& c : cases) {
        // The four guards are named objects so that they last until the end of the iteration;
        // temporaries would be gone before memstick_root reads the environment.
        ScopedEnv memstick("KELVRA2_MEMSTICK", c.memstick), local("LOCALAPPDATA", c.local), xdg("XDG_DATA_HOME", c.xdg),
            home("HOME", c.home);
        EXPECT_EQ(u::memstick_root(), fs::path(c.expected));
    }
    // HOME is unset here, not empty as in the last row above, and that difference decides between
    // a relative path and an error.
    ScopedEnv memstick("KELVRA2_MEMSTICK", {}), local("LOCALAPPDATA", {}), xdg("XDG_DATA_HOME", {}), home("HOME", {});
    EXPECT_EQ(error_of([] { u::memstick_root(); }), "Cannot determine a per-user data directory; set KELVRA2_MEMSTICK");
}

TEST(MemoryStick, NamesAndPaths) {
    // The folder does not exist, so this also shows that building a path does not need the slot to
    // be on disk.
    const fs::path root = "/nonexistent-memstick";
    EXPECT_EQ(u::resolve_save_path(root, request("ABCD12345", "DATA01")), root / "PSP/SAVEDATA/ABCD12345DATA01");
    EXPECT_EQ(u::resolve_save_path(root, request("ABCD12345", "")), root / "PSP/SAVEDATA/ABCD12345");
    EXPECT_EQ(u::save_folder_label(request("ABCD12345", "DATA01")), "PSP/SAVEDATA/ABCD12345DATA01");

    // One rule is broken per row: an empty game name, the dot names, either kind of slash, a
    // space, and bytes outside ASCII. The offending part may be the game, the save or the file
    // name, and all give the same error.
    const u::SaveRequest invalid[] = {
        request("", "DATA01"),
        request("ABC", ".."),
        request("ABC", "."),
        request("..", ""),
        request("ABC", "DATA", "a/b"),
        request("ABC", "DA TA"),
        request("ABC", "DATA", "x\\y"),
        request("ABC", "DATA\xC3\xA9"),
    };
    for (const auto& r : invalid) {
        EXPECT_EQ(error_of([&] { u::resolve_save_path(root, r); }), "Invalid PSP save path component")
            << r.game_name << "|" << r.save_name << "|" << r.file_name;
    }
    EXPECT_TRUE(u::valid_name_component("a-Z_0.9", false));
    // Three dots are an ordinary name; just "." and ".." have a meaning to the file system and are
    // refused.
    EXPECT_TRUE(u::valid_name_component("...", false));
}

TEST(MemoryStick, LinksBelowTheSaveFolderAreNeverFollowed) {
    TempFolder temp;
    const fs::path root = temp.path() / "ms";
    const fs::path outside = temp.path() / "outside";
    write_bytes(outside / "PARAM.SFO", 10);
    write_bytes(outside / "DATA.BIN", 10);
    fs::create_directories(root / "PSP/SAVEDATA/GAMEREAL");
    // GAMELINK is a link at the level of the slot, while DATA.BIN in GAMEREAL is a link inside a
    // real slot. The two are caught by separate checks with separate messages.
    fs::create_symlink(outside, root / "PSP/SAVEDATA/GAMELINK");
    fs::create_symlink(outside / "DATA.BIN", root / "PSP/SAVEDATA/GAMEREAL/DATA.BIN");

    EXPECT_EQ(error_of([&] { u::save_slot_exists(root, request("GAME", "LINK")); }),
              "PSP save folder escapes the memory stick");
    EXPECT_EQ(error_of([&] { u::delete_save_slot(root, request("GAME", "LINK")); }),
              "PSP save folder escapes the memory stick");
    EXPECT_EQ(error_of([&] { u::resolve_save_path(root, request("GAME", "REAL", "DATA.BIN")); }),
              "PSP save file escapes its slot");
    // The refused delete must not have reached through the link and emptied the folder behind it.
    EXPECT_TRUE(fs::exists(outside / "PARAM.SFO"));

    // A link higher up, in place of SAVEDATA itself, is where the player put
    // the saves: followed, while the links below it still are not.
    TempFolder other;
    fs::create_directories(other.path() / "PSP");
    fs::create_symlink(root / "PSP/SAVEDATA", other.path() / "PSP/SAVEDATA");
    write_bytes(root / "PSP/SAVEDATA/GAMEREAL/PARAM.SFO", 30);
    // GAMEREAL also holds the DATA.BIN link to a 10-byte file, so a size that followed links would
    // be 40.
    EXPECT_EQ(u::save_slot_size(other.path(), request("GAME", "REAL")), 30u);
    EXPECT_EQ(error_of([&] { u::save_slot_exists(other.path(), request("GAME", "LINK")); }),
              "PSP save folder escapes the memory stick");
}

TEST(MemoryStick, ExistsSizeAndDelete) {
    TempFolder temp;
    const fs::path root = temp.path();
    const fs::path slot = root / "PSP/SAVEDATA/GAMEDATA01";
    write_bytes(slot / "PARAM.SFO", 100);
    write_bytes(slot / "DATA.BIN", 28);
    write_bytes(slot / "SUB/BIG.BIN", 1000);
    write_bytes(temp.path() / "victim", 5);
    // Serves two checks: following it would raise the size from 128 to 133, and a careless delete
    // would remove the file it points to.
    fs::create_symlink(temp.path() / "victim", slot / "LINK");
    // A folder without PARAM.SFO is not a save, even when it holds data.
    write_bytes(root / "PSP/SAVEDATA/GAMENOPARAM/DATA.BIN", 4);

    EXPECT_TRUE(u::save_slot_exists(root, request("GAME", "DATA01")));
    EXPECT_FALSE(u::save_slot_exists(root, request("GAME", "NOPARAM")));
    EXPECT_FALSE(u::save_slot_exists(root, request("GAME", "MISSING")));
    // 100 bytes of PARAM.SFO plus 28 of DATA.BIN; the 1000 bytes in SUB stay out of the sum.
    EXPECT_EQ(u::save_slot_size(root, request("GAME", "DATA01")), 128u) << "links and subfolders count nothing";
    EXPECT_EQ(u::save_slot_size(root, request("GAME", "MISSING")), 0u);

    EXPECT_TRUE(u::delete_save_slot(root, request("GAME", "DATA01")));
    EXPECT_FALSE(fs::exists(slot));
    EXPECT_TRUE(fs::exists(temp.path() / "victim")) << "delete removes the link, not its target";
    // Deleting again reports false because nothing was there to delete, and the same holds below
    // for a root that does not exist.
    EXPECT_FALSE(u::delete_save_slot(root, request("GAME", "DATA01")));
    EXPECT_FALSE(u::delete_save_slot(temp.path() / "nothing-here", request("GAME", "DATA01")));
    // Nothing of the work folders stays behind.
    for (const auto& entry : fs::directory_iterator(root / "PSP/SAVEDATA")) {
        // The slot without PARAM.SFO was not named in any delete, so it is the one entry left.
        EXPECT_EQ(entry.path().filename(), "GAMENOPARAM");
    }
}

TEST(MemoryStick, PatternMatching) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    // A star takes any run of bytes including none, a question mark exactly one, and the whole
    // text must be used up, case included. In "a*b?c" against "aXXbYc" the star takes "XX" and the
    // question mark "Y". A question mark in the text is an ordinary byte.
    const Case cases[] = {
        {"*", "", true},
        {"*", "DATA01", true},
        {"", "", true},
        {"", "DATA01", false},
        {"DATA??", "DATA01", true},
        {"DATA??", "DATA1", false},
        {"DATA??", "DATA001", false},
        {"data*", "DATA01", false},
        {"DATA*", "DATA", true},
        {"*01", "DATA01", true},
        {"*01", "DATA012", false},
        {"D*A*1", "DATA01", true},
        {"D*X*1", "DATA01", false},
        {"?*", "", false},
        {"**", "", true},
        {"*A*A*", "AA", true},
        {"*A*A*", "A", false},
        {"a*b?c", "aXXbYc", true},
        {"a*b?c", "ab?c", true},
        // Nineteen stars and a byte that never comes: exponential for a
        // naive recursion, linear backtracking here.
        {"*******************X", "AAAAAAAAAAAAAAAAAAA", false},
        {"*******************A", "AAAAAAAAAAAAAAAAAAA", true},
        {"*******************", "AAAAAAAAAAAAAAAAAAA", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(u::match_save_pattern(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
    }
}

TEST(MemoryStick, FindSaveFolders) {
    TempFolder temp;
    const fs::path base = temp.path() / "PSP/SAVEDATA";
    // Created out of order so that sorted results cannot come from creation order. The two long
    // names have suffixes of 20 and 19 bytes, one on either side of the length limit.
    for (const char* name : {"GAMEDATA02", "GAMEDATA01", "GAMEDATA10", "GAME", "OTHERDATA01",
                             "GAME12345678901234567890", "GAME1234567890123456789"}) {
        fs::create_directories(base / name);
    }
    write_bytes(base / "GAMEDATA03", 1);  // a file, not a slot
    fs::create_symlink(base / "GAMEDATA01", base / "GAMEDATA04");

    // Keeps the order in which the folders are returned, so the comparisons below check sorting as
    // well as selection.
    auto suffixes = [&](const char* pattern) {
        std::vector<std::string> out;
        for (const auto& folder : u::find_save_folders(temp.path(), "GAME", pattern)) out.push_back(folder.suffix);
        return out;
    };
    // DATA03 is a file and DATA04 a link to a folder; both match the pattern and both are left
    // out.
    EXPECT_EQ(suffixes("DATA*"), (std::vector<std::string>{"DATA01", "DATA02", "DATA10"}));
    // An empty pattern matches just the empty suffix, which is the folder named exactly like the
    // game.
    EXPECT_EQ(suffixes(""), (std::vector<std::string>{""}));
    EXPECT_EQ(suffixes("*"), (std::vector<std::string>{"", "1234567890123456789", "DATA01", "DATA02", "DATA10"}))
        << "a 20-byte suffix is never listed";
    EXPECT_TRUE(u::find_save_folders(temp.path() / "missing", "GAME", "*").empty());
    fs::create_directories(base / "#new#GAMEDATA01#1");
    // With an empty game name the suffix is the whole folder name. The work folder's name has 17
    // bytes, so the length limit alone would not hide it.
    for (const auto& folder : u::find_save_folders(temp.path(), "", "*")) {
        EXPECT_NE(folder.suffix.front(), '#') << "work folders are not slots";
    }
    // The call to at(0) throws if the list is empty, so a missing folder fails the test instead of
    // reading past the end.
    EXPECT_GT(u::find_save_folders(temp.path(), "GAME", "DATA01").at(0).modified_seconds, 0);
}

}  // namespace
