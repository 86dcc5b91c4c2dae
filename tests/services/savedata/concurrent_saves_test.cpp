// Several copies of the program on one memory stick, as a player who starts
// the game twice has them: each process saves and loads a slot of its own and
// a slot they all share, at the same time. No save fails, no load finds a
// broken or missing save, the shared slot always holds one whole save, and no
// work folder is left behind.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "services/savedata/save_files.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace u = kelvra2::utility;
using Bytes = std::vector<std::uint8_t>;

constexpr int kProcesses = 3;
constexpr int kRounds = 8;
constexpr std::size_t kDataSize = 3008;  // whole blocks: no padding after decryption
constexpr u::Block kGameKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// The exit codes of a child that found a fault.
constexpr int kSaveFailed = 10;
constexpr int kOwnSlotWrong = 20;
constexpr int kSharedSlotWrong = 30;

u::SaveRequest request(const std::string& save) { return {"GAME00001", save, "DATA.BIN", kGameKey, 5}; }

// A save that says who wrote it in which round, and can be checked whole.
Bytes save_data(int process, int round) {
    Bytes data(kDataSize);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(process * 31 + round * 7 + i);
    data[0] = static_cast<std::uint8_t>(process);
    data[1] = static_cast<std::uint8_t>(round);
    return data;
}

bool whole_save(const Bytes& data) { return data.size() >= kDataSize && data == save_data(data[0], data[1]); }

u::SaveContents contents(int process, int round) {
    u::SaveContents c;
    c.data = save_data(process, round);
    c.title = "Process " + std::to_string(process);
    return c;
}

int child(const fs::path& stick, int process) {
    const std::string own = "OWN" + std::to_string(process);
    for (int round = 0; round < kRounds; ++round) {
        for (const std::string& save : {own, std::string("SHARED")}) {
            std::string error;
            if (!u::write_save_slot(stick, request(save), contents(process, round), error)) {
                std::fprintf(stderr, "process %d round %d: saving %s failed: %s\n", process, round, save.c_str(),
                             error.c_str());
                return kSaveFailed;
            }
        }
        const u::LoadedSave mine = u::read_save_slot(stick, request(own));
        if (mine.status != u::kSaveLoaded || !whole_save(mine.contents.data) || mine.contents.data[1] != round) {
            std::fprintf(stderr, "process %d round %d: own slot status %d: %s\n", process, round, mine.status,
                         mine.error.c_str());
            return kOwnSlotWrong;
        }
        const u::LoadedSave shared = u::read_save_slot(stick, request("SHARED"));
        if (shared.status != u::kSaveLoaded || !whole_save(shared.contents.data)) {
            std::fprintf(stderr, "process %d round %d: shared slot status %d: %s\n", process, round, shared.status,
                         shared.error.c_str());
            return kSharedSlotWrong;
        }
    }
    return 0;
}

TEST(ConcurrentSaves, ProcessesSharingAMemoryStickNeverBreakEachOther) {
    const kelvra2::test::TempFolder stick;
    // The children wait at this pipe until all of them exist.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int process = 0; process < kProcesses; ++process) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(start[1]);
            char go = 0;
            (void)!::read(start[0], &go, 1);
            ::_exit(child(stick.path(), process));
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    for (std::size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
        EXPECT_TRUE(WIFEXITED(status)) << "process " << i;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "process " << i;
    }

    for (int process = 0; process < kProcesses; ++process) {
        const u::LoadedSave own = u::read_save_slot(stick.path(), request("OWN" + std::to_string(process)));
        ASSERT_EQ(own.status, u::kSaveLoaded);
        EXPECT_EQ(own.contents.data, save_data(process, kRounds - 1));
    }
    const u::LoadedSave shared = u::read_save_slot(stick.path(), request("SHARED"));
    ASSERT_EQ(shared.status, u::kSaveLoaded);
    EXPECT_TRUE(whole_save(shared.contents.data));
    EXPECT_EQ(shared.contents.data[1], kRounds - 1);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(stick.path() / "PSP/SAVEDATA")) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"GAME00001OWN0", "GAME00001OWN1", "GAME00001OWN2", "GAME00001SHARED"}));
}

}  // namespace
