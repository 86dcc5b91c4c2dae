#pragma once
// The memory stick on the host: a per-user root whose "PSP/SAVEDATA" folder
// holds one folder per save slot, named by the game's name followed by the
// save's name. The root and its PSP/SAVEDATA folder are reached as the player
// laid them out, links included (saves moved to another drive); everything
// below PSP/SAVEDATA through folder handles, one component at a time, never
// following a symbolic link.
//
// Several copies of the program may share one memory stick: every operation
// holds PSP/SAVEDATA's advisory lock while it works there, so none meets
// another's save in progress.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/directory.hpp"
#include "services/savedata/aes128.hpp"

namespace kelvra2::utility {

struct SaveRequest {
    std::string game_name;          // at most 13 bytes, never empty
    std::string save_name;          // may be empty
    std::string file_name;          // may be empty for folder-only operations
    std::optional<Block> game_key;  // present only for a non-zero key
    std::uint8_t mode = 5;          // encryption mode (3 or 5) with a game key
};

struct SaveFolder {
    std::string suffix;  // the folder's name after the game name
    std::int64_t modified_seconds = 0;
};

// KELVRA2_MEMSTICK, else the per-user data folder; throws when none is known.
std::filesystem::path memstick_root();
std::filesystem::path savedata_root(const std::filesystem::path& root);

// Letters, digits, "_", "-" and "."; never "." or "..". Empty only where
// allowed.
bool valid_name_component(std::string_view name, bool may_be_empty);
// Throws "Invalid PSP save path component" for the first invalid name.
void check_save_request(const SaveRequest& request);
std::string slot_folder_name(const SaveRequest& request);
// "PSP/SAVEDATA/" + game name + save name, for messages.
std::string save_folder_label(const SaveRequest& request);

// root/PSP/SAVEDATA as a handle holding its lock, or nothing when it does not
// exist. Throws when the lock cannot be taken (savedata_lock_failure).
std::optional<platform::Directory> open_savedata_folder(const std::filesystem::path& root);
// The same, creating the root and the folders that are missing, without the
// lock (lock_savedata_folder takes it); a host failure is returned.
std::error_code create_savedata_folder(const std::filesystem::path& root, platform::Directory& savedata);
// Takes the lock, waiting a while for another process to let go. A file
// system without locks counts as locked.
std::error_code lock_savedata_folder(const platform::Directory& savedata);
// The text for a failure of the lock.
std::string savedata_lock_failure(std::error_code error);

// An open slot and the locked SAVEDATA folder it lies in: the lock lasts as
// long as `savedata` is open.
struct SaveSlot {
    platform::Directory savedata;
    platform::Directory folder;
};
// Checks the request's names and that neither the slot folder nor its data
// file is a link ("PSP save folder escapes the memory stick", "PSP save file
// escapes its slot"); then opens the slot, or gives nothing when it or a
// folder above it is missing or not a folder.
std::optional<SaveSlot> open_save_slot(const std::filesystem::path& root, const SaveRequest& request);
// The same checks as open_save_slot, on an open SAVEDATA folder.
void check_slot_links(const platform::Directory& savedata, const SaveRequest& request);

// The slot folder's host path after the same checks (for messages and tools;
// the save functions themselves work through handles).
std::filesystem::path resolve_save_path(const std::filesystem::path& root, const SaveRequest& request);

bool save_slot_exists(const std::filesystem::path& root, const SaveRequest& request);
// Sum of the regular files directly in the slot; links and subfolders count
// nothing.
std::uint64_t save_slot_size(const std::filesystem::path& root, const SaveRequest& request);
// Removes the slot and everything below it, never following a link; false
// when nothing was there or anything failed.
bool delete_save_slot(const std::filesystem::path& root, const SaveRequest& request);

// Slots of the game whose suffix (at most 19 bytes) matches the pattern,
// sorted by suffix, then time.
std::vector<SaveFolder> find_save_folders(const std::filesystem::path& root, std::string_view game_name,
                                          std::string_view pattern);
// "*" matches any run of bytes, "?" one byte; bytewise, case-sensitive, in
// time proportional to the pattern times the text at worst.
bool match_save_pattern(std::string_view pattern, std::string_view text);

// Work folders beside the slots in SAVEDATA: a save is staged in a new
// folder and then swapped into the slot's place, and a slot leaves under
// another name before it is removed, so a crash at any point leaves the old
// save or the new one. '#' cannot occur in a valid name, so work folders
// never look like slots.
std::string staging_folder_prefix(std::string_view slot);
// Replaces the slot with the staged folder in one step and removes the old
// slot. On failure the slot is untouched.
std::error_code install_staged_slot(const platform::Directory& savedata, std::string_view slot,
                                    std::string_view staged);
// Cleans up after an interrupted save or delete of the slot: an old slot set
// aside while the slot's name is empty is put back; other work folders go.
// Call it holding the lock, so that every work folder it finds is a leftover
// of a process that stopped, never one in use.
void remove_stale_work_folders(const platform::Directory& savedata, std::string_view slot);

}  // namespace kelvra2::utility
