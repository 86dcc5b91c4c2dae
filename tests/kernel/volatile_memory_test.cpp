/*
 * Checks the lock on the guest's volatile memory region, 0x400000 bytes at 0x08400000, through its
 * try-lock, lock and unlock calls. One test plays a fixed list of calls to show which error wins
 * and how the state moves. The others run threads that block on the lock, or call it where
 * blocking is not allowed, and compare logged events, returned words and the region's address and
 * size as written through the caller's pointers. A lock that is released with lockers still
 * blocked passes straight to one of them and does not become free in between.
 */
#include "kernel/volatile_memory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/kernel/support/call_sequence.hpp"
#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {
namespace {

using kelvra2::kernel::EarlyKernel;
using kelvra2::kernel::VolatileMemory;
using quennivar::AllegrexContext;
using quennivar::Runtime;

constexpr const char* kSuspend = "sceSuspendForUser";
constexpr std::uint32_t kBadPointer = 0x0A000000 - 2;  // its 4 bytes run past the end of RAM

// Shared set-up for the tests below. h must stay declared before memory: members are built in
// declaration order and memory is built from h.kernel().
struct Volatile {
    KernelHarness h;
    VolatileMemory memory{h.kernel()};
    std::uint32_t try_lock = 0, lock = 0, unlock = 0;

    Volatile() {
        memory.install(h.runtime());
        try_lock = h.stub(kSuspend, 0xA14F40B2);
        lock = h.stub(kSuspend, 0x3E0271D3);
        unlock = h.stub(kSuspend, 0xA569E425);
    }
};

TEST(VolatileMemory, HandlerAnswersInTheirOrder) {
    Volatile v;
    const std::uint32_t address = v.h.word(0);
    const std::uint32_t size = v.h.word(0);
    struct Row {
        const char* what;
        StubCall call;
        std::uint32_t expected;
    };
    // One lock serves the whole list, so the order counts. Rows with two faults show which check
    // comes first: mode 1 with a bad pointer gives 0x80000107, not 0x80000103. The unlock that
    // answers 0x800201AE also proves that none of the refused calls above it took the lock. A
    // pointer of 0 is accepted and means that the word is not wanted.
    const Row rows[] = {
        {"try-lock: mode before pointers", {v.try_lock, {1, kBadPointer, 0}}, 0x80000107},
        {"try-lock: address pointer outside memory", {v.try_lock, {0, kBadPointer, 0}}, 0x80000103},
        {"try-lock: size pointer outside memory", {v.try_lock, {0, 0, kBadPointer}}, 0x80000103},
        {"lock: mode before pointers", {v.lock, {2, kBadPointer, 0}}, 0x80000107},
        {"lock: size pointer outside memory", {v.lock, {0, address, kBadPointer}}, 0x80000103},
        {"unlock: mode before the state", {v.unlock, {1}}, 0x80000107},
        {"unlock: not locked", {v.unlock, {0}}, 0x800201AE},
        {"try-lock: no pointers", {v.try_lock, {0, 0, 0}}, 0},
        {"try-lock: taken", {v.try_lock, {0, address, size}}, 0x802B0200},
        {"unlock", {v.unlock, {0}}, 0},
        {"lock: free", {v.lock, {0, address, size}}, 0},
        {"unlock again", {v.unlock, {0}}, 0},
    };
    std::vector<StubCall> calls;
    for (const Row& row : rows) calls.push_back(row.call);
    const auto results = run_calls(v.h, calls);
    ASSERT_EQ(results.size(), std::size(rows));
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], rows[i].expected) << rows[i].what;
    EXPECT_EQ(v.h.read_word(address), 0x08400000u) << "written by the lock, not by the refused try-lock";
    EXPECT_EQ(v.h.read_word(size), 0x400000u);
    EXPECT_FALSE(v.memory.locked());
}

// main holds the lock; A and B block on it in that order. Each unlock hands
// the lock to the next blocked locker, whose pointers are written only then;
// the last unlock frees it.
TEST(VolatileMemory, LockIsHandedFromHolderToWaiterInOrder) {
    // Main takes the lock at 0, A blocks on it at 10 and B at 20, and main unlocks at 100. A lower
    // priority number is more urgent, so A (20) runs before main (30) gets back from its own
    // unlock call.
    Volatile v;
    const auto& calls = v.h.kernel_calls();
    struct Words {
        std::uint32_t address;
        std::uint32_t size;
    };
    const Words a{v.h.word(0), v.h.word(0)};
    const Words b{v.h.word(0), v.h.word(0)};
    // Reads guest memory at the moment of logging, so each event shows what both lockers had
    // received by then.
    auto words = [&](const Words& w) { return hex(v.h.read_word(w.address)) + "/" + hex(v.h.read_word(w.size)); };
    auto locker = [&](std::uint32_t arrival, const Words& mine) {
        // arrival is captured by value because the steps run later, inside v.h.run(), when this
        // call to locker has already returned.
        return v.h.function({
            [&calls, arrival](Guest& g) {
                g.call(calls.delay, {arrival, 0});
            },
            call_step({v.lock, {0, mine.address, mine.size}}),
            [&](Guest& g) {
                g.log("locked v0=" + hex(g.v0()) + " at " + std::to_string(g.now()) + " A=" + words(a) +
                      " B=" + words(b));
                make_call(g, {v.unlock, {0}});
            },
            [&](Guest& g) { g.log("unlocked v0=" + hex(g.v0()) + " locked=" + std::to_string(v.memory.locked())); },
        });
    };
    v.h.spawn("A", 20, locker(10, a));
    v.h.spawn("B", 20, locker(20, b));
    // The delay to 100 leaves time for both lockers to arrive and block before the unlock.
    v.h.boot(v.h.function({
                 call_step({v.try_lock, {0, 0, 0}}),
                 [&](Guest& g) {
                     g.call(calls.delay, {100, 0});
                 },
                 [&](Guest& g) {
                     g.log("before unlock A=" + words(a) + " B=" + words(b));
                     make_call(g, {v.unlock, {0}});
                 },
                 [](Guest& g) { g.log("unlocked v0=" + hex(g.v0())); },
             }),
             "main", 30);
    v.h.run();
    const std::string none = "0x00000000/0x00000000";
    const std::string region = "0x08400000/0x00400000";
    // A's unlock reports locked=1 because B already holds the lock by then, though B has not run
    // yet. Main made the first unlock but logs its return last, after A and B have finished.
    EXPECT_EQ(v.h.events(), (Events{
                                "main: before unlock A=" + none + " B=" + none,
                                "A: locked v0=0x00000000 at 100 A=" + region + " B=" + none,
                                // B is no more urgent than A, so A goes on.
                                "A: unlocked v0=0x00000000 locked=1",
                                "B: locked v0=0x00000000 at 100 A=" + region + " B=" + region,
                                "B: unlocked v0=0x00000000 locked=0",
                                "main: unlocked v0=0x00000000",
                            }));
}

