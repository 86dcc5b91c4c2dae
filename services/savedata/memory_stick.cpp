#include "services/savedata/memory_stick.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "runtime/error.hpp"

namespace kelvra2::utility {
namespace {

using platform::Directory;
using platform::EntryKind;

constexpr std::size_t kMaxListedSuffix = 19;
// Saves take milliseconds; a holder that keeps the lock this long has hung.
constexpr std::chrono::seconds kSavedataLockWait{20};

[[noreturn]] void throw_folder_escape() { throw quennivar::Error("PSP save folder escapes the memory stick"); }

bool name_byte_allowed(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

const char* nonempty_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Opens the child folder `name`. A link there throws; a missing child is
// ENOENT; anything but a folder is ENOTDIR.
std::error_code open_folder_component(const Directory& parent, std::string_view name, Directory& child) {
    const EntryKind kind = parent.stat_child(name).kind;
    if (kind == EntryKind::symlink) throw_folder_escape();
    std::error_code error = std::make_error_code(std::errc::not_a_directory);
    if (kind == EntryKind::directory) {
        error = parent.open_child(name, child);
    } else if (kind == EntryKind::missing) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (error.value() == ELOOP) throw_folder_escape();  // swapped for a link since the check
    return error;
}

// Opens root/PSP/SAVEDATA in one step, following links on the way: where the
// saves live is the player's choice (another drive, a synced folder). Below
// it nothing is followed.
std::error_code open_savedata(const std::filesystem::path& root, bool create, Directory& savedata) {
    const std::string path = savedata_root(root).string();
    return create ? Directory::open_or_create(path, savedata) : Directory::open(path, savedata);
}

// Every process of this program holds the SAVEDATA folder's lock while it
// works in it, so no save, load or clean-up ever meets another's work in
// progress: a work folder found under the lock belongs to a process that
// stopped before it could clean up.
std::error_code lock_savedata(const Directory& savedata) {
    const std::error_code error = savedata.lock_exclusive(kSavedataLockWait);
    // A file system without locks: as safe as one process alone.
    if (error.value() == ENOLCK || error.value() == ENOTSUP || error.value() == EINVAL) return {};
    return error;
}

// Work folder names (see install_staged_slot): a slot being deleted, and an
// old slot set aside while a new one is moved in.
std::string discarded_prefix(std::string_view slot) { return "#old#" + std::string(slot) + "#"; }
std::string previous_prefix(std::string_view slot) { return "#prev#" + std::string(slot) + "#"; }

// Where a save could not swap folders in one step and stopped between its
// two renames, the old slot waits under a "#prev#" name: put it back.
void restore_set_aside_slot(const Directory& savedata, std::string_view slot) {
    if (savedata.stat_child(slot).kind != EntryKind::missing) return;
    std::vector<std::string> names;
    if (savedata.list(names)) return;
    const std::string previous = previous_prefix(slot);
    for (const std::string& name : names) {
        if (name.starts_with(previous) && savedata.stat_child(name).kind == EntryKind::directory &&
            !savedata.rename_child(name, slot)) {
            savedata.sync();
            return;
        }
    }
}

}  // namespace

std::filesystem::path memstick_root() {
    if (const char* configured = nonempty_env("KELVRA2_MEMSTICK")) return configured;
    const std::filesystem::path application = "Kelvra2Quennivar";
    if (const char* local = nonempty_env("LOCALAPPDATA"))
        return std::filesystem::path(local) / application / "memstick";
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && std::filesystem::path(data).is_absolute()) {
        return std::filesystem::path(data) / application / "memstick";
    }
    if (const char* home = std::getenv("HOME")) {
        return std::filesystem::path(home) / ".local/share/Kelvra2Quennivar/memstick";
    }
    throw quennivar::Error("Cannot determine a per-user data directory; set KELVRA2_MEMSTICK");
}

std::filesystem::path savedata_root(const std::filesystem::path& root) { return root / "PSP" / "SAVEDATA"; }

bool valid_name_component(std::string_view name, bool may_be_empty) {
    if (name.empty()) return may_be_empty;
    if (name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), name_byte_allowed);
}

