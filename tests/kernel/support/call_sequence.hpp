#pragma once
// Tables of import calls for handler tests: the boot thread makes the calls
// one after another through their stubs and each call's v0 is checked.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {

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
            for (std::size_t a = 0; a < call.args.size(); ++a) g.ctx.gpr[4 + a] = call.args[a];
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

}  // namespace kelvra2::test