// A caller that may not block learns where the region is but does not get
// the lock, even when it is free.
TEST(VolatileMemory, LockRefusedWhereTheCallerCannotBlock) {
    enum class Where { interrupts_disabled, dispatch_disabled, interrupt_handler };
    struct Case {
        const char* name;
        Where where;
        std::uint32_t expected;
    };
    // The two disabled states share one code, while an interrupt handler gets its own.
    const Case cases[] = {
        {"interrupts disabled", Where::interrupts_disabled, 0x800201A7},
        {"dispatch disabled", Where::dispatch_disabled, 0x800201A7},
        {"interrupt handler", Where::interrupt_handler, 0x80020064},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Volatile v;
        EarlyKernel& k = v.h.kernel();
        const auto& calls = v.h.kernel_calls();
        const std::uint32_t address = v.h.word(0);
        const std::uint32_t size = v.h.word(0);
        // A marker that matches no expected code, so a call that never ran fails the comparison.
        std::uint32_t result = 0xDEAD;
        const std::uint32_t handler = v.h.function({
            call_step({v.lock, {0, address, size}}),
            [&](Guest& g) {
                result = g.v0();
                g.ret(0);
            },
        });
        std::vector<kelvra2::test::Step> steps;
        if (c.where == Where::interrupt_handler) {
            steps.push_back([&](Guest& g) {
                k.run_interrupt_handler({handler, {}, 0, "lock test", {}});
                g.call(calls.yield, {0});  // the handler runs first
            });
        } else {
            // The flag is cleared from inside the running thread, right before the lock call.
            steps.push_back([&](Guest& g) {
                (c.where == Where::interrupts_disabled ? k.interrupts_enabled : k.dispatch_enabled) = false;
                make_call(g, {v.lock, {0, address, size}});
            });
            steps.push_back([&](Guest& g) {
                result = g.v0();
                // Sets both flags, whichever was cleared, before the thread goes on to its end.
                k.interrupts_enabled = k.dispatch_enabled = true;
            });
        }
        v.h.boot(v.h.function(std::move(steps)));
        v.h.run();
        EXPECT_EQ(result, c.expected);
        // The address and size are written although the call returned an error.
        EXPECT_EQ(v.h.read_word(address), 0x08400000u);
        EXPECT_EQ(v.h.read_word(size), 0x400000u);
        EXPECT_FALSE(v.memory.locked());
    }
}

// A blocked locker that was terminated meanwhile is dropped by the next
// unlock, which hands the lock to the one behind it.
TEST(VolatileMemory, UnlockSkipsLockersThatNoLongerWait) {
    // Main holds the lock while A blocks at 10 and B at 20. At 100 main terminates A and then
    // unlocks, so the lock must go to B, and A must log nothing.
    Volatile v;
    EarlyKernel& k = v.h.kernel();
    const auto& calls = v.h.kernel_calls();
    const std::uint32_t terminate = v.h.hle("terminate", [&k](Runtime&, AllegrexContext& ctx) {
        const std::int32_t caller = k.current_thread;
        const std::uint32_t result = k.terminate_thread(ctx, static_cast<std::int32_t>(ctx.gpr[4]), false);
        // Terminating can switch threads, and ctx would then hold another thread's registers. The
        // result is stored in v0 just when the caller is still the current thread.
        if (k.current_thread == caller) ctx.gpr[2] = result;
    });
    // Unlike the lockers above, this one never unlocks, so B still holds the lock when the run
    // ends.
    auto locker = [&](std::uint32_t arrival) {
        return v.h.function({
            [&calls, arrival](Guest& g) {
                g.call(calls.delay, {arrival, 0});
            },
            call_step({v.lock, {0, 0, 0}}),
            [](Guest& g) { g.log("locked at " + std::to_string(g.now())); },
        });
    };
    const std::int32_t a = v.h.spawn("A", 20, locker(10));
    v.h.spawn("B", 20, locker(20));
    v.h.boot(v.h.function({
                 call_step({v.try_lock, {0, 0, 0}}),
                 [&](Guest& g) {
                     g.call(calls.delay, {100, 0});
                 },
                 call_step({terminate, {static_cast<std::uint32_t>(a)}}),
                 call_step({v.unlock, {0}}),
             }),
             "main", 30);
    v.h.run();
    EXPECT_EQ(v.h.events(), Events{"B: locked at 100"});
    EXPECT_TRUE(v.memory.locked());
}

}  // namespace
}  // namespace kelvra2::test
