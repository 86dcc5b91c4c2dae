/*
 * Loads a save slot into memory, and writes one by building it complete in a staging folder that
 * is then swapped into place. Loading reads PARAM.SFO and the data file, then checks the hash and
 * decrypts when the first SAVEDATA_PARAMS byte is non-zero. Writing carries the old file list and
 * unreplaced files forward, so hashes recorded by earlier saves still serve later loads. Both
 * directions work under the SAVEDATA lock, which lasts as long as the folder handle, so that
 * handle has to stay open until the work is done.
 */
#include "services/savedata/save_files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "services/savedata/savedata_crypto.hpp"

namespace kelvra2::utility {
namespace {

using platform::Directory;
using platform::EntryKind;

constexpr const char* kParamSfoName = "PARAM.SFO";
constexpr std::size_t kFileListRecords = kFileListSize / kFileListRecordSize;

// Ties a file name to the member of SaveContents holding its bytes, so one loop can write all of
// them.
struct PresentationFile {
    const char* name;
    std::vector<std::uint8_t> SaveContents::*bytes;
};
// An empty member is not written, so the old slot's file of that name is kept rather than removed.
constexpr PresentationFile kPresentationFiles[] = {
    {"ICON0.PNG", &SaveContents::icon0},
    {"ICON1.PMF", &SaveContents::icon1},
    {"PIC1.PNG", &SaveContents::pic1},
    {"SND0.AT3", &SaveContents::snd0},
};

// A record's name: its bytes up to the first NUL, at most 13.
std::string_view record_name(std::span<const std::uint8_t> record) {
    // The record must hold at least kFileListNameSize bytes. The view returned points into it and
    // is valid only as long as the list is.
    const auto field = record.first(kFileListNameSize);
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    return {reinterpret_cast<const char*>(field.data()), static_cast<std::size_t>(end - field.begin())};
}

// A failed read and a malformed image give the same empty result. Loading reports it as a broken
// save, while writing goes on with an empty file list.
std::optional<ParamSfo> read_param_sfo(const Directory& folder) {
    std::vector<std::uint8_t> image;
    if (folder.read_file(kParamSfoName, kMaxParamSfoSize, image)) return std::nullopt;
    return ParamSfo::parse(image);
}

// The contents keep their defaults, so a broken save never hands out partly loaded data.
LoadedSave broken(std::string error) {
    LoadedSave loaded;
    loaded.status = kBrokenSave;
    loaded.error = std::move(error);
    return loaded;
}

// Records the file's hash in the list: its own record when it has one, else
// the first free one. The whole name is stored, 13 bytes included, so the
// next lookup of the same name finds the record again.
bool record_file_hash(std::vector<std::uint8_t>& list, std::string_view file_name, const Block& hash) {
    // Two passes, so that a match anywhere wins over a free record ahead of it. With a free record
    // 0 and the name in record 1, a single pass would take record 0 and list the file twice.
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < kFileListRecords && !chosen; ++i) {
        if (record_name(std::span(list).subspan(i * kFileListRecordSize, kFileListRecordSize)) == file_name) chosen = i;
    }
    for (std::size_t i = 0; i < kFileListRecords && !chosen; ++i) {
        if (record_name(std::span(list).subspan(i * kFileListRecordSize, kFileListRecordSize)).empty()) chosen = i;
    }
    if (!chosen) return false;
    const auto record = std::span(list).subspan(*chosen * kFileListRecordSize, kFileListRecordSize);
    // A free record is only known to start with NUL. Bytes left behind it would join the new name:
    // writing "A" over NUL, "X", NUL would read back as "AX".
    std::fill(record.begin(), record.end(), std::uint8_t{0});
    std::copy_n(file_name.begin(), std::min(kFileListNameSize, file_name.size()), record.begin());
    std::copy(hash.begin(), hash.end(), record.begin() + kFileListHashOffset);
    return true;
}

ParamSfo build_param_sfo(const SaveRequest& request, const SaveContents& contents,
                         const std::vector<std::uint8_t>& file_list) {
    ParamSfo sfo;
    sfo.set_string("CATEGORY", "MS", 4);
    sfo.set_u32("PARENTAL_LEVEL", contents.parental_level);
    sfo.set_string("SAVEDATA_DETAIL", contents.detail, 1024);
    sfo.set_string("SAVEDATA_DIRECTORY", slot_folder_name(request), 64);
    sfo.set_bytes("SAVEDATA_FILE_LIST", file_list, kFileListSize);
    // A zero first byte marks the data file as unencrypted for read_save_slot. For an encrypted
    // save, write_save_slot fills these bytes in after serializing.
    sfo.set_bytes("SAVEDATA_PARAMS", std::vector<std::uint8_t>(kSavedataParamsSize, 0), kSavedataParamsSize);
    sfo.set_string("SAVEDATA_TITLE", contents.savedata_title, 128);
    sfo.set_string("TITLE", contents.title, 128);
    return sfo;
}

// Fills a staging folder with the new save and whatever of the old slot it
// does not replace. Returns false with the error set.
class SlotStager {
public:
    // Keeps references only, so the folder handle and the observer must outlive the stager.
    SlotStager(const Directory& staging, const StagedFileObserver& observer) : staging_(staging), observer_(observer) {}

