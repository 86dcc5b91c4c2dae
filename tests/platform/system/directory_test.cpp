#include "platform/system/directory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using kelvra2::platform::Directory;
using kelvra2::platform::EntryKind;
using Bytes = std::vector<std::uint8_t>;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DirectoryTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temp_.path() / "dir");
        std::ofstream(temp_.path() / "target") << "outside";
        ASSERT_FALSE(Directory::open((temp_.path() / "dir").string(), dir_));
    }
    fs::path at(const char* name) const { return temp_.path() / "dir" / name; }

    kelvra2::test::TempFolder temp_;
    Directory dir_;
};

TEST_F(DirectoryTest, LinksAreNeitherOpenedNorWrittenThrough) {
    fs::create_symlink(temp_.path() / "target", at("file-link"));
    fs::create_symlink(temp_.path(), at("dir-link"));
    Bytes bytes;
    EXPECT_EQ(dir_.read_file("file-link", 100, bytes).value(), ELOOP);
    Directory child;
    EXPECT_TRUE(dir_.open_child("dir-link", child));
    EXPECT_EQ(dir_.stat_child("file-link").kind, EntryKind::symlink);

    // Replacing a link replaces the link, never its target.
    const Bytes content = {'n', 'e', 'w'};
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
    EXPECT_EQ(a_name.rfind("#a#", 0), 0u);
    const Bytes one = {'1'}, two = {'2'};
    a.replace_file("f", one);
    b.replace_file("f", two);

    EXPECT_FALSE(dir_.exchange_children(a_name, b_name));
    EXPECT_EQ(read_text(temp_.path() / "dir" / a_name / "f"), "2");
    EXPECT_EQ(read_text(temp_.path() / "dir" / b_name / "f"), "1");
    EXPECT_EQ(dir_.rename_child(a_name, b_name).value(), EEXIST);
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
    EXPECT_FALSE(to.link_tree_from(from, "link"));
    EXPECT_EQ(read_text(at("to/sub/file")), "data");
    EXPECT_TRUE(fs::is_symlink(at("to/link")));
    EXPECT_EQ(fs::read_symlink(at("to/link")), temp_.path() / "target");
}

}  // namespace
