#pragma once
// Calls one import stub at a time from the test itself, through the same
// import thunk the generated code uses, without running the dispatch loop:
// for handlers that answer at once. Stories with several guest threads run on
// KernelHarness::run instead.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {

struct ImportResult {
    std::uint32_t v0;
    std::uint32_t v1;
};

// What v0 and v1 hold before a call, so that a handler that writes neither
// shows.
inline constexpr std::uint32_t kUnwrittenResult = 0xDEADBEEF;

class ImportCaller {
public:
    explicit ImportCaller(KernelHarness& harness) : harness_(harness) {}

    // Arguments go to a0 to a3, t0 and t1; the rest of them are zero.
    ImportResult operator()(const std::string& module, std::uint32_t nid, const std::vector<std::uint32_t>& args = {});

private:
    KernelHarness& harness_;
    std::map<std::pair<std::string, std::uint32_t>, std::uint32_t> stubs_;
};

// A guest copy of text with its terminating zero byte, in the harness's
// scratch memory.
std::uint32_t guest_string(KernelHarness& harness, std::string_view text);

}  // namespace kelvra2::test
