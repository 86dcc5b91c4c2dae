#include "services/module_manager.hpp"

#include <algorithm>
#include <array>
#include "runtime/hle_table.hpp"

namespace kelvra2::modules {
namespace {

using namespace module_errors;
using quennivar::AllegrexContext;
using quennivar::kRegA0;
using quennivar::kRegA1;
using quennivar::kRegA3;
using quennivar::kRegV0;
using quennivar::Runtime;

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

std::string prx_module_name(const std::vector<std::uint8_t>& file) {
    if (file.size() < kNameEnd || !std::equal(kPrxMagic.begin(), kPrxMagic.end(), file.begin())) return {};
    const auto first = file.begin() + kNameOffset;
    const auto last = std::find(first, file.begin() + kNameEnd, std::uint8_t{0});
    return std::string(first, last);
}

void clear_status_word(Runtime& runtime, std::uint32_t status) {
    if (status != 0 && runtime.memory.valid_range(status, 4)) runtime.memory.write32_checked(status, 0);
}

}  // namespace

ModuleManager::ModuleManager(kernel::EarlyKernel& kernel, io::IoManager& io)
    : kernel_(kernel), io_(io), main_id_(kernel.allocate_uid()) {
    modules_.emplace(main_id_, ModuleRecord{"main", true});
}

std::uint32_t ModuleManager::load_module(Runtime& runtime, std::string_view path) {
    // A path that names no disc file, a directory included, yields no bytes:
    // the load is refused like any other file that is no modeled library.
    const auto file = io_.read_whole_file(path, kMaxModuleFileSize);
    const std::string name = file ? prx_module_name(*file) : std::string();
    if (std::find(kModeledLibraries.begin(), kModeledLibraries.end(), name) != kModeledLibraries.end()) {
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
    return 0;
}

std::uint32_t ModuleManager::unload_module(std::int32_t id) {
    if (id == main_id_ || modules_.erase(id) == 0) return kUnknownModule;
    return static_cast<std::uint32_t>(id);
}

void register_module_manager(ModuleManager& manager, Runtime& runtime) {
    using Row = quennivar::HleBinding;
    ModuleManager& m = manager;
    const auto id_arg = [](const AllegrexContext& ctx) { return static_cast<std::int32_t>(ctx.gpr[kRegA0]); };
    const auto own_module = [&m](Runtime&, AllegrexContext& ctx) {
        ctx.gpr[kRegV0] = static_cast<std::uint32_t>(m.main_id());
    };
    const Row rows[] = {
        {0x2E0911AA, [&m, id_arg](Runtime&, AllegrexContext& ctx) { ctx.gpr[kRegV0] = m.unload_module(id_arg(ctx)); }},
        {0x50F0C1EC,
         [&m, id_arg](Runtime& rt, AllegrexContext& ctx) {
             ctx.gpr[kRegV0] = m.start_module(rt, id_arg(ctx), ctx.gpr[kRegA3]);
         }},
        {0x8F2DF740,
         [](Runtime& rt, AllegrexContext& ctx) {
             rt.request_stop("The game unloaded itself (exit status " + quennivar::format_hex32(ctx.gpr[kRegA1]) + ")");
         }},
        {0x977DE386,
         [&m](Runtime& rt, AllegrexContext& ctx) {
             std::string path;
             try {
                 path = rt.memory.read_string(ctx.gpr[kRegA0], kPathLimit);
             } catch (const quennivar::Error&) {
                 ctx.gpr[kRegV0] = kUnknownModule;
                 return;
             }
             ctx.gpr[kRegV0] = m.load_module(rt, path);
         }},
        {0xD1FF982A,
         [&m, id_arg](Runtime& rt, AllegrexContext& ctx) {
             ctx.gpr[kRegV0] = m.stop_module(rt, id_arg(ctx), ctx.gpr[kRegA3]);
         }},
        {0xD8B73127, own_module},  // by address: every address is in the game's module
        {0xF0A26395, own_module},
    };
    quennivar::register_hle_table(runtime, "ModuleMgrForUser", rows);
}

}  // namespace kelvra2::modules
