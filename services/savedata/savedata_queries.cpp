// The savedata utility's question modes: LIST (matching slots with their
// times) and SIZES (free space, one slot's size, the space a save needs).

#include <iostream>

#include "platform/system/local_time.hpp"
#include "services/savedata/savedata_utility.hpp"

namespace kelvra2::utility {
namespace {

namespace blk = savedata_block;
using quennivar::GuestMemory;

constexpr std::uint32_t kListEntrySize = 72;
constexpr std::uint32_t kListFileMode = 0x11FF;
constexpr std::uint32_t kListNameSize = 20;
constexpr std::uint32_t kClusterBytes = 0x8000;
constexpr std::uint32_t kFreeClusters = 0x8000;
constexpr std::uint32_t kFreeKib = 0x100000;

// Date-time record: year, month, day, hour, minute, second (16-bit each),
// then the microsecond (32-bit).
void write_date_time(GuestMemory& memory, std::uint32_t address, const platform::CalendarTime& time) {
    const int fields[] = {time.year, time.month, time.day, time.hour, time.minute, time.second};
    for (int i = 0; i < 6; ++i) memory.write16_checked(address + 2 * i, static_cast<std::uint16_t>(fields[i]));
    memory.write32_checked(address + 12, 0);
}

void write_list_entry(GuestMemory& memory, std::uint32_t entry, const SaveFolder& folder) {
    // A time the host cannot convert is shown as the start of the epoch.
    const platform::CalendarTime time =
        platform::local_calendar_time(folder.modified_seconds).value_or(platform::CalendarTime{1970, 1, 1, 0, 0, 0});
    memory.write32_checked(entry, kListFileMode);
    for (std::uint32_t record : {4u, 20u, 36u}) write_date_time(memory, entry + record, time);
    for (std::uint32_t i = 0; i < kListNameSize; ++i) {
        const bool in_name = i < kListNameSize - 1 && i < folder.suffix.size();
        memory.write8_checked(entry + 52 + i, in_name ? static_cast<std::uint8_t>(folder.suffix[i]) : 0);
    }
}

}  // namespace

void write_size_text(GuestMemory& memory, std::uint32_t address, std::uint32_t kib) {
    std::string text;
    if (kib < 1024)
        text = std::to_string(kib) + " KB";
    else if (kib < 0x100000)
        text = std::to_string(kib / 1024) + " MB";
    else
        text = std::to_string(kib / 0x100000) + " GB";
    for (std::uint32_t i = 0; i < 8; ++i) {
        memory.write8_checked(address + i, i < 7 && i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
    }
}

std::uint32_t SavedataUtility::list_slots(SavedataCall& call) {
    GuestMemory& memory = call.memory;
    const std::uint32_t list = memory.read32_checked(call.block + blk::kListRecord);
    if (list == 0 || !memory.valid_range(list, 12)) return kLoadBadParams;
    const std::string game = read_guest_text(memory, call.block + blk::kGameName, blk::kGameNameSize);
    const std::string pattern = read_save_name(memory, call.block + blk::kSaveName);

    const std::vector<SaveFolder> folders = find_save_folders(root_, game, pattern);
    const std::int32_t maximum = static_cast<std::int32_t>(memory.read32_checked(list));
    std::uint32_t entry = memory.read32_checked(list + 8);
    std::uint32_t count = 0;
    for (const SaveFolder& folder : folders) {
        if (static_cast<std::int64_t>(count) >= maximum || !memory.valid_range(entry, kListEntrySize)) break;
        write_list_entry(memory, entry, folder);
        ++count;
        entry += kListEntrySize;
    }
    memory.write32_checked(list + 4, count);
    std::cerr << "[savedata] listed " << count << " save(s) matching \"" << game << pattern << "\"\n";
    return kSavedataDone;
}

std::uint32_t SavedataUtility::query_sizes(SavedataCall& call) {
    GuestMemory& memory = call.memory;
    std::uint32_t result = kSavedataDone;

    if (const std::uint32_t record = memory.read32_checked(call.block + blk::kFreeSpaceRecord); record != 0) {
        memory.write32_checked(record, kClusterBytes);
        memory.write32_checked(record + 4, kFreeClusters);
        memory.write32_checked(record + 8, kFreeKib);
        write_size_text(memory, record + 12, kFreeKib);
    }

    if (const std::uint32_t record = memory.read32_checked(call.block + blk::kSlotSizeRecord); record != 0) {
        SaveRequest request;
        request.game_name = read_guest_text(memory, record, blk::kGameNameSize);
        request.save_name = read_save_name(memory, record + 16);
        const std::uint64_t bytes = save_slot_size(root_, request);
        const auto clusters = static_cast<std::uint32_t>((bytes + kClusterBytes - 1) / kClusterBytes);
        const auto kib = static_cast<std::uint32_t>((bytes + 1023) / 1024);
        memory.write32_checked(record + 36, clusters);
        memory.write32_checked(record + 40, kib);
        write_size_text(memory, record + 44, kib);
        memory.write32_checked(record + 52, kib);
        write_size_text(memory, record + 56, kib);
        if (bytes == 0) result = kSizesNoData;
    }

    if (const std::uint32_t record = memory.read32_checked(call.block + blk::kRequiredSizeRecord); record != 0) {
        // The data plus its 16-byte encryption header, kept to 32 bits, plus
        // the presentation files.
        std::uint64_t total = static_cast<std::uint32_t>(memory.read32_checked(call.block + blk::kDataSize) + 16);
        for (std::uint32_t file : {blk::kIcon0, blk::kIcon1, blk::kPic1, blk::kSnd0}) {
            total += memory.read32_checked(call.block + file + 8);
        }
        // Rounded up to whole clusters with 8 KiB to spare.
        const auto clusters = static_cast<std::uint32_t>((total + 0x9FFF) / kClusterBytes);
        memory.write32_checked(record, clusters);
        memory.write32_checked(record + 4, clusters * 32);
        write_size_text(memory, record + 8, clusters * 32);
        memory.write32_checked(record + 16, clusters * 32);
        write_size_text(memory, record + 20, clusters * 32);
    }
    return result;
}

}  // namespace kelvra2::utility
