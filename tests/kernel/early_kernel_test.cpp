/*
 * Checks the early kernel's set-up, its object ids and its thread scheduling. The set-up tests
 * mostly call the kernel directly, while the scheduling tests give threads to a KernelHarness, run
 * them until nothing can run any more and compare the logged events. A guest function is a list of
 * steps: a thread that makes a kernel call in one step goes on with the next step when the call is
 * over, so a call's v0 is read in the step after it. The kernel last initialised is reached
 * through a process-wide pointer.
 */
#include "kernel/early_kernel.hpp"

#include <gtest/gtest.h>

#include "runtime/thread_identity.hpp"
#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {
namespace {

using kelvra2::kernel::EarlyKernel;
using quennivar::AllegrexContext;
using quennivar::Runtime;
using State = EarlyKernel::ThreadState;

TEST(EarlyKernelSetUp, RefusesEmptyOrInvalidUserRanges) {
    struct Case {
        std::uint32_t low, high;
    };
    // The low end is rounded up and the high end down to 256 bytes. In the second case both
    // 0x09000001 and 0x090001FF become 0x09000100, which leaves nothing between them.
    const Case cases[] = {
        {0x09000000, 0x09000000},  // empty
        {0x09000001, 0x090001FF},  // empty once rounded to 256 bytes
        {0x09100000, 0x09000000},  // reversed
        {0x09F00000, 0x0A100000},  // runs past the end of RAM
        {0x00000000, 0x00001000},  // not guest memory
    };
    for (const Case& c : cases) {
        Runtime runtime(quennivar::kRamSize32);
        EarlyKernel kernel;
        try {
            kernel.initialize(runtime, c.low, c.high);
            ADD_FAILURE() << hex(c.low) << ".." << hex(c.high) << " was accepted";
        } catch (const quennivar::Error& error) {
            EXPECT_STREQ(error.what(), "Invalid early-kernel user memory range");
        }
    }
}

TEST(EarlyKernelSetUp, InitializeResetsTablesAndRegistersTrampolines) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    // Bound before the kernel is initialised again, to show below that bindings are kept while
    // threads, ids and time start afresh.
    k.bind_action(5, [](const EarlyKernel::Action&) { return 9u; });
    h.boot(h.function({}));
    // Moves the id counter on, so that finding 256 in next_uid later proves a reset.
    k.allocate_uid();
    k.now_us = 1234;
    k.dispatch_enabled = false;

    // Both ends are off the 256-byte grid: 0x08900010 goes up to 0x08900100 and 0x090000FF down to
    // 0x09000000. The single free range is therefore 0x00700000 - 0x100 bytes long.
    k.initialize(h.runtime(), 0x08900010, 0x090000FF);
    EXPECT_TRUE(k.threads.empty());
    EXPECT_EQ(k.next_uid, 256);
    EXPECT_EQ(k.current_thread, 0);
    EXPECT_EQ(k.now_us, 0u);
    EXPECT_TRUE(k.dispatch_enabled);
    EXPECT_EQ(k.user_memory_end, 0x09000000u);
    ASSERT_EQ(k.free_ranges.size(), 1u);
    EXPECT_EQ(k.free_ranges[0], (EarlyKernel::FreeRange{0x08900100, 0x00700000 - 0x100}));
    EXPECT_EQ(k.evaluate_action({5, 0, {}}), 9u) << "bindings survive initialisation";
    EXPECT_EQ(kelvra2::kernel::installed_kernel(), &k);
    EXPECT_EQ(h.runtime().function_name(0x08800000), "kelvra2_thread_exit");
    EXPECT_EQ(h.runtime().function_name(0x08800008), "kelvra2_guest_call_return");
    EXPECT_EQ(h.runtime().function_name(0x0880000C), "kelvra2_host_call_return");
}

