/*
 * Loads a guest module, runs it from its entry and collects the words it produced, either from
 * emulated memory or from the output of a qemu process. A GuestRun does the loading and
 * registration once, in its constructor. Each run() then resets the registers but does not load
 * the module again, so what one scenario wrote to memory is still there for the next. Loading
 * problems throw, while qemu problems and differing words are recorded as test failures.
 */
#include "tests/guest/guest_runner.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>

#include "platform/system/files.hpp"

namespace kelvra2::guest_test {
namespace {

void stop_on_return(quennivar::Runtime& runtime, quennivar::AllegrexContext&) {
    runtime.request_stop(kReturnedMessage);
}

}  // namespace

GuestRun::GuestRun(const GuestProgram& program, bool chained) {
    std::vector<std::uint8_t> bytes;
    if (const std::error_code error = platform::read_file(program.prx, bytes)) {
        throw quennivar::Error(std::string("Cannot read ") + program.prx + ": " + error.message());
    }
    const quennivar::ElfImage image(std::move(bytes), program.prx);
    const quennivar::RelocationStats stats = image.load(runtime_.memory, kLoadBase);
    // A relocation left undone would show up later as a wrong guest address, so loading fails here
    // instead.
    if (stats.invalid != 0 || stats.unsupported != 0) throw quennivar::Error("Relocation failure");
    entry_ = image.entry(kLoadBase);
    // Reads the module info out of emulated memory, so it must follow image.load.
    gp_ = image.module_info(runtime_.memory, kLoadBase).gp;
    program.register_program(runtime_);
    // The sentinel lies 0x4000 bytes below kLoadBase, so it cannot collide with a function of the
    // module.
    runtime_.register_function(kReturnSentinel, stop_on_return, "test_return");
    runtime_.max_chain_depth = chained ? quennivar::kDefaultChainDepth : 0;
}

std::string GuestRun::run(std::uint32_t scenario, std::uint64_t budget) {
    quennivar::AllegrexContext& ctx = runtime_.ctx;
    ctx = quennivar::AllegrexContext{};
    ctx.gpr[quennivar::kRegA0] = scenario;
    ctx.gpr[quennivar::kRegSp] = kStackTop;
    ctx.gpr[quennivar::kRegGp] = gp_;
    ctx.gpr[quennivar::kRegRa] = kReturnSentinel;
    runtime_.run(entry_, budget);
    return runtime_.stop_message();
}

std::vector<std::uint32_t> GuestRun::results(std::uint32_t address) const {
    const std::uint32_t count = runtime_.memory.read32_checked(address);
    std::vector<std::uint32_t> words;
    // The cap keeps a garbage count from driving a huge read; at most 0x10000 words are returned.
    for (std::uint32_t i = 0; i < count && i < 0x10000; ++i)
        words.push_back(runtime_.memory.read32_checked(address + 4 + 4 * i));
    return words;
}

std::vector<std::uint32_t> run_under_qemu(const std::string& qemu, const std::string& elf) {
    const std::string command = "'" + qemu + "' '" + elf + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot start " << command;
        return {};
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) != 0;)
        bytes.insert(bytes.end(), buffer, buffer + n);
    const int status = pclose(pipe);
    // A process killed by a signal has no exit code, so WIFEXITED is tested before WEXITSTATUS.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << command << " failed with status " << status;
        return {};
    }
    std::vector<std::uint32_t> words;
    // Words are little-endian: bytes 78 56 34 12 give 0x12345678. One to three trailing bytes are
    // dropped.
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        words.push_back(static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
                        static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
                        static_cast<std::uint32_t>(bytes[at + 3]) << 24);
    }
    // The first word counts those after it, so 16 bytes must start with 3.
    if (words.empty() || words[0] != words.size() - 1) {
        ADD_FAILURE() << command << " wrote " << bytes.size() << " bytes, not a result buffer";
        return {};
    }
    words.erase(words.begin());
    return words;
}

void expect_same_words(const std::vector<std::uint32_t>& expected, const std::vector<std::uint32_t>& actual,
                       const std::string& what) {
    // Comparing the common part first names a differing word even when the lengths differ too.
    const std::size_t common = std::min(expected.size(), actual.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (expected[i] != actual[i]) {
            ADD_FAILURE() << what << ": word " << i << " is " << quennivar::format_hex32(actual[i]) << ", expected "
                          << quennivar::format_hex32(expected[i]);
            return;
        }
    }
    EXPECT_EQ(expected.size(), actual.size()) << what << ": number of words";
}

}  // namespace kelvra2::guest_test
