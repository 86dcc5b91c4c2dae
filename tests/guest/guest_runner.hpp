#pragma once
// Runs a translated guest test program on the runtime as the start-up runs
// the game: the PSP module loaded and relocated at 0x08804000, the
// translated program registered, sp, gp and ra set, and a run from the module
// entry. ra points at a host function that ends the run, so a program that
// returns from its entry stops with kReturnedMessage and leaves its result
// buffer's address in v0 (startup/guest_test.h). Also runs the qemu-mipsel
// build of a program and reads the buffer it writes.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/elf_image.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::guest_test {

inline constexpr std::uint32_t kLoadBase = 0x08804000;
inline constexpr std::uint32_t kReturnSentinel = 0x08800000;
inline constexpr std::uint32_t kStackTop = 0x09F00000;
inline constexpr const char* kReturnedMessage = "guest program returned";

struct GuestProgram {
    const char* name;
    const char* prx;
    void (*register_program)(quennivar::Runtime&);
};

class GuestRun {
public:
    // chained: calls between units run nested through the chained-call
    // services; otherwise every one returns through the dispatch loop, as
    // in the game's runs.
    explicit GuestRun(const GuestProgram& program, bool chained = true);

    // Runs the module entry with a0 = scenario; gives the stop message.
    std::string run(std::uint32_t scenario, std::uint64_t budget = 20'000'000);
    // The result buffer at address: its count, then that many words.
    std::vector<std::uint32_t> results(std::uint32_t address) const;
    // The buffer a returned run left in v0.
    std::vector<std::uint32_t> returned_results() const { return results(runtime_.ctx.gpr[quennivar::kRegV0]); }

    quennivar::Runtime& runtime() { return runtime_; }

private:
    quennivar::Runtime runtime_{quennivar::kRamSize32};
    std::uint32_t entry_ = 0;
    std::uint32_t gp_ = 0;
};

// Runs `qemu-mipsel <elf>` and gives the words it wrote; fails the calling
// test (and gives nothing) when qemu does not run or exits with an error.
std::vector<std::uint32_t> run_under_qemu(const std::string& qemu, const std::string& elf);

// Compares two result buffers word by word and names the first difference.
void expect_same_words(const std::vector<std::uint32_t>& expected, const std::vector<std::uint32_t>& actual,
                       const std::string& what);

}  // namespace kelvra2::guest_test