TEST(EarlyKernelSetUp, EveryObjectTakesTheNextIdOfOneCounter) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    // The boot thread is adopted from the running context and gets no stack block, so it uses up
    // one id where a created thread uses two.
    const std::int32_t boot = h.boot(h.function({}), "module_start", 32);
    const std::int32_t callback = k.create_callback("cb", 0x08810000, 0);
    const std::int32_t other_module = k.allocate_uid();
    const std::int32_t thread = k.create_thread("worker", 0x08810000, 40, 0x1000, 0, 0);
    EXPECT_EQ(boot, 256);
    EXPECT_EQ(callback, 257);
    EXPECT_EQ(other_module, 258);
    EXPECT_EQ(thread, 260) << "the stack block takes 259 first";
    // Ids are shared between threads, callbacks, modules and memory blocks; code that expects a
    // thread's id to follow directly on the previous object's would be off by one.
    EXPECT_EQ(k.threads.at(thread).stack_block, 259);

    const EarlyKernel::Thread& adopted = k.threads.at(boot);
    EXPECT_EQ(adopted.state, State::running);
    EXPECT_EQ(adopted.priority, 32);
    EXPECT_EQ(adopted.entry, h.ctx().pc);
    EXPECT_EQ(adopted.stack_size, 0u);
    EXPECT_EQ(quennivar::current_thread_uid(), 256u);
    EXPECT_STREQ(quennivar::current_thread_name(), "module_start");
}

// The trampolines reach the kernel only through the process-wide pointer:
// once the kernel is gone they must report, not touch freed memory.
TEST(EarlyKernelSetUp, DestroyedKernelIsNoLongerInstalled) {
    struct Case {
        std::uint32_t address;
        const char* stop;
    };
    const Case cases[] = {
        {0x08800000, "A guest thread exited before the early kernel was installed"},
        {0x08800008, "A guest call returned before the early kernel was installed"},
        {0x0880000C, "Guest host-call return without a kernel"},
    };
    // Declared outside the kernels' scope, so the trampolines registered in it can still be called
    // after both kernels are gone.
    Runtime runtime(quennivar::kRamSize32);
    {
        EarlyKernel first;
        first.initialize(runtime, 0x08900000, 0x09FF6000);
        {
            EarlyKernel second;
            // The kernel initialised last takes the place of the first one.
            second.initialize(runtime, 0x08900000, 0x09FF6000);
            EXPECT_EQ(kelvra2::kernel::installed_kernel(), &second);
        }
        // Destroying the installed kernel clears the pointer and does not bring the first one
        // back, although it is still alive; that one has to be initialised again.
        EXPECT_EQ(kelvra2::kernel::installed_kernel(), nullptr);
        first.initialize(runtime, 0x08900000, 0x09FF6000);
        EXPECT_EQ(kelvra2::kernel::installed_kernel(), &first);
    }
    EXPECT_EQ(kelvra2::kernel::installed_kernel(), nullptr);
    for (const Case& c : cases) {
        runtime.ctx.pc = c.address;
        // The call itself succeeds, because the trampoline is still registered, and the failure
        // shows as a stop message on the runtime.
        EXPECT_TRUE(runtime.call_function(c.address, runtime.ctx));
        EXPECT_EQ(runtime.stop_message(), c.stop);
    }
}

