#pragma once
// HLE calls made one after another by a scripted guest thread, for tests that
// look at the answers of a module's handlers through their import stubs.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {

// One call of an import stub with its arguments from a0 onward.
struct StubCall {
    std::uint32_t stub = 0;
    std::vector<std::uint32_t> args;
};

// What v0 holds when a call begins, so that a handler that leaves v0 alone
// is seen doing so.
inline constexpr std::uint32_t kUnwrittenV0 = 0xBAADF00D;

// Loads the arguments and calls the stub; the next step sees the result in
// v0.
inline void make_call(Guest& g, const StubCall& call) {
    g.ctx.gpr[2] = kUnwrittenV0;
    for (std::size_t i = 0; i < call.args.size(); ++i) g.ctx.gpr[4 + i] = call.args[i];
    g.call(call.stub);
}

// A guest step that makes one call.
inline Step call_step(StubCall call) {
    return [call = std::move(call)](Guest& g) { make_call(g, call); };
}

// Boots a thread that makes the calls in order and gives each call's v0.
// The run ends when the thread has ended (or at a stop request).
inline std::vector<std::uint32_t> run_calls(KernelHarness& h, const std::vector<StubCall>& calls,
                                            std::int32_t priority = 32) {
    std::vector<std::uint32_t> results;
    std::vector<Step> steps;
    for (std::size_t i = 0; i <= calls.size(); ++i) {
        steps.push_back([&results, &calls, i](Guest& g) {
            if (i > 0) results.push_back(g.v0());
            if (i < calls.size()) make_call(g, calls[i]);
        });
    }
    h.boot(h.function(std::move(steps)), "main", priority);
    h.run();
    return results;
}

// A NUL-terminated guest string in scratch memory.
inline std::uint32_t guest_string(KernelHarness& h, const std::string& text) {
    const auto size = static_cast<std::uint32_t>(text.size() + 1);
    const std::uint32_t address = h.scratch(size);
    for (std::uint32_t i = 0; i < text.size(); ++i) h.memory().write8_checked(address + i, static_cast<std::uint8_t>(text[i]));
    return address;
}

// Guest bytes without a terminating NUL (the scratch area is zeroed, so the
// byte after them is overwritten with a non-zero one).
inline std::uint32_t unterminated_bytes(KernelHarness& h, std::uint32_t length) {
    const std::uint32_t address = h.scratch(length + 1);
    for (std::uint32_t i = 0; i <= length; ++i) h.memory().write8_checked(address + i, 'x');
    return address;
}

}  // namespace kelvra2::test
