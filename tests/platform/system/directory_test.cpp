/*
 * Exercises a directory handle whose operations take a single name inside the folder it has open.
 * Each test starts with an empty "dir" opened as dir_ and a file "target" beside it, which links
 * inside "dir" point at, so that any operation that follows a link shows as a change outside.
 * Scenes are mostly built and checked through std::filesystem, independently of the handle.
 * Operations return an error code that is true on failure, so EXPECT_FALSE means success.
 */
#include "platform/system/directory.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/descriptor_limit.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using kelvra2::platform::Directory;
using kelvra2::platform::EntryKind;
using kelvra2::test::DescriptorLimit;
using Bytes = std::vector<std::uint8_t>;

// Follows links, and gives an empty string when the file cannot be opened, so a missing file fails
// a comparison with expected text.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DirectoryTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temp_.path() / "dir");
        std::ofstream(temp_.path() / "target") << "outside";
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
        // unopened dir_.
        ASSERT_FALSE(Directory::open((temp_.path() / "dir").string(), dir_));
    }
    fs::path at(const char* name) const { return temp_.path() / "dir" / name; }

    // Declared before dir_, so the handle is destroyed first and the folder after it.
    kelvra2::test::TempFolder temp_;
    Directory dir_;
};

TEST_F(DirectoryTest, LinksAreNeitherOpenedNorWrittenThrough) {
    fs::create_symlink(temp_.path() / "target", at("file-link"));
    fs::create_symlink(temp_.path(), at("dir-link"));
    Bytes bytes;
    EXPECT_EQ(dir_.read_file("file-link", 100, bytes).value(), ELOOP);
    Directory child;
    // Only failure is required here, not a particular code, unlike the ELOOP for the file link.
    EXPECT_TRUE(dir_.open_child("dir-link", child));
    EXPECT_EQ(dir_.stat_child("file-link").kind, EntryKind::symlink);

    // Replacing a link replaces the link, never its target.
    const Bytes content = {'n', 'e', 'w'};
    // The new content takes over the name itself: afterwards "file-link" is a regular file and the
    // old target still reads "outside".
    EXPECT_FALSE(dir_.replace_file("file-link", content));
    EXPECT_EQ(read_text(temp_.path() / "target"), "outside");
    EXPECT_EQ(read_text(at("file-link")), "new");
    EXPECT_EQ(dir_.stat_child("file-link").kind, EntryKind::regular);

    // Names must be single components.
    for (const char* name : {"", ".", "..", "a/b"}) {
        EXPECT_EQ(dir_.read_file(name, 100, bytes).value(), EINVAL) << name;
        EXPECT_EQ(dir_.replace_file(name, content).value(), EINVAL) << name;
    }
}

TEST_F(DirectoryTest, ReadsAreBoundedBeforeAllocation) {
    std::ofstream(at("big")) << std::string(100, 'x');
    Bytes bytes;
    // The limit is inclusive: 100 bytes are refused with a limit of 99 and read with 100. A
    // refused read leaves the output empty.
    EXPECT_EQ(dir_.read_file("big", 99, bytes).value(), EFBIG);
    EXPECT_TRUE(bytes.empty());
    EXPECT_FALSE(dir_.read_file("big", 100, bytes));
    EXPECT_EQ(bytes.size(), 100u);
    fs::create_directories(at("sub"));
    EXPECT_EQ(dir_.read_file("sub", 100, bytes).value(), EISDIR);
}

TEST_F(DirectoryTest, RemoveTreeNeverFollowsLinks) {
    fs::create_directories(at("tree/a/b"));
    std::ofstream(at("tree/a/b/file")) << "x";
    fs::create_symlink(temp_.path(), at("tree/a/up"));
    fs::create_symlink(temp_.path() / "target", at("tree/target"));
    std::uint64_t removed = 0;
    EXPECT_FALSE(dir_.remove_tree("tree", removed));
    // Three folders (tree, a, b), the file and the two links. A link counts as one entry;
    // following "up" would lead to the folder that holds this very tree.
    EXPECT_EQ(removed, 6u);
    EXPECT_FALSE(fs::exists(at("tree")));
    EXPECT_EQ(read_text(temp_.path() / "target"), "outside");

    removed = 0;
    EXPECT_EQ(dir_.remove_tree("tree", removed).value(), ENOENT);
    EXPECT_EQ(removed, 0u);
}

TEST_F(DirectoryTest, SwapsAndUniqueNames) {
    Directory a, b;
    std::string a_name, b_name;
    ASSERT_FALSE(dir_.create_unique_child("#a#", a_name, a));
    ASSERT_FALSE(dir_.create_unique_child("#a#", b_name, b));
    EXPECT_NE(a_name, b_name);
    // rfind with position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(a_name.rfind("#a#", 0), 0u);
    const Bytes one = {'1'}, two = {'2'};
    a.replace_file("f", one);
    b.replace_file("f", two);

    // Only the names trade places. The folder holding "2" is now found under a_name, and the one
    // holding "1" under b_name.
    EXPECT_FALSE(dir_.exchange_children(a_name, b_name));
    EXPECT_EQ(read_text(temp_.path() / "dir" / a_name / "f"), "2");
    EXPECT_EQ(read_text(temp_.path() / "dir" / b_name / "f"), "1");
    EXPECT_EQ(dir_.rename_child(a_name, b_name).value(), EEXIST);
    // Moves the folder with "2" from a_name to "fresh", so a_name no longer exists after this.
    EXPECT_FALSE(dir_.exchange_children(a_name, "fresh")) << "onto a missing name it renames";
    EXPECT_EQ(read_text(at("fresh") / "f"), "2");

    std::string aside;
    EXPECT_FALSE(dir_.move_aside("fresh", "#old#", aside));
    EXPECT_EQ(read_text(temp_.path() / "dir" / aside / "f"), "2");
}

