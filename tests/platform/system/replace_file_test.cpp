// Atomic replacement of whole files, and the replacement that yields to
// another program which wrote the file first.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/files.hpp"
#include "tests/platform/system/file_texts.hpp"
#include "tests/support/temp_folder.hpp"

namespace kelvra2::platform {
namespace {

namespace fs = std::filesystem;

using test::bytes_of;
using test::text_of;

void write_text(const fs::path& path, const std::string& text) {
    ASSERT_FALSE(replace_file_atomically(path, bytes_of(text), nullptr, Durability::rename_only));
}

class ReplaceFile : public ::testing::Test {
protected:
    // Only the file itself: every temporary file is gone.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& entry : fs::directory_iterator(folder_.path())) result.push_back(entry.path().filename());
        return result;
    }

    test::TempFolder folder_;
    fs::path file_ = folder_.path() / "live.txt";
};

TEST_F(ReplaceFile, WithoutWaitingForTheDiskReplacesTheWholeFile) {
    write_text(file_, "a much longer first content\n");
    write_text(file_, "short\n");
    EXPECT_EQ(text_of(file_), "short\n");
    EXPECT_EQ(names(), std::vector<std::string>{"live.txt"});
}

// What the check sees, and what stays, for each state of the file when the
// replacement happens.
TEST_F(ReplaceFile, YieldsToWhatAnotherProgramWroteFirst) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // nothing: no file
        bool accept;
        ConditionalReplace outcome;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"unchanged file", "STEP 3 CROSS\n", true, ConditionalReplace::replaced, "PAUSE\n"},
        {"changed file", "CIRCLE\n", false, ConditionalReplace::kept, "CIRCLE\n"},
        {"missing file, absence accepted", std::nullopt, true, ConditionalReplace::replaced, "PAUSE\n"},
        {"missing file, absence refused", std::nullopt, false, ConditionalReplace::kept, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file_);
        if (c.before) write_text(file_, *c.before);
        std::optional<std::string> seen;
        const ContentCheck check = [&](const std::vector<std::uint8_t>* content) {
            if (content != nullptr) seen = std::string(content->begin(), content->end());
            return c.accept;
        };
        ConditionalReplace outcome{};
        EXPECT_FALSE(replace_file_if_unchanged(file_, bytes_of("PAUSE\n"), check, outcome));
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(seen, c.before);
        if (c.after) {
            EXPECT_EQ(text_of(file_), *c.after);
            EXPECT_EQ(names(), std::vector<std::string>{"live.txt"});
        } else {
            EXPECT_TRUE(names().empty());
        }
    }
}

// Another program writes the file twice: once before the check (which
// therefore fails) and once more while the first write is put back. Its
// newest file is the one that stays.
TEST_F(ReplaceFile, KeepsTheNewestOfTwoWritesMadeMeanwhile) {
    write_text(file_, "CIRCLE\n");
    const ContentCheck check = [&](const std::vector<std::uint8_t>* content) {
        EXPECT_EQ(std::string(content->begin(), content->end()), "CIRCLE\n");
        write_text(file_, "TRIANGLE\n");
        return false;
    };
    ConditionalReplace outcome{};
    EXPECT_FALSE(replace_file_if_unchanged(file_, bytes_of("PAUSE\n"), check, outcome));
    EXPECT_EQ(outcome, ConditionalReplace::kept);
    EXPECT_EQ(text_of(file_), "TRIANGLE\n");
    EXPECT_EQ(names(), std::vector<std::string>{"live.txt"});
}

TEST_F(ReplaceFile, AFolderThatDoesNotExistIsAnError) {
    ConditionalReplace outcome{};
    const fs::path nowhere = folder_.path() / "missing" / "live.txt";
    EXPECT_TRUE(replace_file_if_unchanged(
        nowhere, bytes_of("PAUSE\n"), [](auto*) { return true; }, outcome));
    EXPECT_EQ(outcome, ConditionalReplace::kept);
    EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace kelvra2::platform
