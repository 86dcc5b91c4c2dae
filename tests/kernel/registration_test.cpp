// What start-up installs: every handler of the thread-manager services and
// the interrupt manager, seen through the runtime's registry file.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "kernel/early_kernel.hpp"
#include "kernel/interrupts.hpp"
#include "kernel/threadman.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

TEST(KernelRegistration, RegistersEveryHandlerByLibraryAndNid) {
    kelvra2::test::TempFolder folder;
    const std::filesystem::path registry = folder.path() / "registry.txt";
    kelvra2::test::ScopedEnv env("QUENNIVAR_HLE_REGISTRY", registry.string());

    quennivar::Runtime runtime(quennivar::kRamSize32);
    kelvra2::kernel::EarlyKernel kernel;
    kelvra2::kernel::register_early_threadman(kernel, runtime);
    kelvra2::kernel::InterruptManager interrupts(kernel);
    kelvra2::kernel::register_interrupts(interrupts, runtime);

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

}  // namespace
