#pragma once
// The savedata utility as the game sees it: a parameter block in guest
// memory, a start call that performs the whole request at once on the memory
// stick, and the dialog status sequence that the game polls until it shuts
// the utility down. Where a PSP would show a dialog, a selector supplied by
// start-up chooses the slot (or cancels).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/guest_memory.hpp"
#include "runtime/runtime.hpp"
#include "services/savedata/aes128.hpp"
#include "services/savedata/memory_stick.hpp"

namespace kelvra2::utility {

// The game's SDK version, as it declared it (0 until it has).
using SdkVersionGetter = std::function<std::uint32_t()>;
// Chooses one of the candidate save names for a mode; nothing means the
// player cancelled.
using SlotSelector =
    std::function<std::optional<std::string>(std::uint32_t mode, const std::vector<std::string>& candidates)>;

// Result words written to the parameter block, and start and shutdown errors.
inline constexpr std::uint32_t kSavedataDone = 0;
inline constexpr std::uint32_t kSavedataCancelled = 1;
inline constexpr std::uint32_t kUtilityBusy = 0x80110001;
inline constexpr std::uint32_t kLoadBroken = 0x80110306;
inline constexpr std::uint32_t kLoadNoData = 0x80110307;
// Missing names, no buffer, a buffer outside memory or too small for the save.
inline constexpr std::uint32_t kLoadBadParams = 0x80110308;
inline constexpr std::uint32_t kDeleteFailed = 0x80110347;
inline constexpr std::uint32_t kSaveFailed = 0x80110385;
inline constexpr std::uint32_t kSaveBadParams = 0x80110388;
inline constexpr std::uint32_t kSizesNoData = 0x801103C7;

// Dialog status values.
inline constexpr std::int32_t kStatusIdle = 0;
inline constexpr std::int32_t kStatusStarted = 1;
inline constexpr std::int32_t kStatusRunning = 2;
inline constexpr std::int32_t kStatusFinished = 3;
inline constexpr std::int32_t kStatusShutDown = 4;

// Offsets in the savedata parameter block.
namespace savedata_block {
inline constexpr std::uint32_t kSize = 0;
inline constexpr std::uint32_t kResult = 28;
inline constexpr std::uint32_t kMode = 48;
inline constexpr std::uint32_t kGameName = 60;
inline constexpr std::uint32_t kSaveName = 76;
inline constexpr std::uint32_t kSaveNameList = 96;
inline constexpr std::uint32_t kFileName = 100;
inline constexpr std::uint32_t kDataAddress = 116;
inline constexpr std::uint32_t kDataCapacity = 120;
inline constexpr std::uint32_t kDataSize = 124;
inline constexpr std::uint32_t kTitle = 128;
inline constexpr std::uint32_t kSavedataTitle = 256;
inline constexpr std::uint32_t kDetail = 384;
inline constexpr std::uint32_t kParentalLevel = 1408;
inline constexpr std::uint32_t kIcon0 = 1412;
inline constexpr std::uint32_t kIcon1 = 1428;
inline constexpr std::uint32_t kPic1 = 1444;
inline constexpr std::uint32_t kSnd0 = 1460;
inline constexpr std::uint32_t kFreeSpaceRecord = 1488;
inline constexpr std::uint32_t kSlotSizeRecord = 1492;
inline constexpr std::uint32_t kRequiredSizeRecord = 1496;
inline constexpr std::uint32_t kGameKey = 1500;
inline constexpr std::uint32_t kSecureVersion = 1516;
inline constexpr std::uint32_t kListRecord = 1524;
// The block the start call requires; larger blocks carry the game key.
inline constexpr std::uint32_t kBaseSize = 1516;
inline constexpr std::uint32_t kGameNameSize = 13;
inline constexpr std::uint32_t kSaveNameSize = 20;
inline constexpr std::uint32_t kFileNameSize = 13;
}  // namespace savedata_block

class SavedataUtility;

// One request being worked on.
struct SavedataCall {
    quennivar::GuestMemory& memory;
    std::uint32_t block;
    SavedataUtility& utility;
    bool cancelled = false;  // the selector was asked and answered nothing
};

class SavedataUtility {
public:
    SavedataUtility(std::filesystem::path root, SdkVersionGetter sdk_version);

    void set_selector(SlotSelector selector) { selector_ = std::move(selector); }

    // Performs one request and returns its result word.
    std::uint32_t run_mode(quennivar::GuestMemory& memory, std::uint32_t block);
    // The selector's answer, checked against the candidates.
    std::optional<std::string> select_slot(std::uint32_t mode, const std::vector<std::string>& candidates);

    // The four sceUtility calls.
    void start(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void update(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void get_status(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void shutdown(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);

    std::int32_t status() const { return status_; }
    const std::filesystem::path& root() const { return root_; }

private:
    SaveRequest make_request(const SavedataCall& call, const std::string& save_name) const;
    std::uint32_t load(SavedataCall& call, const std::string& name);
    std::uint32_t save(SavedataCall& call, const std::string& name);
    std::uint32_t remove(SavedataCall& call, const std::string& name);
    std::optional<std::string> choose(SavedataCall& call, bool existing_only);
    std::uint32_t list_slots(SavedataCall& call);
    std::uint32_t query_sizes(SavedataCall& call);
    void advance_status();

    std::int32_t status_ = kStatusIdle;
    std::filesystem::path root_;
    SdkVersionGetter sdk_version_;
    SlotSelector selector_;
};

void register_savedata(SavedataUtility& utility, quennivar::Runtime& runtime);

bool is_zero_game_key(const Block& key);

// Guest text helpers of the parameter block: a text of at most max_bytes up
// to its NUL; the save-name form (20 bytes, "<>" meaning the empty name).
std::string read_guest_text(const quennivar::GuestMemory& memory, std::uint32_t address, std::uint32_t max_bytes);
std::string read_save_name(const quennivar::GuestMemory& memory, std::uint32_t address);

// The 8-byte size text of a KiB count ("1023 KB", "1 MB", "11 GB").
void write_size_text(quennivar::GuestMemory& memory, std::uint32_t address, std::uint32_t kib);

}  // namespace kelvra2::utility
