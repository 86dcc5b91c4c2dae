#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "services/savedata/savedata_utility.hpp"
#include "tests/services/savedata/savedata_harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace u = kelvra2::utility;
using namespace kelvra2::test;

constexpr std::uint32_t kSizes = 8, kList = 11;
constexpr std::uint32_t kListRecord = 0x08940000;
constexpr std::uint32_t kEntries = 0x08941000;
constexpr std::uint32_t kFreeRecord = 0x08950000;
constexpr std::uint32_t kSlotRecord = 0x08950100;
constexpr std::uint32_t kRequiredRecord = 0x08950200;

class SavedataQueries : public SavedataHarness {
protected:
    fs::path make_slot(const std::string& save, std::size_t bytes = 0) {
        const fs::path folder = memstick.path() / "PSP/SAVEDATA" / ("GAME00001" + save);
        fs::create_directories(folder);
        if (bytes > 0) {
            std::ofstream(folder / "DATA.BIN", std::ios::binary) << std::string(bytes, 'x');
        }
        return folder;
    }

    void list_request(const std::string& pattern, std::int32_t maximum, std::uint32_t entries = kEntries) {
        block(kList, pattern);
        memory().write32_checked(kBlock + 1524, kListRecord);
        memory().write32_checked(kListRecord, static_cast<std::uint32_t>(maximum));
        memory().write32_checked(kListRecord + 4, 0xEEEEEEEE);
        memory().write32_checked(kListRecord + 8, entries);
    }

    std::uint32_t sizes_request(std::uint32_t free, std::uint32_t slot, std::uint32_t required) {
        block(kSizes, "");
        for (std::uint32_t record : {kFreeRecord, kSlotRecord, kRequiredRecord}) {
            for (std::uint32_t i = 0; i < 64; ++i) memory().write8_checked(record + i, 0xEE);
        }
        memory().write32_checked(kBlock + 1488, free);
        memory().write32_checked(kBlock + 1492, slot);
        memory().write32_checked(kBlock + 1496, required);
        return run_request();
    }

    void slot_record(const std::string& game, const std::string& save) {
        put_text(kSlotRecord, game, 13);
        put_text(kSlotRecord + 16, save, 20);
    }

    std::string size_text(std::uint32_t address) {
        std::string text;
        for (std::uint32_t i = 0; i < 8; ++i) text.push_back(static_cast<char>(memory().read8_checked(address + i)));
        return text;
    }
};

TEST_F(SavedataQueries, ListMatchingSlots) {
    make_slot("DATA02");
    const fs::path first = make_slot("DATA01");
    make_slot("DATA10");
    make_slot("OTHER");
    // A known modification time, shown in local calendar time.
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 40);
    fs::last_write_time(first, when);
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            when - fs::file_time_type::clock::now() + std::chrono::system_clock::now()));
    std::tm local{};
    localtime_r(&seconds, &local);

    list_request("DATA*", 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_request(), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[savedata] listed 2 save(s) matching \"GAME00001DATA*\"\n"),
              std::string::npos);
    EXPECT_EQ(memory().read32_checked(kListRecord + 4), 2u);
    EXPECT_EQ(memory().read32_checked(kEntries), 0x11FFu);
    EXPECT_EQ(guest_text(kEntries + 52, 20), "DATA01");
    EXPECT_EQ(guest_text(kEntries + 72 + 52, 20), "DATA02");
    for (std::uint32_t record : {4u, 20u, 36u}) {
        const std::uint32_t at = kEntries + record;
        EXPECT_EQ(memory().read16_checked(at), local.tm_year + 1900);
        EXPECT_EQ(memory().read16_checked(at + 2), local.tm_mon + 1);
        EXPECT_EQ(memory().read16_checked(at + 4), local.tm_mday);
        EXPECT_EQ(memory().read16_checked(at + 6), local.tm_hour);
        EXPECT_EQ(memory().read16_checked(at + 8), local.tm_min);
        EXPECT_NEAR(memory().read16_checked(at + 10), local.tm_sec, 1);
        EXPECT_EQ(memory().read32_checked(at + 12), 0u);
    }
}

TEST_F(SavedataQueries, ListLimits) {
    make_slot("DATA01");
    make_slot("DATA02");
    make_slot("ABCDEFGHIJKLMNOPQRS");  // 19 bytes: listed whole, NUL after
    struct Case {
        const char* story;
        std::int32_t maximum;
        std::uint32_t entries;
        std::uint32_t count;
    };
    const Case cases[] = {
        {"no room", 0, kEntries, 0},
        {"negative maximum", -5, kEntries, 0},
        {"room for all", 10, kEntries, 3},
        {"array runs out of guest memory after one entry", 10, 0x0A000000 - 72 - 10, 1},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        list_request("*", c.maximum, c.entries);
        EXPECT_EQ(run_request(), 0u) << c.story;
        EXPECT_EQ(memory().read32_checked(kListRecord + 4), c.count) << c.story;
    }
    list_request("*", 10);
    EXPECT_EQ(run_request(), 0u);
    EXPECT_EQ(guest_text(kEntries + 52, 20), "ABCDEFGHIJKLMNOPQRS");
    EXPECT_EQ(memory().read8_checked(kEntries + 52 + 19), 0);

    list_request("*", 10);
    memory().write32_checked(kBlock + 1524, 0);
    EXPECT_EQ(run_request(), u::kLoadBadParams) << "no list record";
    list_request("*", 10);
    memory().write32_checked(kBlock + 1524, 0x0A000000 - 8);
    EXPECT_EQ(run_request(), u::kLoadBadParams) << "list record outside guest memory";
    testing::internal::GetCapturedStderr();
}

