/*
 * Answers the guest's module calls from a table that maps each module id to a name and a started
 * flag. The handlers near the end unpack the guest arguments, call the manager and store its
 * return value as the guest's result, so ids and error codes travel as the same 32-bit value. A
 * successful load adds a record that is not started, start and stop flip its flag, and unload
 * erases it. The constructor enters the game's own module, which stop and unload refuse, so that
 * record lasts as long as the manager.
 */
#include "services/module_manager.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "runtime/hle_call.hpp"
#include "runtime/hle_table.hpp"

namespace kelvra2::modules {
namespace {

using namespace module_errors;
using quennivar::AllegrexContext;
using quennivar::arg;
using quennivar::Runtime;
using quennivar::set_result;
using quennivar::signed_arg;

constexpr std::uint32_t kPathLimit = 256;

// The libraries whose functions other modules emulate; compared exactly.
constexpr std::array<std::string_view, 7> kModeledLibraries = {
    "sceAudiocodec_Driver",  "sceMpegbase_Driver", "sceSAScore",      "sceVideocodec_Driver",
    "sceATRAC3plus_Library", "sceFont_Library",    "sceMpeg_library",
};

// The PRX header: a magic word, then the module name from byte 10 to 37.
constexpr std::string_view kPrxMagic = "~PSP";
constexpr std::size_t kNameOffset = 10;
constexpr std::size_t kNameEnd = 38;

// Gives an empty name for a file under 38 bytes or with another magic word, and an empty name
// matches no modeled library. The size test must come first because the comparison reads the
// file's first four bytes.
std::string prx_module_name(const std::vector<std::uint8_t>& file) {
    if (file.size() < kNameEnd || !std::equal(kPrxMagic.begin(), kPrxMagic.end(), file.begin())) return {};
    const auto first = file.begin() + kNameOffset;
    // The name ends at its first zero byte; a name that fills all 28 bytes needs no terminator.
    const auto last = std::find(first, file.begin() + kNameEnd, std::uint8_t{0});
    return std::string(first, last);
}

// A status address of 0 or outside guest memory is skipped silently, so the start or stop itself
// still succeeds.
void clear_status_word(Runtime& runtime, std::uint32_t status) {
    if (status != 0 && runtime.memory.valid_range(status, 4)) runtime.memory.write32_checked(status, 0);
}

}  // namespace

ModuleManager::ModuleManager(kernel::EarlyKernel& kernel, io::IoManager& io)
    : kernel_(kernel), io_(io), main_id_(kernel.allocate_uid()) {
    // Entered as started, so a guest request to start this id gets kAlreadyStarted.
    modules_.emplace(main_id_, ModuleRecord{"main", true});
}

std::uint32_t ModuleManager::load_module(Runtime& runtime, std::string_view path) {
    // A path that names no disc file, a directory included, yields no bytes:
    // the load is refused like any other file that is no modeled library.
    const auto file = io_.read_whole_file(path, kMaxModuleFileSize);
    const std::string name = file ? prx_module_name(*file) : std::string();
    if (std::find(kModeledLibraries.begin(), kModeledLibraries.end(), name) != kModeledLibraries.end()) {
        // Nothing looks for an earlier record of the same library: loading it twice makes two
        // records, each started and stopped on its own.
        const std::int32_t id = kernel_.allocate_uid();
        modules_.emplace(id, ModuleRecord{name, false});
        return static_cast<std::uint32_t>(id);
    }
    runtime.request_stop("Unmodeled PRX '" + name + "' from " + std::string(path));
    return kUnknownModule;
}

std::uint32_t ModuleManager::start_module(Runtime& runtime, std::int32_t id, std::uint32_t status) {
    const auto found = modules_.find(id);
    if (found == modules_.end()) return kUnknownModule;
    // Both refusals return before the flag or the guest's status word is touched.
    if (found->second.started) return kAlreadyStarted;
    found->second.started = true;
    clear_status_word(runtime, status);
    return static_cast<std::uint32_t>(id);
}

std::uint32_t ModuleManager::stop_module(Runtime& runtime, std::int32_t id, std::uint32_t status) {
    const auto found = modules_.find(id);
    if (found == modules_.end() || id == main_id_) return kUnknownModule;
    if (!found->second.started) return kNotStarted;
    found->second.started = false;
    clear_status_word(runtime, status);
    // Success is 0 here, while start and unload return the id. The record stays in the table, so
    // the module can be started again.
    return 0;
}

std::uint32_t ModuleManager::unload_module(std::int32_t id) {
    // The main id is tested first because erase would already have removed its record.
    if (id == main_id_ || modules_.erase(id) == 0) return kUnknownModule;
    return static_cast<std::uint32_t>(id);
}

namespace {

using Row = quennivar::HleRow<ModuleManager>;

void unload_module(ModuleManager& manager, Runtime&, AllegrexContext& ctx) {
    set_result(ctx, manager.unload_module(signed_arg(ctx, 0)));
}

void start_module(ModuleManager& manager, Runtime& runtime, AllegrexContext& ctx) {
    // The status address is the fourth argument; the second and third are not read.
    set_result(ctx, manager.start_module(runtime, signed_arg(ctx, 0), arg(ctx, 3)));
}

void self_stop_unload(ModuleManager&, Runtime& runtime, AllegrexContext& ctx) {
    runtime.request_stop("The game unloaded itself (exit status " + quennivar::format_hex32(arg(ctx, 1)) + ")");
}

void load_module(ModuleManager& manager, Runtime& runtime, AllegrexContext& ctx) {
    const std::optional<std::string> path = quennivar::read_guest_string(runtime.memory, arg(ctx, 0), kPathLimit);
    if (!path) return set_result(ctx, kUnknownModule);
    set_result(ctx, manager.load_module(runtime, *path));
}

void stop_module(ModuleManager& manager, Runtime& runtime, AllegrexContext& ctx) {
    set_result(ctx, manager.stop_module(runtime, signed_arg(ctx, 0), arg(ctx, 3)));
}

void own_module(ModuleManager& manager, Runtime&, AllegrexContext& ctx) { set_result(ctx, manager.main_id()); }

constexpr Row kModuleManager[] = {
    {0x2E0911AA, unload_module}, {0x50F0C1EC, start_module}, {0x8F2DF740, self_stop_unload}, {0x977DE386, load_module},
    {0xD1FF982A, stop_module},   {0xD8B73127, own_module},  // by address: every address is in the game's module
    {0xF0A26395, own_module},
};
// A row added out of order stops the build here.
static_assert(quennivar::sorted_by_nid(kModuleManager));

}  // namespace

void register_module_manager(ModuleManager& manager, Runtime& runtime) {
    quennivar::register_hle_table(runtime, "ModuleMgrForUser", manager, kModuleManager);
}

}  // namespace kelvra2::modules
