#pragma once
// Reading a save slot back into memory (verifying and decrypting its data
// file) and writing one (encrypting and hashing the data file when the game
// passed a game key). A save replaces its slot as a whole: the new slot is
// staged in a folder of its own and swapped in, so an interrupted save leaves
// either the old save or the new one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/savedata/aes128.hpp"
#include "services/savedata/memory_stick.hpp"
#include "services/savedata/param_sfo.hpp"

namespace kelvra2::utility {

struct SaveContents {
    std::vector<std::uint8_t> data;  // unencrypted
    std::string title;
    std::string savedata_title;
    std::string detail;
    std::uint32_t parental_level = 0;
    // Written as ICON0.PNG, ICON1.PMF, PIC1.PNG and SND0.AT3 when not empty.
    std::vector<std::uint8_t> icon0, icon1, pic1, snd0;
};

inline constexpr std::int32_t kSaveLoaded = 0;
inline constexpr std::int32_t kNoSaveData = 1;
inline constexpr std::int32_t kBrokenSave = 2;

struct LoadedSave {
    std::int32_t status = kNoSaveData;
    SaveContents contents;   // data, texts and parental level when loaded
    bool decrypted = false;  // data was encrypted and ends in zero padding up to a whole block
    std::string error;       // why a broken save is broken
};

inline constexpr std::size_t kFileListSize = 3168;
inline constexpr std::size_t kFileListRecordSize = 32;
inline constexpr std::size_t kFileListNameSize = 13;
inline constexpr std::size_t kFileListHashOffset = 13;
// Far above anything the format writes; files beyond these sizes are refused
// before anything is allocated for them.
inline constexpr std::uint64_t kMaxParamSfoSize = 0x10000;
// The largest guest RAM plus the encryption header.
inline constexpr std::uint64_t kMaxSaveDataFileSize = 0x4000000 + 16;

// Called with a file's name after it is staged; tests throw from it to
// simulate a crash between files.
using StagedFileObserver = std::function<void(std::string_view file_name)>;

// Throws for an invalid or escaping request before reading anything.
LoadedSave read_save_slot(const std::filesystem::path& root, const SaveRequest& request);
// True on success; false with the error text set. Throws for an invalid or
// escaping request before writing anything.
bool write_save_slot(const std::filesystem::path& root, const SaveRequest& request, const SaveContents& contents,
                     std::string& error, const StagedFileObserver& staged = {});

// The hash that SAVEDATA_FILE_LIST records for the file name.
std::optional<Block> find_file_hash(const ParamSfo& sfo, std::string_view file_name);
Block make_random_seed();

}  // namespace kelvra2::utility
