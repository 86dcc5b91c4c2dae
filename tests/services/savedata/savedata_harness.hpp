#pragma once
// Drives the savedata utility as the game does: through import stubs of the
// four sceUtility calls, with a parameter block in guest memory and a
// scripted slot chooser.

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "runtime/imports.hpp"
#include "runtime/thread_identity.hpp"
#include "services/savedata/savedata_utility.hpp"
#include "tests/support/temp_folder.hpp"

namespace kelvra2::test {

inline constexpr std::uint32_t kUtilityStub = 0x08A02000;
inline constexpr std::uint32_t kStart = kUtilityStub;
inline constexpr std::uint32_t kUpdate = kUtilityStub + 8;
inline constexpr std::uint32_t kGetStatus = kUtilityStub + 16;
inline constexpr std::uint32_t kShutdown = kUtilityStub + 24;
inline constexpr std::uint32_t kReturnAddress = 0x08804010;
inline constexpr std::uint32_t kBlock = 0x08900000;
inline constexpr std::uint32_t kDataBuffer = 0x08910000;
inline constexpr std::uint32_t kNameList = 0x08920000;
inline constexpr std::uint32_t kRecords = 0x08930000;

template <std::uint32_t Index>
void utility_thunk(quennivar::Runtime& rt, quennivar::AllegrexContext& ctx);

inline constexpr quennivar::ImportBinding kUtilityImports[] = {
    {"sceUtility", 0x50C4CD57, kStart, utility_thunk<0>},
    {"sceUtility", 0xD4B95FFB, kUpdate, utility_thunk<1>},
    {"sceUtility", 0x8874DBE0, kGetStatus, utility_thunk<2>},
    {"sceUtility", 0x9790B33C, kShutdown, utility_thunk<3>},
};

template <std::uint32_t Index>
void utility_thunk(quennivar::Runtime& rt, quennivar::AllegrexContext& ctx) {
    quennivar::run_import_thunk(rt, ctx, Index, kUtilityImports[Index].module, kUtilityImports[Index].nid);
}

struct ChooserCall {
    std::uint32_t mode;
    std::vector<std::string> candidates;
};

class SavedataHarness : public testing::Test {
protected:
    void SetUp() override {
        quennivar::register_translated_program(runtime, {{}, kUtilityImports});
        kelvra2::utility::register_savedata(utility, runtime);
        quennivar::set_current_thread(300, "main");
        utility.set_selector([this](std::uint32_t mode, const std::vector<std::string>& candidates) {
            chooser_calls.push_back({mode, candidates});
            if (answers.empty()) ADD_FAILURE() << "the chooser was not expected to be asked";
            std::optional<std::string> answer = answers.empty() ? std::nullopt : answers.front();
            if (!answers.empty()) answers.pop_front();
            return answer;
        });
    }

    std::uint32_t call(std::uint32_t stub, std::uint32_t a0 = 0) {
        auto& ctx = runtime.ctx;
        ctx.pc = stub;
        ctx.gpr[31] = kReturnAddress;
        ctx.gpr[4] = a0;
        ctx.gpr[2] = 0xDEADBEEF;
        runtime.find_function(stub)(runtime, ctx);
        EXPECT_EQ(ctx.pc, kReturnAddress);
        return ctx.gpr[2];
    }

    // Starts a request, walks the dialog to its end and returns the result
    // word.
    std::uint32_t run_request() {
        EXPECT_EQ(call(kStart, kBlock), 0u);
        while (call(kGetStatus) != kelvra2::utility::kStatusFinished) {
        }
        EXPECT_EQ(call(kShutdown), 0u);
        EXPECT_EQ(call(kGetStatus), static_cast<std::uint32_t>(kelvra2::utility::kStatusShutDown));
        return memory().read32_checked(kBlock + 28);
    }

    quennivar::GuestMemory& memory() { return runtime.memory; }

    void put_text(std::uint32_t address, const std::string& text, std::uint32_t field) {
        for (std::uint32_t i = 0; i < field; ++i) {
            memory().write8_checked(address + i, i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
        }
    }

    // A fresh parameter block for a mode.
    void block(std::uint32_t mode, const std::string& save_name, const std::string& file_name = "DATA.BIN",
               std::uint32_t size = 1536) {
        memory().zero(kBlock, 1600);
        memory().write32_checked(kBlock, size);
        memory().write32_checked(kBlock + 48, mode);
        put_text(kBlock + 60, "GAME00001", 13);
        put_text(kBlock + 76, save_name, 20);
        put_text(kBlock + 100, file_name, 13);
    }

    void set_game_key(std::uint8_t first) {
        for (std::uint32_t i = 0; i < 16; ++i)
            memory().write8_checked(kBlock + 1500 + i, static_cast<std::uint8_t>(first + i));
    }

    void set_data(const std::vector<std::uint8_t>& data, std::uint32_t capacity) {
        memory().copy_in(kDataBuffer, data);
        memory().write32_checked(kBlock + 116, kDataBuffer);
        memory().write32_checked(kBlock + 120, capacity);
        memory().write32_checked(kBlock + 124, static_cast<std::uint32_t>(data.size()));
    }

    void set_name_list(const std::vector<std::string>& names) {
        memory().zero(kNameList, 21 * 20);
        for (std::size_t i = 0; i < names.size(); ++i)
            put_text(kNameList + 20 * static_cast<std::uint32_t>(i), names[i], 20);
        memory().write32_checked(kBlock + 96, kNameList);
    }

    std::string guest_text(std::uint32_t address, std::uint32_t max) {
        return kelvra2::utility::read_guest_text(memory(), address, max);
    }

    TempFolder memstick;
    quennivar::Runtime runtime{quennivar::kRamSize32};
    std::uint32_t sdk_version = 0x06060010;
    kelvra2::utility::SavedataUtility utility{memstick.path(), [this] { return sdk_version; }};
    std::deque<std::optional<std::string>> answers;
    std::vector<ChooserCall> chooser_calls;
};

}  // namespace kelvra2::test
