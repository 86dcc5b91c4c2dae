#pragma once
// The kernel harness with the GE installed as start-up installs it: the
// thread manager, the interrupt manager and sceGe_user, plus display lists
// written into scratch guest memory.

#include <cstdint>
#include <vector>

#include "graphics/ge/ge_user.hpp"
#include "kernel/interrupts.hpp"
#include "kernel/threadman.hpp"
#include "tests/graphics/ge/support/ge_commands.hpp"
#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {

namespace ge_nids {
inline constexpr std::uint32_t kListSync = 0x03444EB4;
inline constexpr std::uint32_t kUnsetCallback = 0x05DB22CE;
inline constexpr std::uint32_t kEnqueueHead = 0x1C0D95A6;
inline constexpr std::uint32_t kSetCallback = 0xA4FC06A4;
inline constexpr std::uint32_t kEnqueue = 0xAB49E76A;
inline constexpr std::uint32_t kDrawSync = 0xB287BD61;
inline constexpr std::uint32_t kUpdateStall = 0xE0D68148;
inline constexpr std::uint32_t kEdramGetAddr = 0xE47E40E4;
}  // namespace ge_nids

class GeHarness : public KernelHarness {
public:
    GeHarness() : interrupts(kernel()), ge(kernel()) {
        kernel::register_early_threadman(kernel(), runtime());
        kernel::register_interrupts(interrupts, runtime());
        ge::register_ge(ge, kernel(), runtime());
    }

    std::uint32_t ge_stub(std::uint32_t nid) { return stub("sceGe_user", nid); }

    // The words at a fresh scratch address.
    std::uint32_t list(const std::vector<std::uint32_t>& words) {
        const std::uint32_t address = scratch(static_cast<std::uint32_t>(4 * words.size() + 4));
        ge_commands::write_words(memory(), address, words);
        return address;
    }

    kernel::InterruptManager interrupts;
    ge::Ge ge;
};

}  // namespace kelvra2::test