// Lower numbers run first; equal priorities run in the order in which they
// became ready, not in id order.
TEST(Scheduling, PriorityFirstThenReadyOrder) {
    KernelHarness h;
    const auto& calls = h.kernel_calls();
    auto runs = [&](Guest& g) { g.log("runs"); };
    h.spawn("low-a", 40, h.function({runs}));
    EarlyKernel& k = h.kernel();
    // x is created first and has the lower id, but y is started first. With equal priorities, y
    // running before x can only come from the order in which they became ready.
    const std::int32_t x = k.create_thread("x", h.function({runs}), 30, 0x1000, 0, 0);
    const std::int32_t y = k.create_thread("y", h.function({runs}), 30, 0x1000, 0, 0);
    h.spawn("urgent", 20, h.function({runs}));
    // main is more urgent than all of them, so nothing preempts it; it starts
    // y before x.
    h.boot(h.function({
               [&](Guest& g) {
                   g.call(calls.start, {static_cast<std::uint32_t>(y), 0, 0});
               },
               [&](Guest& g) {
                   g.call(calls.start, {static_cast<std::uint32_t>(x), 0, 0});
               },
               [&](Guest& g) { g.log("ends"); },
           }),
           "main", 10);

    EXPECT_EQ(h.run(), kDeadlock);
    // main has priority 10 and runs to its end although it makes other threads ready. Then follow
    // 20, the two at 30, and 40.
    EXPECT_EQ(h.events(), (Events{"main: ends", "urgent: runs", "y: runs", "x: runs", "low-a: runs"}));
}

