#pragma once
// Calls of a module's handlers at chosen guest times, made by one scripted
// guest thread, with what each call answered and when it returned: the
// shape of the display and controller tests, whose answers depend on where
// guest time stands and whose blocking calls return later.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/kernel/support/call_sequence.hpp"
#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {

struct TimedCall {
    std::uint64_t at = 0;  // the guest time to wait for first (none when it has passed)
    std::uint32_t stub = 0;
    std::vector<std::uint32_t> args;
    Step before = {};  // runs just before the call, after the arguments are set
};

struct Answer {
    std::uint32_t v0 = 0;
    std::uint64_t returned_at = 0;

    bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Answer& answer) {
    return out << "{" << hex(answer.v0) << " at " << answer.returned_at << "}";
}

// Boots a thread "main" that makes the calls in order, each at or after its
// time; the answers in call order.
inline std::vector<Answer> run_timed_calls(KernelHarness& h, const std::vector<TimedCall>& calls) {
    const std::uint32_t delay = h.kernel_calls().delay;
    std::vector<Answer> answers;
    std::vector<Step> steps;
    for (std::size_t i = 0; i <= calls.size(); ++i) {
        steps.push_back([&answers, &calls, delay, i](Guest& g) {
            if (i > 0) answers.push_back({g.v0(), g.now()});
            if (i < calls.size() && calls[i].at > g.now()) {
                g.call(delay, {static_cast<std::uint32_t>(calls[i].at - g.now()), 0});
            }
        });
        if (i == calls.size()) break;
        steps.push_back([&calls, i](Guest& g) {
            g.ctx.gpr[2] = kUnwrittenV0;
            load_arguments(g, calls[i].args);
            if (calls[i].before) calls[i].before(g);
            g.call(calls[i].stub);
        });
    }
    h.boot(h.function(std::move(steps)));
    const std::string stop = h.run();
    EXPECT_EQ(answers.size(), calls.size()) << stop;
    return answers;
}

}  // namespace kelvra2::test