    bool write(std::string_view name, std::span<const std::uint8_t> bytes, std::string& error) {
        if (staging_.replace_file(name, bytes)) {
            error = "cannot write " + std::string(name);
            return false;
        }
        // Noted only after the write succeeded; keep_the_rest() relies on this list to tell new
        // files from old ones.
        written_.emplace_back(name);
        if (observer_) observer_(name);
        return true;
    }

    // Old entries that the new save does not replace stay in the slot.
    bool keep_the_rest(const Directory& old_slot, std::string& error) {
        std::vector<std::string> names;
        if (const auto failure = old_slot.list(names)) {
            error = "cannot list the old save: " + failure.message();
            return false;
        }
        for (const std::string& name : names) {
            // Every new file has to be written before this runs, or its old version would be
            // linked into the staging folder as well.
            if (std::find(written_.begin(), written_.end(), name) != written_.end()) continue;
            if (const auto failure = staging_.link_tree_from(old_slot, name)) {
                error = "cannot keep " + name + ": " + failure.message();
                return false;
            }
        }
        return true;
    }

private:
    const Directory& staging_;
    const StagedFileObserver& observer_;
    std::vector<std::string> written_;
};

}  // namespace

// The first matching record wins, and an incomplete record at the end of the list is ignored. A
// name longer than the record's name field never matches, because names are compared whole.
std::optional<Block> find_file_hash(const ParamSfo& sfo, std::string_view file_name) {
    const auto list = sfo.get_bytes("SAVEDATA_FILE_LIST");
    if (!list || list->size() < kFileListRecordSize) return std::nullopt;
    for (std::size_t at = 0; at + kFileListRecordSize <= list->size(); at += kFileListRecordSize) {
        const auto record = list->subspan(at, kFileListRecordSize);
        if (record_name(record) == file_name) {
            Block hash{};
            std::copy_n(record.begin() + kFileListHashOffset, hash.size(), hash.begin());
            return hash;
        }
    }
    return std::nullopt;
}

Block make_random_seed() {
    std::random_device device;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const std::uint64_t clock =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    // The standard allows random_device to be deterministic; the clock can still make the seed
    // differ from one call to the next.
    std::mt19937_64 generator(static_cast<std::uint64_t>(device()) ^ clock);
    Block seed{};
    for (auto& byte : seed) byte = static_cast<std::uint8_t>(generator());
    return seed;
}

LoadedSave read_save_slot(const std::filesystem::path& root, const SaveRequest& request) {
    // Holds the SAVEDATA lock until the function returns, so PARAM.SFO and the data file come from
    // the same save.
    const std::optional<SaveSlot> slot = open_save_slot(root, request);
    if (!slot || slot->folder.stat_child(kParamSfoName).kind != EntryKind::regular) return {};

    const std::optional<ParamSfo> sfo = read_param_sfo(slot->folder);
    std::vector<std::uint8_t> file;
    const std::error_code file_error = slot->folder.read_file(request.file_name, kMaxSaveDataFileSize, file);
    // A missing data file gives the default result even when PARAM.SFO is unreadable, which is why
    // sfo is examined only afterwards. EFBIG is kept apart because the file does exist and counts
    // as broken.
    if (file_error && file_error.value() != EFBIG) return {};

    if (!sfo) return broken("PARAM.SFO is unreadable");
    if (file_error) return broken(request.file_name + " is larger than any save can be");

    LoadedSave loaded;
    const auto params = sfo->get_bytes("SAVEDATA_PARAMS");
    // No parameters or a zero first byte means the file was stored as it is, and it is returned
    // unchanged even if the request carries a game key.
    if (!params || params->empty() || (*params)[0] == 0) {
        loaded.contents.data = std::move(file);
    } else {
        const std::uint8_t flags = (*params)[0];
        const std::optional<std::uint8_t> mode = params_mode_from_flags(flags);
        if (!mode) return broken("unknown SAVEDATA_PARAMS flags " + std::to_string(flags));
        // Mode 1 is the one mode that works without a game key.
        if (*mode != 1 && !request.game_key) {
            return broken("the save is encrypted with a game key but the game passed none");
        }
        // The hash covers the stored, still encrypted bytes, so it is compared before decrypting.
        // A file without a record in the list is loaded unchecked.
        if (const auto expected = find_file_hash(*sfo, request.file_name)) {
            if (savedata_file_hash(file, *mode, request.game_key) != *expected) {
                return broken(request.file_name + " does not match its hash in PARAM.SFO");
            }
        }
        auto plaintext = decrypt_save_file(file, *mode, request.game_key);
        if (!plaintext) return broken(request.file_name + " is too short to be encrypted");
        loaded.contents.data = std::move(*plaintext);
        loaded.decrypted = true;
    }
    // Missing descriptive entries do not fail the load; they become empty texts and level 0.
    loaded.contents.title = sfo->get_string("TITLE").value_or("");
    loaded.contents.savedata_title = sfo->get_string("SAVEDATA_TITLE").value_or("");
    loaded.contents.detail = sfo->get_string("SAVEDATA_DETAIL").value_or("");
    loaded.contents.parental_level = sfo->get_u32("PARENTAL_LEVEL").value_or(0);
    loaded.status = kSaveLoaded;
    return loaded;
}

