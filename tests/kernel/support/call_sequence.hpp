#pragma once
// Import calls made one after another by a scripted guest thread, for tests
// that look at the answers of a module's handlers through their stubs.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {

// Loads a0 onward with the arguments.
inline void load_arguments(Guest& g, const std::vector<std::uint32_t>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) g.ctx.gpr[4 + i] = args[i];
}

// One call of a handler and the v0 it must give.
struct Call {
    std::string label;
    std::uint32_t stub;
    std::vector<std::uint32_t> args;  // a0 onward
    std::uint32_t expected;
    // Runs on the calling thread just before the call, after the arguments
    // are set: may set more registers or change kernel state.
    Step before = {};
};

// Makes a boot thread "main" (priority 32) make the calls in turn, then end,
// and checks each v0; blocking calls resume when their thread runs again.
// Returns the run's stop message.
inline std::string expect_calls(KernelHarness& h, const std::vector<Call>& calls) {
    std::vector<std::uint32_t> results;
    std::vector<Step> steps;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        steps.push_back([&results, &calls, i](Guest& g) {
            if (i != 0) results.push_back(g.v0());
            const Call& call = calls[i];
            load_arguments(g, call.args);
            if (call.before) call.before(g);
            g.call(call.stub);
        });
    }
    steps.push_back([&results](Guest& g) { results.push_back(g.v0()); });
    h.boot(h.function(std::move(steps)));
    const std::string stop = h.run();
    EXPECT_EQ(results.size(), calls.size()) << stop;
    for (std::size_t i = 0; i < calls.size() && i < results.size(); ++i) {
        EXPECT_EQ(hex(results[i]), hex(calls[i].expected)) << calls[i].label;
    }
    return stop;
}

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
    load_arguments(g, call.args);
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
    for (std::uint32_t i = 0; i < text.size(); ++i)
        h.memory().write8_checked(address + i, static_cast<std::uint8_t>(text[i]));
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