TEST_F(DirectoryTest, LinkTreeKeepsLinksAsLinks) {
    fs::create_directories(at("from/sub"));
    std::ofstream(at("from/sub/file")) << "data";
    fs::create_symlink(temp_.path() / "target", at("from/link"));
    Directory from, to;
    ASSERT_FALSE(dir_.open_child("from", from));
    ASSERT_FALSE(dir_.create_child("to", to));
    EXPECT_FALSE(to.link_tree_from(from, "sub"));
    // The entry named may itself be a link. It is recreated with the same stored target rather
    // than replaced by what it points at.
    EXPECT_FALSE(to.link_tree_from(from, "link"));
    EXPECT_EQ(read_text(at("to/sub/file")), "data");
    EXPECT_TRUE(fs::is_symlink(at("to/link")));
    EXPECT_EQ(fs::read_symlink(at("to/link")), temp_.path() / "target");
}

// With 64 descriptors, a walk that held one per level would fail by the 60th.
constexpr rlim_t kDescriptorLimit = 64;
constexpr int kDeepLevels = 400;
constexpr int kLinkLevel = 10;

// dir/name/d/d/.../d, kDeepLevels folders below name, a file at the bottom
// and a link at kLinkLevel. Too deep for a path: built a folder at a time.
void make_deep_tree(const Directory& dir, const fs::path& dir_path, const std::string& name) {
    // Each step replaces the parent's handle with the child's, so building the tree does not keep
    // a descriptor open per level either.
    Directory current;
    ASSERT_FALSE(dir.create_child(name, current));
    for (int level = 0; level < kDeepLevels; ++level) {
        Directory next;
        ASSERT_FALSE(current.create_child("d", next));
        current = std::move(next);
    }
    ASSERT_FALSE(current.replace_file("bottom", Bytes{'o', 'k'}));
    fs::path linked = dir_path / name;
    // Runs kLinkLevel + 1 times, so the link sits in the eleventh "d". The walk in the test opens
    // that folder when its level equals kLinkLevel.
    for (int level = 0; level <= kLinkLevel; ++level) linked /= "d";
    fs::create_symlink("/", linked / "up");
}

TEST_F(DirectoryTest, DeepTreesAreWalkedWithoutADescriptorPerLevel) {
    make_deep_tree(dir_, temp_.path() / "dir", "deep");
    std::ofstream(at("outside-file")) << "kept";
    {
        // Set only once the tree exists, and lifted at the end of this scope, before the final
        // checks. Copying, walking and removing all happen under it.
        const DescriptorLimit limit(kDescriptorLimit);
        {
            Directory copy;
            ASSERT_FALSE(dir_.create_child("copy", copy));
            ASSERT_FALSE(copy.link_tree_from(dir_, "deep"));
        }

        // The copy reaches as deep, with the file and the link where they were.
        Directory copy_top, current;
        ASSERT_FALSE(dir_.open_child("copy", copy_top));
        ASSERT_FALSE(copy_top.open_child("deep", current));
        // Drops the handle on "copy", leaving the walk with just its current folder and the next
        // one.
        copy_top = Directory();
        for (int level = 0; level < kDeepLevels; ++level) {
            Directory next;
            ASSERT_FALSE(current.open_child("d", next)) << level;
            current = std::move(next);
            if (level == kLinkLevel) {
                EXPECT_EQ(current.stat_child("up").kind, EntryKind::symlink);
            }
        }
        Bytes bottom;
        EXPECT_FALSE(current.read_file("bottom", 10, bottom));
        EXPECT_EQ(bottom, (Bytes{'o', 'k'}));
        current = Directory();

        for (const char* tree : {"deep", "copy"}) {
            std::uint64_t removed = 0;
            EXPECT_FALSE(dir_.remove_tree(tree, removed)) << tree;
            // Every folder, the file and the link; the copy has its own top.
            EXPECT_EQ(removed, std::string(tree) == "deep" ? kDeepLevels + 3u : kDeepLevels + 4u) << tree;
        }
    }
    EXPECT_FALSE(fs::exists(at("deep")));
    EXPECT_FALSE(fs::exists(at("copy")));
    EXPECT_EQ(read_text(at("outside-file")), "kept");
}

TEST_F(DirectoryTest, LockIsHeldByOneHandleAtATime) {
    Directory first, second;
    ASSERT_FALSE(Directory::open((temp_.path() / "dir").string(), first));
    // Two separate opens of one folder in the same process must still exclude each other, so the
    // lock has to belong to the handle and not to the process.
    ASSERT_FALSE(Directory::open((temp_.path() / "dir").string(), second));
    ASSERT_FALSE(first.lock_exclusive(std::chrono::milliseconds(0)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(second.lock_exclusive(std::chrono::milliseconds(50)).value(), EWOULDBLOCK);
    // Only a lower bound is checked, because a busy machine may return much later than 50 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50)) << "it waited";
    first = Directory();  // closing the handle lets go
    EXPECT_FALSE(second.lock_exclusive(std::chrono::milliseconds(0)));
}

}  // namespace
