/*
 * Drives the startup module's import handlers through guest stubs and checks both the v0 that
 * calls leave and the state kept on the host object. The first test sends one flat list of calls
 * through run_calls. The second writes its steps by hand, because some of its calls are refused
 * and end the run part way. A fresh fixture per test and per lock case keeps counts from carrying
 * over.
 */
#include "kernel/startup_services.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/early_kernel.hpp"
#include "tests/kernel/support/call_sequence.hpp"
#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {
namespace {

using kelvra2::StartupHle;

struct Startup {
    KernelHarness h;
    StartupHle startup;
    std::uint32_t power_lock = 0, power_unlock = 0, power_tick = 0;
    std::uint32_t set_sdk = 0, set_compiler = 0, set_gpo = 0;
    std::vector<std::uint32_t> data_cache;

    Startup() {
        startup.install(h.runtime());
        power_lock = h.stub("sceSuspendForUser", 0xEADB1BD7);
        power_unlock = h.stub("sceSuspendForUser", 0x3AEE7261);
        power_tick = h.stub("sceSuspendForUser", 0x090CCB3F);
        set_sdk = h.stub("SysMemUserForUser", 0x7591C7DB);
        set_compiler = h.stub("SysMemUserForUser", 0xF77D77CB);
        set_gpo = h.stub("UtilsForUser", 0x6AD345D7);
        for (std::uint32_t nid : {0x79D1C3FAu, 0xB435DEC5u, 0x3EE30821u, 0x34B9FA9Eu}) {
            data_cache.push_back(h.stub("UtilsForUser", nid));
        }
    }
};

TEST(StartupServices, VersionsGpoTicksAndDataCache) {
    Startup s;
    // Taken before any guest call, so the later check shows that it reads the live value and not a
    // snapshot.
    const auto getter = s.startup.sdk_version_getter();
    EXPECT_EQ(getter(), 0u) << "before the game reports one";
    EXPECT_EQ(s.startup.report_line(), "SDK: 0x00000000 compiler: 0x00000000");

    // The two SDK values differ so that overwriting shows, and the ticks pass 7 and 0 to show that
    // both arguments count.
    std::vector<StubCall> calls = {
        {s.set_sdk, {0x06020010}}, {s.set_sdk, {0x06060010}}, {s.set_compiler, {0x00030306}},
        {s.set_gpo, {0x1234}},     {s.power_tick, {7}},       {s.power_tick, {0}},
    };
    // Ranged writebacks do not look at their range, even one outside memory.
    for (std::uint32_t stub : s.data_cache) calls.push_back({stub, {0xFFFFFFF0, 0x100}});
    // Comparing whole vectors also catches a run that stopped early, since its result list would
    // be shorter.
    std::vector<std::uint32_t> expected(calls.size(), 0);
    const auto results = run_calls(s.h, calls);
    EXPECT_EQ(results, expected);

    EXPECT_EQ(s.startup.sdk_version, 0x06060010u) << "the last value wins";
    EXPECT_EQ(getter(), 0x06060010u) << "the getter answers with the current value";
    EXPECT_EQ(s.startup.compiler_version, 0x00030306u);
    // Of 0x1234 just the low eight bits, 0x34, are kept.
    EXPECT_EQ(s.startup.gpo, 0x34u);
    EXPECT_EQ(s.startup.power_ticks, 2u);
    EXPECT_EQ(s.startup.report_line(), "SDK: 0x06060010 compiler: 0x00030306");
}

TEST(StartupServices, PowerLocks) {
    constexpr const char* kLockStop = "Unmodeled sceKernelPowerLock mode or lock overflow";
    constexpr const char* kUnlockStop = "Unmodeled sceKernelPowerUnlock mode or unbalanced unlock";
    struct Case {
        const char* name;
        std::uint32_t locks_before;
        std::vector<std::pair<bool, std::uint32_t>> calls;  // (lock, mode)
        std::vector<std::uint32_t> results;                 // v0 after each call that returned
        std::uint32_t locks_after;
        std::string stop;  // empty: the thread ran to its end
    };
    // A refused call yields no result: "third unlock" makes three calls but lists two results. In
    // the overflow case one more lock would wrap 0xFFFFFFFF to 0, so the count must stay put.
    const Case cases[] = {
        {"balanced", 0, {{true, 0}, {true, 0}, {false, 0}, {false, 0}}, {0, 0, 0, 0}, 0, ""},
        {"third unlock", 0, {{true, 0}, {false, 0}, {false, 0}}, {0, 0}, 0, kUnlockStop},
        {"lock mode 1 with no lock held", 0, {{true, 1}}, {}, 0, kLockStop},
        {"unlock mode 1 with a lock held", 1, {{false, 1}}, {}, 1, kUnlockStop},
        {"lock overflow", 0xFFFFFFFF, {{true, 0}}, {}, 0xFFFFFFFF, kLockStop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Startup s;
        // Set directly, since a count of 0xFFFFFFFF cannot be reached by calls in a test.
        s.startup.power_locks = c.locks_before;
        std::vector<std::uint32_t> results;
        std::vector<kelvra2::test::Step> steps;
        // There is one step more than there are calls. Step i stores the v0 of call i - 1 before
        // making call i, and the last step just stores.
        for (std::size_t i = 0; i <= c.calls.size(); ++i) {
            // The index is copied because the loop variable changes before the steps run; the rest
            // is captured by reference and outlives run() below.
            steps.push_back([&, i](Guest& g) {
                if (i > 0) results.push_back(g.v0());
                if (i == c.calls.size()) return;
                const auto [lock, mode] = c.calls[i];
                make_call(g, {lock ? s.power_lock : s.power_unlock, {mode}});
            });
        }
        s.h.boot(s.h.function(std::move(steps)));
        const std::string stop = s.h.run();
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(s.startup.power_locks, c.locks_after);
        if (c.stop.empty()) {
            EXPECT_EQ(stop, kelvra2::kernel::kDeadlockMessage) << "every thread has ended";
        } else {
            EXPECT_EQ(stop, c.stop);
            // gpr[2] is v0, which make_call filled with the marker just before the call.
            EXPECT_EQ(s.h.ctx().gpr[2], kelvra2::test::kUnwrittenV0) << "a refused call leaves v0 alone";
        }
    }
}

}  // namespace
}  // namespace kelvra2::test