// Host failures return false with the error set, but an invalid name or a slot that is a link
// throws from the two checks. Until the final install the existing slot is only read, so a failure
// before that leaves it as it was.
bool write_save_slot(const std::filesystem::path& root, const SaveRequest& request, const SaveContents& contents,
                     std::string& error, const StagedFileObserver& staged) {
    check_save_request(request);
    const std::string slot = slot_folder_name(request);
    const std::string cannot_create = "cannot create " + save_folder_label(request) + ": ";
    Directory savedata;
    // The folder has to exist before it can be locked, so creation runs without the lock and
    // everything after the next step runs with it.
    if (const auto failure = create_savedata_folder(root, savedata)) {
        error = cannot_create + failure.message();
        return false;
    }
    if (const auto failure = lock_savedata_folder(savedata)) {
        error = savedata_lock_failure(failure);
        return false;
    }
    check_slot_links(savedata, request);
    // Must come before the slot is looked up: it may put back an old slot that an interrupted save
    // set aside, and that slot's files and hashes then have to be carried over.
    remove_stale_work_folders(savedata, slot);

    std::optional<Directory> old_slot;
    switch (savedata.stat_child(slot).kind) {
        case EntryKind::missing: break;
        case EntryKind::directory:
            old_slot.emplace();
            if (const auto failure = savedata.open_child(slot, *old_slot)) {
                error = cannot_create + failure.message();
                return false;
            }
            break;
        default: error = cannot_create + std::make_error_code(std::errc::not_a_directory).message(); return false;
    }

    // Starts from the old list so that files kept from the old slot keep their hashes. A shorter
    // old list leaves zeros behind it, which read as free records.
    std::vector<std::uint8_t> file_list(kFileListSize, 0);
    if (old_slot) {
        if (const auto old_sfo = read_param_sfo(*old_slot)) {
            if (const auto old_list = old_sfo->get_bytes("SAVEDATA_FILE_LIST")) {
                std::copy_n(old_list->begin(), std::min(kFileListSize, old_list->size()), file_list.begin());
            }
        }
    }

    std::vector<std::uint8_t> stored;
    if (request.game_key) {
        stored = encrypt_save_file(contents.data, request.mode, request.game_key, make_random_seed());
        // Hashes the encrypted bytes, matching the check in read_save_slot.
        const Block hash = savedata_file_hash(stored, request.mode, request.game_key);
        if (!record_file_hash(file_list, request.file_name, hash)) {
            error = "SAVEDATA_FILE_LIST is full";
            // Nothing has been created for this save yet, so returning here leaves nothing to
            // clean up.
            return false;
        }
    } else {
        stored = contents.data;
    }
    const ParamSfo sfo = build_param_sfo(request, contents, file_list);
    std::vector<std::uint8_t> image = sfo.serialize();
    // The offset is present because build_param_sfo sets this key. The parameters go straight into
    // the image, so later changes to sfo would not reach it.
    if (request.game_key) build_savedata_params(image, *sfo.data_offset("SAVEDATA_PARAMS"), request.mode);

    Directory staging;
    std::string staging_name;
    if (const auto failure = savedata.create_unique_child(staging_folder_prefix(slot), staging_name, staging)) {
        error = cannot_create + failure.message();
        return false;
    }
    SlotStager stager(staging, staged);
    // Once the staging folder exists, failures go through this flag instead of returning, so that
    // the folder is removed at the end.
    bool ok = true;
    for (const PresentationFile& file : kPresentationFiles) {
        const auto& bytes = contents.*file.bytes;
        // Testing ok first skips the remaining writes after a failure, which keeps the first error
        // message.
        if (ok && !bytes.empty()) ok = stager.write(file.name, bytes, error);
    }
    ok = ok && stager.write(request.file_name, stored, error) && stager.write(kParamSfoName, image, error);
    if (ok && old_slot) ok = stager.keep_the_rest(*old_slot, error);
    // The old slot is removed below; a handle still open on it would only
    // delay its end to the close.
    old_slot.reset();
    if (ok) {
        // Syncs before the swap; otherwise a crash could leave the slot's name on a folder whose
        // contents never reached the disk.
        if (const auto failure = staging.sync()) {
            error = "cannot write " + save_folder_label(request) + ": " + failure.message();
            ok = false;
        }
    }
    if (ok) {
        if (const auto failure = install_staged_slot(savedata, slot, staging_name)) {
            error = "cannot replace " + save_folder_label(request) + ": " + failure.message();
            ok = false;
        }
    }
    // The result of the removal is ignored so that error still names the original failure.
    // Anything left behind is picked up by remove_stale_work_folders on the next save of this
    // slot.
    if (!ok) {
        std::uint64_t removed = 0;
        savedata.remove_tree(staging_name, removed);
    }
    return ok;
}

}  // namespace kelvra2::utility
