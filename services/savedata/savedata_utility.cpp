#include "services/savedata/savedata_utility.hpp"

#include <algorithm>
#include <array>
#include <iostream>

#include "runtime/error.hpp"
#include "runtime/hle_call.hpp"
#include "runtime/hle_table.hpp"
#include "services/savedata/save_files.hpp"

namespace kelvra2::utility {
namespace {

namespace blk = savedata_block;
using quennivar::GuestMemory;

constexpr std::uint32_t kLastModeledMode = 11;
constexpr std::uint32_t kMaxListedNames = 64;

constexpr std::array<const char*, 23> kModeNames = {
    "AUTOLOAD",   "AUTOSAVE",       "LOAD",     "SAVE",           "LISTLOAD",     "LISTSAVE",
    "LISTDELETE", "DELETE",         "SIZES",    "AUTODELETE",     "SINGLEDELETE", "LIST",
    "FILES",      "MAKEDATASECURE", "MAKEDATA", "READDATASECURE", "READDATA",     "WRITEDATASECURE",
    "WRITEDATA",  "ERASESECURE",    "ERASE",    "DELETEDATA",     "GETSIZE",
};

const char* mode_name(std::uint32_t mode) { return mode < kModeNames.size() ? kModeNames[mode] : "UNKNOWN"; }

void log_line(const std::string& text) { std::cerr << "[savedata] " << text << '\n'; }

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A zero-padded guest field: at most size - 1 bytes of text, then zeros.
void write_text_field(GuestMemory& memory, std::uint32_t address, const std::string& text, std::uint32_t size) {
    const std::size_t kept = std::min<std::size_t>(text.size(), size - 1);
    for (std::uint32_t i = 0; i < size; ++i) {
        memory.write8_checked(address + i, i < kept ? static_cast<std::uint8_t>(text[i]) : 0);
    }
}

// A file record of the block: the bytes it points at, if any.
std::vector<std::uint8_t> read_file_record(const GuestMemory& memory, std::uint32_t record) {
    const std::uint32_t address = memory.read32_checked(record);
    const std::uint32_t length = std::min(memory.read32_checked(record + 4), memory.read32_checked(record + 8));
    if (address == 0 || length == 0) return {};
    return memory.read_bytes(address, length);
}

void write_name_back(GuestMemory& memory, std::uint32_t block, const std::string& name) {
    write_text_field(memory, block + blk::kSaveName, name, blk::kSaveNameSize);
}

}  // namespace

std::string read_guest_text(const GuestMemory& memory, std::uint32_t address, std::uint32_t max_bytes) {
    std::string text;
    for (std::uint32_t i = 0; i < max_bytes; ++i) {
        const std::uint8_t byte = memory.read8_checked(address + i);
        if (byte == 0) break;
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

std::string read_save_name(const GuestMemory& memory, std::uint32_t address) {
    std::string name = read_guest_text(memory, address, blk::kSaveNameSize);
    return name == "<>" ? std::string() : name;
}

bool is_zero_game_key(const Block& key) {
    return std::all_of(key.begin(), key.end(), [](std::uint8_t byte) { return byte == 0; });
}

SavedataUtility::SavedataUtility(std::filesystem::path root, SdkVersionGetter sdk_version)
    : root_(std::move(root)), sdk_version_(std::move(sdk_version)) {
    if (!sdk_version_) throw quennivar::Error("The savedata utility needs an SDK version getter");
}

SaveRequest SavedataUtility::make_request(const SavedataCall& call, const std::string& save_name) const {
    SaveRequest request;
    request.game_name = read_guest_text(call.memory, call.block + blk::kGameName, blk::kGameNameSize);
    request.save_name = save_name;
    request.file_name = read_guest_text(call.memory, call.block + blk::kFileName, blk::kFileNameSize);
    request.mode = (sdk_version_() & 0xFF000000) >= 0x04000000 ? 5 : 3;
    if (call.memory.read32_checked(call.block + blk::kSize) > blk::kBaseSize) {
        Block key{};
        for (std::uint32_t i = 0; i < key.size(); ++i)
            key[i] = call.memory.read8_checked(call.block + blk::kGameKey + i);
        if (!is_zero_game_key(key)) request.game_key = key;
    }
    return request;
}

std::optional<std::string> SavedataUtility::select_slot(std::uint32_t mode,
                                                        const std::vector<std::string>& candidates) {
    if (!selector_) throw quennivar::Error("Interactive PSP savedata selector is not attached");
    std::optional<std::string> answer = selector_(mode, candidates);
    if (answer && std::find(candidates.begin(), candidates.end(), *answer) == candidates.end()) {
        throw quennivar::Error("Savedata selector returned an unknown slot");
    }
    return answer;
}

std::optional<std::string> SavedataUtility::choose(SavedataCall& call, bool existing_only) {
    std::vector<std::string> candidates;
    const std::uint32_t list = call.memory.read32_checked(call.block + blk::kSaveNameList);
    if (list != 0) {
        for (std::uint32_t i = 0; i < kMaxListedNames; ++i) {
            const std::uint32_t entry = list + i * blk::kSaveNameSize;
            if (call.memory.read8_checked(entry) == 0) break;
            std::string name = read_save_name(call.memory, entry);
            // A name that cannot be a slot is not offered; it must not end
            // the run either.
            if (!valid_name_component(name, true)) continue;
            if (existing_only && !save_slot_exists(root_, make_request(call, name))) continue;
            candidates.push_back(std::move(name));
        }
    }
    if (candidates.empty() && !existing_only) {
        candidates.push_back(read_save_name(call.memory, call.block + blk::kSaveName));
    }
    if (candidates.empty()) return std::nullopt;
    std::optional<std::string> answer = select_slot(call.memory.read32_checked(call.block + blk::kMode), candidates);
    call.cancelled = !answer;
    return answer;
}

std::uint32_t SavedataUtility::load(SavedataCall& call, const std::string& name) {
    const SaveRequest request = make_request(call, name);
    const std::uint32_t address = call.memory.read32_checked(call.block + blk::kDataAddress);
    const std::uint32_t capacity = call.memory.read32_checked(call.block + blk::kDataCapacity);
    if (request.game_name.empty() || request.file_name.empty() || address == 0) return kLoadBadParams;

    const std::string label = save_folder_label(request);
    const LoadedSave loaded = read_save_slot(root_, request);
    if (loaded.status == kNoSaveData) {
        log_line("no save data in " + label);
        return kLoadNoData;
    }
    if (loaded.status == kBrokenSave) {
        log_line("broken save in " + label + ": " + loaded.error);
        return kLoadBroken;
    }

    const std::vector<std::uint8_t>& data = loaded.contents.data;
    const std::size_t length = std::min<std::size_t>(capacity, data.size());
    // Only the zero padding that encryption adds may be left out; cutting
    // real data would hand the game a save it never wrote.
    const bool only_padding_cut = loaded.decrypted && data.size() - length < 16 &&
                                  std::all_of(data.begin() + static_cast<std::ptrdiff_t>(length), data.end(),
                                              [](std::uint8_t byte) { return byte == 0; });
    if (length < data.size() && !only_padding_cut) {
        log_line("load buffer of " + std::to_string(capacity) + " bytes is too small for the " +
                 std::to_string(data.size()) + " bytes of " + label);
        return kLoadBadParams;
    }
    if (!call.memory.valid_range(address, length)) return kLoadBadParams;
    call.memory.copy_in(address, std::span(data).first(length));
    call.memory.write32_checked(call.block + blk::kDataSize, static_cast<std::uint32_t>(length));
    write_text_field(call.memory, call.block + blk::kTitle, loaded.contents.title, 128);
    write_text_field(call.memory, call.block + blk::kSavedataTitle, loaded.contents.savedata_title, 128);
    write_text_field(call.memory, call.block + blk::kDetail, loaded.contents.detail, 1024);
    log_line("loaded " + std::to_string(length) + " bytes from " + label + (request.game_key ? " (decrypted)" : ""));
    return kSavedataDone;
}

std::uint32_t SavedataUtility::save(SavedataCall& call, const std::string& name) {
    const SaveRequest request = make_request(call, name);
    const std::uint32_t address = call.memory.read32_checked(call.block + blk::kDataAddress);
    const std::uint32_t size = call.memory.read32_checked(call.block + blk::kDataSize);
    if (request.game_name.empty() || request.file_name.empty() || address == 0 ||
        !call.memory.valid_range(address, size)) {
        return kSaveBadParams;
    }

    SaveContents contents;
    contents.data = call.memory.read_bytes(address, size);
    contents.title = read_guest_text(call.memory, call.block + blk::kTitle, 128);
    contents.savedata_title = read_guest_text(call.memory, call.block + blk::kSavedataTitle, 128);
    contents.detail = read_guest_text(call.memory, call.block + blk::kDetail, 1024);
    contents.parental_level = call.memory.read8_checked(call.block + blk::kParentalLevel);
    contents.icon0 = read_file_record(call.memory, call.block + blk::kIcon0);
    contents.icon1 = read_file_record(call.memory, call.block + blk::kIcon1);
    contents.pic1 = read_file_record(call.memory, call.block + blk::kPic1);
    contents.snd0 = read_file_record(call.memory, call.block + blk::kSnd0);

    std::string error;
    if (!write_save_slot(root_, request, contents, error)) {
        log_line("save failed: " + error);
        return kSaveFailed;
    }
    log_line("saved " + std::to_string(size) + " bytes to " + save_folder_label(request) +
             (request.game_key ? " (encrypted, mode " + std::to_string(request.mode) + ")" : ""));
    return kSavedataDone;
}

std::uint32_t SavedataUtility::remove(SavedataCall& call, const std::string& name) {
    const SaveRequest request = make_request(call, name);
    if (!delete_save_slot(root_, request)) return kDeleteFailed;
    log_line("deleted " + save_folder_label(request));
    return kSavedataDone;
}

std::uint32_t SavedataUtility::run_mode(GuestMemory& memory, std::uint32_t block) {
    SavedataCall call{memory, block, *this};
    const std::uint32_t mode = memory.read32_checked(block + blk::kMode);
    const std::string save_name = read_save_name(memory, block + blk::kSaveName);
    log_line(std::string(mode_name(mode)) + " (" + std::to_string(mode) +
             ") game=" + quoted(read_guest_text(memory, block + blk::kGameName, blk::kGameNameSize)) +
             " save=" + quoted(save_name) +
             " file=" + quoted(read_guest_text(memory, block + blk::kFileName, blk::kFileNameSize)));
    if (memory.read32_checked(block + blk::kSize) > blk::kBaseSize) {
        if (const std::uint32_t secure = memory.read32_checked(block + blk::kSecureVersion); secure != 0) {
            log_line("secureVersion " + std::to_string(secure) + " is not modeled; using the SDK's automatic mode");
        }
    }
    if (mode > kLastModeledMode) {
        log_line("mode " + std::to_string(mode) + " (" + mode_name(mode) + ") is not implemented");
        throw quennivar::Error("Unsupported PSP savedata mode " + std::to_string(mode));
    }

    switch (mode) {
        case 0: return load(call, save_name);
        case 1: return save(call, save_name);
        case 2:
            if (save_slot_exists(root_, make_request(call, save_name)) && !select_slot(mode, {save_name}))
                return kSavedataCancelled;
            return load(call, save_name);
        case 3:
            if (!select_slot(mode, {save_name})) return kSavedataCancelled;
            return save(call, save_name);
        case 4:
        case 6: {
            const auto name = choose(call, true);
            if (!name) return call.cancelled ? kSavedataCancelled : (mode == 4 ? kLoadNoData : kDeleteFailed);
            write_name_back(memory, block, *name);
            return mode == 4 ? load(call, *name) : remove(call, *name);
        }
        case 5: {
            const auto name = choose(call, false);
            if (!name) return kSavedataCancelled;
            write_name_back(memory, block, *name);
            return save(call, *name);
        }
        case 7: throw quennivar::Error("Savedata LISTALLDELETE is not modeled");
        case 8: return query_sizes(call);
        case 9:
        case 10: return remove(call, save_name);
        default: return list_slots(call);
    }
}

void SavedataUtility::advance_status() {
    switch (status_) {
        case kStatusStarted: status_ = kStatusRunning; break;
        case kStatusRunning: status_ = kStatusFinished; break;
        case kStatusShutDown: status_ = kStatusIdle; break;
        default: break;  // idle and finished stay
    }
}

void SavedataUtility::start(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx) {
    const std::uint32_t block = quennivar::arg(ctx, 0);
    if (!runtime.memory.valid_range(block, blk::kBaseSize)) {
        quennivar::set_result(ctx, kLoadBadParams);
        return;
    }
    if (status_ != kStatusIdle) {
        quennivar::set_result(ctx, kUtilityBusy);
        return;
    }
    const std::uint32_t result = run_mode(runtime.memory, block);
    runtime.memory.write32_checked(block + blk::kResult, result);
    if (result != kSavedataDone) log_line("result " + quennivar::format_hex32(result));
    status_ = kStatusStarted;
    quennivar::set_result(ctx, 0);
}

void SavedataUtility::update(quennivar::Runtime&, quennivar::AllegrexContext& ctx) {
    advance_status();
    quennivar::set_result(ctx, 0);
}

void SavedataUtility::get_status(quennivar::Runtime&, quennivar::AllegrexContext& ctx) {
    quennivar::set_result(ctx, static_cast<std::uint32_t>(status_));
    advance_status();
}

void SavedataUtility::shutdown(quennivar::Runtime&, quennivar::AllegrexContext& ctx) {
    if (status_ == kStatusIdle) {
        quennivar::set_result(ctx, kUtilityBusy);
        return;
    }
    if (status_ != kStatusFinished) log_line("ShutdownStart before the dialog finished");
    status_ = kStatusShutDown;
    quennivar::set_result(ctx, 0);
}

namespace {

using Row = quennivar::HleMethodRow<SavedataUtility>;

constexpr Row kUtility[] = {
    {0x50C4CD57, &SavedataUtility::start},
    {0x8874DBE0, &SavedataUtility::get_status},
    {0x9790B33C, &SavedataUtility::shutdown},
    {0xD4B95FFB, &SavedataUtility::update},
};
static_assert(quennivar::sorted_by_nid(kUtility));

}  // namespace

void register_savedata(SavedataUtility& utility, quennivar::Runtime& runtime) {
    quennivar::register_hle_table(runtime, "sceUtility", utility, kUtility);
}

}  // namespace kelvra2::utility