void check_save_request(const SaveRequest& request) {
    if (!valid_name_component(request.game_name, false) || !valid_name_component(request.save_name, true) ||
        !valid_name_component(request.file_name, true)) {
        throw quennivar::Error("Invalid PSP save path component");
    }
}

std::string slot_folder_name(const SaveRequest& request) { return request.game_name + request.save_name; }

std::string save_folder_label(const SaveRequest& request) { return "PSP/SAVEDATA/" + slot_folder_name(request); }

std::string savedata_lock_failure(std::error_code error) {
    if (error.value() == EWOULDBLOCK) return "PSP/SAVEDATA is locked by another process";
    return "cannot lock PSP/SAVEDATA: " + error.message();
}

std::optional<Directory> open_savedata_folder(const std::filesystem::path& root) {
    Directory savedata;
    if (open_savedata(root, false, savedata)) return std::nullopt;
    if (const std::error_code error = lock_savedata(savedata)) throw quennivar::Error(savedata_lock_failure(error));
    return savedata;
}

std::error_code create_savedata_folder(const std::filesystem::path& root, Directory& savedata) {
    return open_savedata(root, true, savedata);
}

std::error_code lock_savedata_folder(const Directory& savedata) { return lock_savedata(savedata); }

void check_slot_links(const Directory& savedata, const SaveRequest& request) {
    check_save_request(request);
    const std::string slot = slot_folder_name(request);
    const EntryKind kind = savedata.stat_child(slot).kind;
    if (kind == EntryKind::symlink) throw_folder_escape();
    if (kind != EntryKind::directory || request.file_name.empty()) return;
    Directory folder;
    if (const auto error = savedata.open_child(slot, folder)) {
        if (error.value() == ELOOP) throw_folder_escape();
        return;
    }
    if (folder.stat_child(request.file_name).kind == EntryKind::symlink) {
        throw quennivar::Error("PSP save file escapes its slot");
    }
}

std::optional<SaveSlot> open_save_slot(const std::filesystem::path& root, const SaveRequest& request) {
    check_save_request(request);
    auto savedata = open_savedata_folder(root);
    if (!savedata) return std::nullopt;
    check_slot_links(*savedata, request);
    restore_set_aside_slot(*savedata, slot_folder_name(request));
    SaveSlot slot{std::move(*savedata), {}};
    if (open_folder_component(slot.savedata, slot_folder_name(request), slot.folder)) return std::nullopt;
    return slot;
}

std::filesystem::path resolve_save_path(const std::filesystem::path& root, const SaveRequest& request) {
    check_save_request(request);
    if (auto savedata = open_savedata_folder(root)) check_slot_links(*savedata, request);
    return savedata_root(root) / slot_folder_name(request);
}

bool save_slot_exists(const std::filesystem::path& root, const SaveRequest& request) {
    const auto slot = open_save_slot(root, request);
    return slot && slot->folder.stat_child("PARAM.SFO").kind == EntryKind::regular;
}

std::uint64_t save_slot_size(const std::filesystem::path& root, const SaveRequest& request) {
    const auto slot = open_save_slot(root, request);
    if (!slot) return 0;
    std::vector<std::string> names;
    if (const auto error = slot->folder.list(names)) {
        throw quennivar::Error("Cannot list " + save_folder_label(request) + ": " + error.message());
    }
    std::uint64_t total = 0;
    for (const std::string& name : names) {
        const platform::EntryInfo info = slot->folder.stat_child(name);
        if (info.kind == EntryKind::regular) total += info.size;
    }
    return total;
}

