/*
 * Answers the game's calls to load and unload utility modules by keeping a set of loaded ids. A
 * call by id goes straight to the set, while a call by number is first turned into an id and has
 * its module errors moved to another group. Both kinds share the one set, so a module loaded by
 * number also counts as loaded for the id calls.
 */
#include "kernel/utility_modules.hpp"

#include "kernel/errors.hpp"
#include "runtime/hle_call.hpp"
#include "runtime/hle_table.hpp"

namespace kelvra2::modules {
namespace {

using quennivar::AllegrexContext;
using quennivar::arg;
using quennivar::HleHandler;
using quennivar::Runtime;
using quennivar::set_result;

// Both ends belong to the range; ids in the gaps, such as 0x107, are refused.
struct ModuleRange {
    std::uint32_t first;
    std::uint32_t last;
};
constexpr ModuleRange kModuleRanges[] = {
    {0x100, 0x106}, {0x200, 0x203}, {0x300, 0x307}, {0x400, 0x402}, {0x500, 0x500}, {0x600, 0x600},
};

// Module number n stands for module id 0x100 + n - 1.
constexpr std::uint32_t kFirstModuleNumber = 1;
// Numbers 1 to 7 become 0x100 to 0x106, exactly the first range above.
constexpr std::uint32_t kLastModuleNumber = 7;
constexpr std::uint32_t kModuleNumberBase = 0xFF;

// The calls by module number answer the id calls' module errors
// (0x801111xx) as 0x801108xx.
constexpr std::uint32_t kModuleErrorMask = 0xFFFFFF00;
constexpr std::uint32_t kModuleErrorGroup = 0x80111100;
constexpr std::uint32_t kModuleNumberErrorOffset = 0x900;

// For example, 0x80111102 becomes 0x80110802; 0 and errors of other groups pass unchanged.
std::uint32_t as_number_result(std::uint32_t result) {
    return (result & kModuleErrorMask) == kModuleErrorGroup ? result - kModuleNumberErrorOffset : result;
}

// The number is checked before the conversion, because a larger one could land on a valid id:
// 0x101 would become 0x200.
template <typename Operation>
std::uint32_t by_number(std::uint32_t number, Operation operation) {
    if (number < kFirstModuleNumber || number > kLastModuleNumber) {
        return as_number_result(kernel::kErrorUtilityUnknownModule);
    }
    return as_number_result(operation(number + kModuleNumberBase));
}

}  // namespace

bool UtilityModules::valid_module(std::uint32_t module_id) {
    for (const ModuleRange& range : kModuleRanges) {
        if (module_id >= range.first && module_id <= range.last) return true;
    }
    return false;
}

std::uint32_t UtilityModules::load(std::uint32_t module_id) {
    if (!valid_module(module_id)) return kernel::kErrorUtilityUnknownModule;
    // Loads are not counted: a second load fails, and one unload is enough to remove the module.
    if (!loaded_.insert(module_id).second) return kernel::kErrorUtilityModuleLoaded;
    return 0;
}

std::uint32_t UtilityModules::unload(std::uint32_t module_id) {
    if (!valid_module(module_id)) return kernel::kErrorUtilityUnknownModule;
    if (loaded_.erase(module_id) == 0) return kernel::kErrorUtilityModuleNotLoaded;
    return 0;
}

void register_utility_modules(UtilityModules& modules, Runtime& runtime) {
    // The handlers copy these two lambdas, which end with this function, but the copies still
    // refer to the caller's modules object.
    auto load = [&modules](std::uint32_t id) { return modules.load(id); };
    auto unload = [&modules](std::uint32_t id) { return modules.unload(id); };
    using Row = quennivar::HleBinding;
    // In the order the registry file lists them.
    const Row rows[] = {
        {0x1579A159,  // load by module number
         [load](Runtime&, AllegrexContext& ctx) { set_result(ctx, by_number(arg(ctx, 0), load)); }},
        {0x64D50C56,  // unload by module number
         [unload](Runtime&, AllegrexContext& ctx) { set_result(ctx, by_number(arg(ctx, 0), unload)); }},
        {0x2A2B3DE0,  // load by module id
         [load](Runtime&, AllegrexContext& ctx) { set_result(ctx, load(arg(ctx, 0))); }},
        {0xE49BFE92,  // unload by module id
         [unload](Runtime&, AllegrexContext& ctx) { set_result(ctx, unload(arg(ctx, 0))); }},
    };
    quennivar::register_hle_table(runtime, "sceUtility", rows);
}

}  // namespace kelvra2::modules
