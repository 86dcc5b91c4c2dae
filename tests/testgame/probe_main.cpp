// kelvra2_probe_testgame: the probe built for the test game's disc. It runs
// the whole start-up of the game's probe with the test game's constants and
// translated code, plus one hook of its own through which the test game can
// make the host fault on purpose.

#include <cstdint>

#include "host/startup.hpp"
#include "testgame_build.hpp"
#include "testgame_translated/program.hpp"

namespace {

// SHA-256 of the empty file: an empty prepared copy stands for the other
// region's executable.
constexpr std::string_view kOtherRegionDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Written in assembly: the sanitizers would stop the same store in C++
// before it faults.
void fault_on_purpose(quennivar::Runtime&, quennivar::AllegrexContext&) {
    asm volatile("movl $1, (%0)" : : "r"(std::uintptr_t{0}) : "memory");
}

}  // namespace

int main(int argc, char** argv) {
    const kelvra2::host::BootConstants constants{
        .disc_identity_prefix = kTestGameIdentity.substr(0, kTestGameIdentity.find('|') + 1),
        .supported_digest = kTestGameDigest,
        .other_region_digest = kOtherRegionDigest,
        .program = &quennivar::testgame::translated_program(),
        .timing_getter = std::nullopt,
        .install_test_handlers =
            [](quennivar::Runtime& runtime) { runtime.register_hle("Kelvra2TestHooks", 0x00000001, fault_on_purpose); },
    };
    return kelvra2::host::run_probe(argc, argv, constants);
}
