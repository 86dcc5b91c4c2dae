#pragma once
// The utility modules the game has asked to load. Loading a module changes
// nothing but this set; the calls answer by module id or by module number.

#include <cstdint>
#include <set>

#include "runtime/runtime.hpp"

namespace kelvra2::modules {

class UtilityModules {
public:
    UtilityModules() = default;
    // The registered handlers refer to this object, so it stays where it is.
    UtilityModules(const UtilityModules&) = delete;
    UtilityModules& operator=(const UtilityModules&) = delete;

    // 0, or 0x80111101 (no such module) or 0x80111102 (already loaded).
    std::uint32_t load(std::uint32_t module_id);
    // 0, or 0x80111101 (no such module) or 0x80111103 (not loaded).
    std::uint32_t unload(std::uint32_t module_id);
    bool loaded(std::uint32_t module_id) const { return loaded_.contains(module_id); }

    static bool valid_module(std::uint32_t module_id);

private:
    std::set<std::uint32_t> loaded_;
};

// Registers the four module handlers of "sceUtility": load and unload by
// module number (1 to 7) and by module id.
void register_utility_modules(UtilityModules& modules, quennivar::Runtime& runtime);

}  // namespace kelvra2::modules
