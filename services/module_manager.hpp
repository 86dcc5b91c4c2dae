#pragma once
// The module manager as the game sees it (ModuleMgrForUser).
//
// No PRX code runs: the libraries the game loads this way are reached through
// imports emulated elsewhere, so a load is accepted when the file's header
// names one of those libraries and only earns an identifier. Loading anything
// else, or the game unloading itself, ends the run with a stop request.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "kernel/early_kernel.hpp"
#include "runtime/runtime.hpp"
#include "services/io/file_manager.hpp"

namespace kelvra2::modules {

namespace module_errors {
// Unknown identifier, the game's own module where it is refused, an
// unreadable path, an unmodeled PRX.
inline constexpr std::uint32_t kUnknownModule = 0x8002012E;
inline constexpr std::uint32_t kAlreadyStarted = 0x80020133;
inline constexpr std::uint32_t kNotStarted = 0x80020134;
}  // namespace module_errors

// The largest PRX file a load reads.
inline constexpr std::uint64_t kMaxModuleFileSize = 0x100000;

class ModuleManager {
public:
    struct ModuleRecord {
        std::string name;
        bool started = false;
    };

    // Enters the game's own module, started, under the kernel's next id.
    ModuleManager(kernel::EarlyKernel& kernel, io::IoManager& io);
    ModuleManager(const ModuleManager&) = delete;
    ModuleManager& operator=(const ModuleManager&) = delete;

    // The new module's identifier, or kUnknownModule after requesting a stop
    // for a file that is not one of the modeled libraries. Throws for a disc
    // file larger than kMaxModuleFileSize.
    std::uint32_t load_module(quennivar::Runtime& runtime, std::string_view path);
    // The identifier, or an error code; status (when not 0 and valid guest
    // memory) receives 0.
    std::uint32_t start_module(quennivar::Runtime& runtime, std::int32_t id, std::uint32_t status);
    std::uint32_t stop_module(quennivar::Runtime& runtime, std::int32_t id, std::uint32_t status);
    std::uint32_t unload_module(std::int32_t id);

    std::int32_t main_id() const { return main_id_; }
    const std::map<std::int32_t, ModuleRecord>& modules() const { return modules_; }

private:
    kernel::EarlyKernel& kernel_;
    io::IoManager& io_;
    std::int32_t main_id_;
    std::map<std::int32_t, ModuleRecord> modules_;
};

// Registers the ModuleMgrForUser handlers of the manager, which must outlive
// the runtime's use of them.
void register_module_manager(ModuleManager& manager, quennivar::Runtime& runtime);

}  // namespace kelvra2::modules