// A thread made ready by a handler preempts the caller only when its
// priority number is strictly lower, and only while dispatch is enabled; the
// caller later resumes after its call with v0 = 0.
TEST(Scheduling, WakeupPreemptsOnlyAMoreUrgentThread) {
    struct Case {
        const char* name;
        std::int32_t sleeper_priority;
        bool dispatch_enabled;
        Events expected;
    };
    // Only the first case switches at once: 20 is below main's priority and dispatch is on. In the
    // other three main goes on, and the sleeper, though ready, has to wait until main ends.
    const Case cases[] = {
        {"more urgent",
         20,
         true,
         {"sleeper: sleeps", "main: wakes sleeper", "sleeper: woken v0=0x00000000", "main: continues v0=0x00000000"}},
        {"equal",
         32,
         true,
         {"sleeper: sleeps", "main: wakes sleeper", "main: continues v0=0x00000000", "sleeper: woken v0=0x00000000"}},
        {"less urgent",
         40,
         true,
         {"sleeper: sleeps", "main: wakes sleeper", "main: continues v0=0x00000000", "sleeper: woken v0=0x00000000"}},
        {"dispatch disabled",
         20,
         false,
         {"sleeper: sleeps", "main: wakes sleeper", "main: continues v0=0x00000000", "sleeper: woken v0=0x00000000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelHarness h;
        EarlyKernel& k = h.kernel();
        const auto& calls = h.kernel_calls();
        const std::int32_t sleeper = h.spawn("sleeper", c.sleeper_priority,
                                             h.function({
                                                 [&](Guest& g) {
                                                     g.log("sleeps");
                                                     g.call(calls.sleep, {0});
                                                 },
                                                 [&](Guest& g) { g.log("woken v0=" + hex(g.v0())); },
                                             }));
        h.boot(h.function({
            // main first lets the sleeper run and fall asleep.
            [&](Guest& g) {
                g.call(calls.delay, {10, 0});
            },
            [&](Guest& g) {
                g.log("wakes sleeper");
                // Set before the wakeup call, since it is during that call that the kernel decides
                // whether to switch.
                k.dispatch_enabled = c.dispatch_enabled;
                g.call(calls.wakeup, {static_cast<std::uint32_t>(sleeper)});
            },
            [&](Guest& g) {
                // v0 is 0 in every case, also when the sleeper ran in between and used v0 itself,
                // so main's result is kept with its own registers.
                g.log("continues v0=" + hex(g.v0()));
                k.dispatch_enabled = true;
            },
        }));
        h.run();
        EXPECT_EQ(h.events(), c.expected);
    }
}

// complete_call: the last step of a handler that made another thread ready.
TEST(Scheduling, CompleteCallPreemptsWithTheResultSaved) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    const auto& calls = h.kernel_calls();
    // Stands for a handler that blocks its caller: the worker stays in this wait until release
    // wakes it.
    const std::uint32_t block =
        h.hle("block", [&](Runtime&, AllegrexContext& ctx) { k.wait_current(ctx, k.make_wait("event", 0)); });
    const std::uint32_t release = h.hle("release", [&](Runtime&, AllegrexContext& ctx) {
        // Register 4 holds the first argument of the guest call, here the worker's id.
        k.wake_thread(static_cast<std::int32_t>(ctx.gpr[4]), 0);
        // Has to come after wake_thread, because it is here that the more urgent worker takes
        // over. The result 0x1234 is stored for main first, so main finds it in v0 once the worker
        // has finished.
        k.complete_call(ctx, 0x1234);
    });
    const std::int32_t worker = h.spawn("worker", 20,
                                        h.function({
                                            [&](Guest& g) { g.call(block); },
                                            [&](Guest& g) { g.log("runs"); },
                                        }));
    h.boot(h.function({
        [&](Guest& g) { g.call(calls.yield, {0x55}); },
        [&](Guest& g) {
            g.log("nothing ready: v0=" + hex(g.v0()));
            // Without this delay the worker would not yet be waiting when release tries to wake
            // it.
            g.call(calls.delay, {10, 0});  // lets the worker block
        },
        [&](Guest& g) { g.call(release, {static_cast<std::uint32_t>(worker)}); },
        [&](Guest& g) { g.log("resumed v0=" + hex(g.v0())); },
    }));
    h.run();
    EXPECT_EQ(h.events(),
              (Events{"main: nothing ready: v0=0x00000055", "worker: runs", "main: resumed v0=0x00001234"}));
}

// When nothing can run again, the run stops with the deadlock message and the
// blocked threads in id order; no thread is left running.
TEST(Scheduling, DeadlockReportListsEveryBlockedThread) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    const auto& calls = h.kernel_calls();
    // The name given to make_wait is the text that the deadlock report shows after the thread's
    // id.
    const std::uint32_t block =
        h.hle("block", [&](Runtime&, AllegrexContext& ctx) { k.wait_current(ctx, k.make_wait("semaphore lock", 0)); });
    // Each thread takes two ids: its stack block's, then its own.
    h.spawn("waiter", 30, h.function({[&](Guest& g) { g.call(block); }}));              // 257
    h.spawn("done", 30, h.function({[&](Guest& g) { g.log("ends"); }}));                // 259
    h.spawn("sleeper", 30, h.function({[&](Guest& g) { g.call(calls.sleep, {0}); }}));  // 261
    // The value returned by the thread's function becomes its exit status, as checked below.
    h.boot(h.function({[&](Guest& g) { g.ret(7); }}));  // 262, returns to the exit trampoline

    // done and main have ended and are left out, since the report names blocked threads and not
    // every thread that exists. The two remaining ones come in id order, 257 before 261.
    EXPECT_EQ(h.run(), kDeadlock + " [blocked: waiter (257) semaphore lock, sleeper (261) sleeping]");
    EXPECT_EQ(k.current_thread, 0);
    // With no thread left running, the identity kept outside the kernel must be cleared as well,
    // or later output would be put down to the last thread that ran.
    EXPECT_EQ(quennivar::current_thread_uid(), quennivar::kNoThread);
    EXPECT_STREQ(quennivar::current_thread_name(), "idle");
    EXPECT_EQ(k.threads.at(262).state, State::dormant);
    EXPECT_EQ(k.threads.at(262).exit_status, 7);
    // The same text that the stop message carries after its fixed part, so it can still be asked
    // for once the run is over.
    EXPECT_EQ(k.describe_threads(), " [blocked: waiter (257) semaphore lock, sleeper (261) sleeping]");
}

TEST(Scheduling, NothingBlockedGivesAnEmptyReport) {
    KernelHarness h;
    h.boot(h.function({}));
    // main has ended and nothing waits, so the message stands alone, without an empty pair of
    // brackets.
    EXPECT_EQ(h.run(), kDeadlock);
}

}  // namespace
}  // namespace kelvra2::test
