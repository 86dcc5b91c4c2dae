// What start-up installs of the kernel's services, in its order, as the
// registry file lists it.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "kernel/fixed_pools.hpp"
#include "kernel/semaphores.hpp"
#include "kernel/startup_services.hpp"
#include "kernel/system_parameters.hpp"
#include "kernel/utility_modules.hpp"
#include "kernel/volatile_memory.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

TEST(KernelServices, RegistrationOrder) {
    kelvra2::test::TempFolder folder;
    const std::string registry = (folder.path() / "registry.txt").string();
    {
        kelvra2::test::ScopedEnv env("QUENNIVAR_HLE_REGISTRY", registry);
        quennivar::Runtime runtime(quennivar::kRamSize32);
        kelvra2::StartupHle startup;
        startup.install(runtime);
        kelvra2::kernel::EarlyKernel kernel;
        kernel.initialize(runtime, 0x08900000, 0x09FF6000);
        kelvra2::kernel::FixedPools pools(kernel);
        pools.install(runtime);
        kelvra2::kernel::SyncObjects sync(kernel);
        kelvra2::kernel::register_sync(sync, runtime);
        kelvra2::kernel::VolatileMemory volatile_memory(kernel);
        volatile_memory.install(runtime);
        kelvra2::modules::UtilityModules modules;
        kelvra2::modules::register_utility_modules(modules, runtime);
        kelvra2::modules::register_system_parameters(runtime, 0, 1);
    }
    std::ifstream file(registry);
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