TEST_F(SavedataQueries, SlotSizes) {
    make_slot("SMALL", 100);
    make_slot("LARGE", 2000000);
    make_slot("EDGE", 32769);
    make_slot("", 10);
    struct Case {
        const char* save;
        std::uint32_t result;
        std::uint32_t clusters;
        std::uint32_t kib;
        const char* text;
    };
    const Case cases[] = {
        {"SMALL", 0, 1, 1, "1 KB"},
        {"LARGE", 0, 62, 1954, "1 MB"},
        {"EDGE", 0, 2, 33, "33 KB"},
        {"<>", 0, 1, 1, "1 KB"},
        {"MISSING", u::kSizesNoData, 0, 0, "0 KB"},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        slot_record("GAME00001", c.save);
        // The record's inputs are written after the filling in sizes_request.
        block(kSizes, "");
        for (std::uint32_t i = 36; i < 68; ++i) memory().write8_checked(kSlotRecord + i, 0xEE);
        memory().write32_checked(kBlock + 1492, kSlotRecord);
        EXPECT_EQ(run_request(), c.result) << c.save;
        EXPECT_EQ(memory().read32_checked(kSlotRecord + 36), c.clusters) << c.save;
        EXPECT_EQ(memory().read32_checked(kSlotRecord + 40), c.kib) << c.save;
        EXPECT_EQ(memory().read32_checked(kSlotRecord + 52), c.kib) << c.save;
        EXPECT_EQ(size_text(kSlotRecord + 44), std::string(c.text) + std::string(8 - std::strlen(c.text), '\0'));
        EXPECT_EQ(size_text(kSlotRecord + 56), size_text(kSlotRecord + 44));
        EXPECT_EQ(memory().read32_checked(kSlotRecord + 64), 0xEEEEEEEEu) << "bytes beyond the record stay";
    }
    testing::internal::GetCapturedStderr();

    slot_record("", "DATA");
    block(kSizes, "");
    memory().write32_checked(kBlock + 1492, kSlotRecord);
    EXPECT_THROW(call(kStart, kBlock), quennivar::Error) << "an empty game name";
}

TEST_F(SavedataQueries, FreeAndRequiredSpace) {
    struct Case {
        std::uint32_t data;
        std::uint32_t files[4];
        std::uint32_t clusters;
    };
    const Case cases[] = {
        {100, {0, 0, 0, 0}, 1},
        {24561, {0, 0, 0, 0}, 2},
        {100, {0x8000, 0, 0, 1}, 2},
        {0xFFFFFFF0, {0, 0, 0, 0}, 1},  // data size plus header wraps to 0 in 32 bits
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        block(kSizes, "");
        memory().write32_checked(kBlock + 124, c.data);
        const std::uint32_t records[] = {1412, 1428, 1444, 1460};
        for (int i = 0; i < 4; ++i) memory().write32_checked(kBlock + records[i] + 8, c.files[i]);
        for (std::uint32_t i = 0; i < 32; ++i) memory().write8_checked(kRequiredRecord + i, 0xEE);
        memory().write32_checked(kBlock + 1496, kRequiredRecord);
        EXPECT_EQ(run_request(), 0u);
        EXPECT_EQ(memory().read32_checked(kRequiredRecord), c.clusters) << c.data;
        EXPECT_EQ(memory().read32_checked(kRequiredRecord + 4), c.clusters * 32) << c.data;
        EXPECT_EQ(memory().read32_checked(kRequiredRecord + 16), c.clusters * 32) << c.data;
        const std::string text = std::to_string(c.clusters * 32) + " KB";
        EXPECT_EQ(size_text(kRequiredRecord + 8), text + std::string(8 - text.size(), '\0'));
        EXPECT_EQ(size_text(kRequiredRecord + 20), size_text(kRequiredRecord + 8));
        EXPECT_EQ(memory().read32_checked(kRequiredRecord + 28), 0xEEEEEEEEu);
    }

    EXPECT_EQ(sizes_request(kFreeRecord, 0, 0), 0u);
    EXPECT_EQ(memory().read32_checked(kFreeRecord), 0x8000u);
    EXPECT_EQ(memory().read32_checked(kFreeRecord + 4), 0x8000u);
    EXPECT_EQ(memory().read32_checked(kFreeRecord + 8), 0x100000u);
    EXPECT_EQ(size_text(kFreeRecord + 12), std::string("1 GB\0\0\0\0", 8));
    EXPECT_EQ(memory().read32_checked(kFreeRecord + 20), 0xEEEEEEEEu);
    EXPECT_EQ(memory().read32_checked(kSlotRecord), 0xEEEEEEEEu) << "records without an address are left alone";
    testing::internal::GetCapturedStderr();
}

TEST_F(SavedataQueries, SizeTexts) {
    struct Case {
        std::uint32_t kib;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 KB"},        {1023, "1023 KB"},   {1024, "1 MB"},          {0xFFFFF, "1023 MB"},
        {0x100000, "1 GB"}, {12345678, "11 GB"}, {0xFFFFFFFF, "4095 GB"},
    };
    for (const Case& c : cases) {
        for (std::uint32_t i = 0; i < 8; ++i) memory().write8_checked(kRecords + i, 0xEE);
        u::write_size_text(memory(), kRecords, c.kib);
        EXPECT_EQ(size_text(kRecords), std::string(c.text) + std::string(8 - std::strlen(c.text), '\0')) << c.kib;
    }
}

}  // namespace