bool delete_save_slot(const std::filesystem::path& root, const SaveRequest& request) {
    check_save_request(request);
    const auto savedata = open_savedata_folder(root);
    if (!savedata) return false;
    check_slot_links(*savedata, request);
    const std::string slot = slot_folder_name(request);
    remove_stale_work_folders(*savedata, slot);
    if (savedata->stat_child(slot).kind != EntryKind::directory) return false;

    // The slot leaves under another name in one step, so an interrupted
    // delete never leaves a half-removed save behind the slot's name.
    std::string discarded;
    if (savedata->move_aside(slot, discarded_prefix(slot), discarded)) return false;
    savedata->sync();
    std::uint64_t removed = 0;
    const std::error_code error = savedata->remove_tree(discarded, removed);
    savedata->sync();
    return !error && removed > 0;
}

std::vector<SaveFolder> find_save_folders(const std::filesystem::path& root, std::string_view game_name,
                                          std::string_view pattern) {
    std::vector<SaveFolder> folders;
    const auto savedata = open_savedata_folder(root);
    if (!savedata) return folders;
    std::vector<std::string> names;
    if (const auto error = savedata->list(names)) {
        throw quennivar::Error("Cannot list PSP/SAVEDATA: " + error.message());
    }
    for (const std::string& name : names) {
        // Work folders of saves in progress are never slots.
        if (!name.starts_with(game_name) || name.starts_with('#')) continue;
        const std::string_view suffix = std::string_view(name).substr(game_name.size());
        if (suffix.size() > kMaxListedSuffix || !match_save_pattern(pattern, suffix)) continue;
        const platform::EntryInfo info = savedata->stat_child(name);
        if (info.kind != EntryKind::directory) continue;
        folders.push_back({std::string(suffix), info.modified_seconds});
    }
    std::sort(folders.begin(), folders.end(), [](const SaveFolder& a, const SaveFolder& b) {
        if (a.suffix != b.suffix) return a.suffix < b.suffix;
        return a.modified_seconds < b.modified_seconds;
    });
    return folders;
}

bool match_save_pattern(std::string_view pattern, std::string_view text) {
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;  // position of the last star seen
    std::size_t resume = 0;                     // text position that star now covers up to
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Let the last star take one more byte and retry from there.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string staging_folder_prefix(std::string_view slot) { return "#new#" + std::string(slot) + "#"; }

std::error_code install_staged_slot(const Directory& savedata, std::string_view slot, std::string_view staged) {
    std::error_code error = savedata.exchange_children(staged, slot);
    if (error.value() == ENOTSUP) {
        // No atomic swap here: set the old slot aside under a name that
        // remove_stale_work_folders puts back if we stop before the rename.
        std::string previous;
        if (savedata.stat_child(slot).kind != EntryKind::missing) {
            if ((error = savedata.move_aside(slot, previous_prefix(slot), previous))) return error;
        }
        if ((error = savedata.rename_child(staged, slot))) {
            if (!previous.empty()) savedata.rename_child(previous, slot);
            return error;
        }
        savedata.sync();
        std::uint64_t removed = 0;
        if (!previous.empty()) savedata.remove_tree(previous, removed);
        return {};
    }
    if (error) return error;
    savedata.sync();
    // After the swap the staged name holds the old slot, if there was one.
    std::uint64_t removed = 0;
    if (savedata.stat_child(staged).kind != EntryKind::missing) savedata.remove_tree(staged, removed);
    savedata.sync();
    return {};
}

void remove_stale_work_folders(const Directory& savedata, std::string_view slot) {
    restore_set_aside_slot(savedata, slot);
    std::vector<std::string> names;
    if (savedata.list(names)) return;
    const std::string staging = staging_folder_prefix(slot);
    const std::string discarded = discarded_prefix(slot);
    const std::string previous = previous_prefix(slot);
    for (const std::string& name : names) {
        if (name.starts_with(staging) || name.starts_with(discarded) || name.starts_with(previous)) {
            std::uint64_t removed = 0;
            savedata.remove_tree(name, removed);
        }
    }
}

}  // namespace kelvra2::utility
