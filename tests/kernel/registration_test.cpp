// What start-up installs of the kernel's modules, as the registry file lists
// it.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/early_kernel.hpp"
#include "kernel/fixed_pools.hpp"
#include "kernel/interrupts.hpp"
#include "kernel/semaphores.hpp"
#include "kernel/startup_services.hpp"
#include "kernel/system_parameters.hpp"
#include "kernel/threadman.hpp"
#include "kernel/utility_modules.hpp"
#include "kernel/volatile_memory.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

// Returns the lines without their newlines. A file that cannot be opened gives an empty vector,
// which then fails the comparison with the expected list.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

TEST(KernelRegistration, RegistersEveryHandlerByLibraryAndNid) {
    kelvra2::test::TempFolder folder;
    const std::filesystem::path registry = folder.path() / "registry.txt";
    // Set before the runtime is built and kept until the test ends, so the registrations below are
    // written to this test's own file.
    kelvra2::test::ScopedEnv env("QUENNIVAR_HLE_REGISTRY", registry.string());

    quennivar::Runtime runtime(quennivar::kRamSize32);
    kelvra2::kernel::EarlyKernel kernel;
    kelvra2::kernel::register_early_threadman(kernel, runtime);
    // Constructed from the kernel and declared after it, so it is destroyed first.
    kelvra2::kernel::InterruptManager interrupts(kernel);
    kelvra2::kernel::register_interrupts(interrupts, runtime);

    // The comparison covers order as well as content, so adding, dropping or moving a registration
    // means editing this list. The file is read while the runtime is still alive, so the lines
    // must have reached it by then and not wait for the runtime's destruction.
    EXPECT_EQ(lines_of(registry),
              (std::vector<std::string>{
                  "Kernel_Library,0x092968F4",    "Kernel_Library,0x5F10D406",    "LoadExecForUser,0x4AC57943",
                  "SysMemUserForUser,0x237DBD4F", "SysMemUserForUser,0x9D9A5BA1", "SysMemUserForUser,0xA291F107",
                  "SysMemUserForUser,0xB6D61D02", "ThreadManForUser,0x278C0DF5",  "ThreadManForUser,0x27E22EC2",
                  "ThreadManForUser,0x293B45B8",  "ThreadManForUser,0x349D6D6C",  "ThreadManForUser,0x369ED59D",
                  "ThreadManForUser,0x383F7BCC",  "ThreadManForUser,0x3AD58B8C",  "ThreadManForUser,0x3B183E26",
                  "ThreadManForUser,0x446D8DE6",  "ThreadManForUser,0x616403BA",  "ThreadManForUser,0x68DA9E36",
                  "ThreadManForUser,0x71BC9871",  "ThreadManForUser,0x809CE29B",  "ThreadManForUser,0x82BC5777",
                  "ThreadManForUser,0x94AA61EE",  "ThreadManForUser,0x9ACE131E",  "ThreadManForUser,0x9FA03CD3",
                  "ThreadManForUser,0xAA73C935",  "ThreadManForUser,0xCEADEB47",  "ThreadManForUser,0xD59EAD2F",
                  "ThreadManForUser,0xE81CAF8F",  "ThreadManForUser,0xEA748E31",  "ThreadManForUser,0xEDBA5844",
                  "ThreadManForUser,0xF475845D",  "sceUmdUser,0xAEE7404D",        "scePower,0x04B7766E",
                  "InterruptManager,0xCA04A2B9",  "InterruptManager,0xD61E6961",  "InterruptManager,0xFB8E22EC",
              }));
}

TEST(KernelServices, RegistrationOrder) {
    kelvra2::test::TempFolder folder;
    // Kept outside the inner block because the file is read after everything in that block has
    // been destroyed.
    const std::string registry = (folder.path() / "registry.txt").string();
    {
        // Being declared first in the block, the variable is restored last, after the runtime and
        // all the service objects are gone.
        kelvra2::test::ScopedEnv env("QUENNIVAR_HLE_REGISTRY", registry);
        quennivar::Runtime runtime(quennivar::kRamSize32);
        kelvra2::StartupHle startup;
        // The install and register calls from here on determine the order of the expected lines,
        // so swapping two of them changes the result even when the set of handlers stays the same.
        startup.install(runtime);
        kelvra2::kernel::EarlyKernel kernel;
        kernel.initialize(runtime, 0x08900000, 0x09FF6000);
        kelvra2::kernel::FixedPools pools(kernel);
        pools.install(runtime);
        kelvra2::kernel::SyncObjects sync(kernel);
        // Writes the eleven consecutive ThreadManForUser lines from 0x328C546A to 0x402FCF22;
        // semaphores_test.cpp looks up its stubs by the same numbers.
        kelvra2::kernel::register_sync(sync, runtime);
        kelvra2::kernel::VolatileMemory volatile_memory(kernel);
        volatile_memory.install(runtime);
        kelvra2::modules::UtilityModules modules;
        kelvra2::modules::register_utility_modules(modules, runtime);
        kelvra2::modules::register_system_parameters(runtime, 0, 1);
    }
    std::ifstream file(registry);
    // Reads the file as one string, so newlines count too, including the one after the last entry.
    // The extra parentheses around the first argument keep the compiler from reading this line as
    // a function declaration.
    const std::string lines((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(lines,
              "sceSuspendForUser,0xEADB1BD7\n"
              "sceSuspendForUser,0x3AEE7261\n"
              "SysMemUserForUser,0x7591C7DB\n"
              "SysMemUserForUser,0xF77D77CB\n"
              "UtilsForUser,0x6AD345D7\n"
              "sceSuspendForUser,0x090CCB3F\n"
              "UtilsForUser,0x79D1C3FA\n"
              "UtilsForUser,0xB435DEC5\n"
              "UtilsForUser,0x3EE30821\n"
              "UtilsForUser,0x34B9FA9E\n"
              "ThreadManForUser,0xC07BB470\n"
              "ThreadManForUser,0x623AE665\n"
              "ThreadManForUser,0xED1410E0\n"
              "ThreadManForUser,0x328C546A\n"
              "ThreadManForUser,0xA66B0120\n"
              "ThreadManForUser,0xD6DA4BA1\n"
              "ThreadManForUser,0x28B6489C\n"
              "ThreadManForUser,0x3F53E640\n"
              "ThreadManForUser,0x4E3A1105\n"
              "ThreadManForUser,0x55C20A00\n"
              "ThreadManForUser,0xEF9E4C70\n"
              "ThreadManForUser,0x1FB15A32\n"
              "ThreadManForUser,0x812346E4\n"
              "ThreadManForUser,0x402FCF22\n"
              "sceSuspendForUser,0xA14F40B2\n"
              "sceSuspendForUser,0x3E0271D3\n"
              "sceSuspendForUser,0xA569E425\n"
              "sceUtility,0x1579A159\n"
              "sceUtility,0x64D50C56\n"
              "sceUtility,0x2A2B3DE0\n"
              "sceUtility,0xE49BFE92\n"
              "sceUtility,0xA5DA2406\n"
              "sceUtility,0x34B78343\n");
}

}  // namespace
