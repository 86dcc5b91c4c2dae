/*
 * Follows kernel threads from creation through start, sleep and termination to restart or
 * deletion. Some tests call EarlyKernel directly and inspect the thread record, its memory blocks
 * and its stack words without running guest code. The others build guest threads from lists of
 * steps: a step may queue a kernel call, and the following step finds the result in v0. In those,
 * the threads are spawned and main is booted before h.run, and the order of the logged events
 * proves which thread ran when.
 */
#include <gtest/gtest.h>

#include "kernel/early_kernel.hpp"
#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {
namespace {

using kelvra2::kernel::EarlyKernel;
using quennivar::AllegrexContext;
using quennivar::Runtime;
using State = EarlyKernel::ThreadState;

constexpr std::uint32_t kEntry = 0x08810000;

TEST(ThreadCreation, ChecksAndStackSizes) {
    struct Case {
        std::uint32_t entry;
        std::int32_t priority;
        std::uint32_t stack_size;
        std::int32_t result;  // 0: a new id
        std::uint32_t rounded_stack = 0;
    };
    // Priorities 1 to 127 and stack sizes 512 to 0xFFFFFF00 pass the argument checks, and the rows
    // sit on both sides of these limits. A passing size is rounded up to a multiple of 256, so 600
    // becomes 768 while 512 stays as it is. 0xFFFFFF00 passes the size check and fails only when
    // memory is sought, hence its different code.
    const Case cases[] = {
        {0, 32, 0x1000, static_cast<std::int32_t>(0x80020192)},
        {kEntry + 2, 32, 0x1000, static_cast<std::int32_t>(0x80020192)},
        {kEntry, 0, 0x1000, static_cast<std::int32_t>(0x80020193)},
        {kEntry, 128, 0x1000, static_cast<std::int32_t>(0x80020193)},
        {kEntry, -1, 0x1000, static_cast<std::int32_t>(0x80020193)},
        {kEntry, 32, 511, static_cast<std::int32_t>(0x80020194)},
        {kEntry, 32, 0xFFFFFF01, static_cast<std::int32_t>(0x80020194)},
        {kEntry, 32, 0xFFFFFF00, static_cast<std::int32_t>(0x80020190)},  // no free range that large
        {kEntry, 1, 512, 0, 512},
        {kEntry, 127, 600, 0, 768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.entry) + " " + std::to_string(c.priority) + " " + hex(c.stack_size));
        // A fresh harness for each row keeps the stack of one case from shifting the address
        // expected in the next.
        KernelHarness h;
        EarlyKernel& k = h.kernel();
        const std::int32_t id = k.create_thread("t", c.entry, c.priority, c.stack_size, 0x4000, 0x1234);
        // A refused creation must leave nothing half made: neither a thread record nor a stack
        // block that nobody would free.
        if (c.result != 0) {
            EXPECT_EQ(id, c.result);
            EXPECT_TRUE(k.threads.empty());
            EXPECT_TRUE(k.blocks.empty());
            continue;
        }
        const EarlyKernel::Thread& t = k.threads.at(id);
        EXPECT_EQ(t.state, State::dormant);
        EXPECT_EQ(t.stack_size, c.rounded_stack);
        EXPECT_EQ(t.stack_address, kelvra2::test::kUserHigh - c.rounded_stack) << "taken from the high end";
        EXPECT_EQ(k.blocks.at(t.stack_block).name, "stack:t");
        // Before its first run a thread already carries an error code as its exit status, so a
        // query for the status can tell "not started" from a real result.
        EXPECT_EQ(t.exit_status, static_cast<std::int32_t>(0x800201A2));
    }
    // The arguments here are valid, so the error comes from the kernel having no memory to hand
    // out before it is initialised.
    KernelHarness uninitialised(HarnessOptions{.initialize_kernel = false});
    EXPECT_EQ(uninitialised.kernel().create_thread("t", kEntry, 32, 0x1000, 0, 0),
              static_cast<std::int32_t>(0x80020190));
}

TEST(ThreadCreation, PreparesTheTopOfTheStack) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    // The stack ends at kUserHigh, so this address is the lowest word of the top 256 bytes. The
    // loop below meets it at offset 256 and would read 0xAAAAAAAA if creation did not clear the
    // area.
    h.memory().write32_checked(kelvra2::test::kUserHigh - 0x100, 0xAAAAAAAA);  // stale data is cleared
    const std::int32_t id = k.create_thread("t", kEntry, 32, 0x1000, 0, 0);
    const EarlyKernel::Thread& t = k.threads.at(id);
    const std::uint32_t top = t.stack_address + t.stack_size;
    // The top 256 bytes are reserved for the kernel's own words, and the thread's usable stack
    // begins below them.
    EXPECT_EQ(t.initial_top, top - 256);
    // Walks the 64 words of the reserved area. The thread id sits 64 bytes below the top, the
    // stack's base address 56 below, and the last two words are 0xFFFFFFFF; the remaining words
    // must be zero.
    for (std::uint32_t offset = 256; offset > 0; offset -= 4) {
        std::uint32_t expected = 0;
        if (offset == 64) expected = u32(id);
        if (offset == 56) expected = t.stack_address;
        if (offset == 8 || offset == 4) expected = 0xFFFFFFFF;
        EXPECT_EQ(h.read_word(top - offset), expected) << "top - " << offset;
    }
    // The id is stored a second time in the lowest word of the stack, the far end from where the
    // thread starts.
    EXPECT_EQ(h.read_word(t.stack_address), u32(id));
}

TEST(ThreadStart, ArgumentBlockAndInitialRegisters) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    const std::int32_t id = k.create_thread("t", kEntry, 32, 0x1000, 0, 0x5678);
    const std::uint32_t args = h.scratch(20);
    for (std::uint32_t i = 0; i < 20; ++i) h.memory().write8_checked(args + i, static_cast<std::uint8_t>(i + 1));

    AllegrexContext caller;
    // Starting only readies the thread here. Guest code does not run in this test, so the saved
    // context can be read exactly as the thread would first see it.
    EXPECT_EQ(k.start_thread(caller, id, 20, args), 0u);
    const EarlyKernel::Thread& t = k.threads.at(id);
    // The 20 argument bytes are rounded up to 32, which puts the block at initial_top - 32. The
    // stack pointer then starts another 64 bytes lower, so the thread's own pushes cannot
    // overwrite its arguments.
    const std::uint32_t block = t.initial_top - 32;
    EXPECT_EQ(t.state, State::ready);
    EXPECT_EQ(t.context.gpr[4], 20u);
    EXPECT_EQ(t.context.gpr[5], block);
    EXPECT_EQ(t.context.gpr[29], block - 64);
    EXPECT_EQ(t.context.gpr[26], t.initial_top);
    EXPECT_EQ(t.context.gpr[28], 0x5678u);
    // Register 31 is the return address, so an entry function that simply returns lands on the
    // kernel's exit address.
    EXPECT_EQ(t.context.gpr[31], kelvra2::kernel::kThreadExitAddress);
    EXPECT_EQ(t.context.pc, kEntry);
    EXPECT_EQ(t.context.vfpu_control[0], 0xE4u);
    EXPECT_EQ(t.context.vfpu_control[1], 0xE4u);
    for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(h.memory().read8_checked(block + i), i + 1);

    struct Refusal {
        std::int32_t id;
        std::uint32_t length, address;
        std::uint32_t error;
    };
    const std::int32_t fresh = k.create_thread("fresh", kEntry, 32, 0x200, 0, 0);
    // An unknown id gives 0x80020192 here, not the 0x80020198 that terminate and wakeup give. A
    // thread that is already ready gives 0x800201A4. The last row asks for 0x300 bytes from a
    // 0x200-byte stack, of which 0x100 are reserved, so the block cannot fit.
    const Refusal refusals[] = {
        {999, 0, 0, 0x80020192},          {id, 0, 0, 0x800201A4},
        {fresh, 4, 0, 0x80020192},        {fresh, 16, 0x0A000000, 0x80020192},
        {fresh, 0x300, args, 0x80020190},
    };
    for (const Refusal& r : refusals) {
        EXPECT_EQ(k.start_thread(caller, r.id, r.length, r.address), r.error) << hex(r.length) << " " << hex(r.address);
    }
    // None of the refused starts may change the thread, which must still be startable afterwards.
    EXPECT_EQ(k.threads.at(fresh).state, State::dormant);
}

// Terminating a thread that another waits for wakes the waiter with the
// termination status; the waiter, more urgent, preempts the terminator.
TEST(ThreadEnd, TerminationWakesEndWaiters) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    const auto& calls = h.kernel_calls();
    const std::uint32_t terminate = h.hle("terminate", [&](Runtime&, AllegrexContext& ctx) {
        const std::int32_t caller = k.current_thread;
        const std::uint32_t result = k.terminate_thread(ctx, static_cast<std::int32_t>(ctx.gpr[4]), ctx.gpr[5] != 0);
        // Termination can switch to the woken waiter. An error is therefore written to v0 only
        // while the calling thread is still current; otherwise the write could replace the
        // waiter's own result.
        if (k.current_thread == caller && result != 0) ctx.gpr[2] = result;
    });
    const std::int32_t worker = h.spawn("worker", 40, h.function({[&](Guest& g) { g.call(calls.sleep, {0}); }}));
    h.spawn("waiter", 20,
            h.function({
                [&](Guest& g) {
                    g.call(calls.wait_end, {u32(worker), 0});
                },
                [&](Guest& g) { g.log("worker ended v0=" + hex(g.v0())); },
            }));
    auto report = [&](const char* what) {
        return [&, what](Guest& g) { g.log(std::string(what) + " " + hex(g.v0())); };
    };
    // Main waits 10 microseconds so that both threads block first. The later steps cover a worker
    // that is already dormant, id 0 and an unknown id. The last one shows that deletion changes
    // the rule: a dormant thread is refused by a plain termination but accepted, and removed, when
    // deletion is asked for.
    h.boot(h.function({
        [&](Guest& g) {
            g.call(calls.delay, {10, 0});
        },  // the worker sleeps, the waiter waits
        [&](Guest& g) {
            g.call(terminate, {u32(worker), 0});
        },
        [&](Guest& g) {
            report("terminate")(g);
            g.call(terminate, {u32(worker), 0});
        },
        [&](Guest& g) {
            report("again")(g);
            g.call(terminate, {0, 0});
        },
        [&](Guest& g) {
            report("id 0")(g);
            g.call(terminate, {999, 0});
        },
        [&](Guest& g) {
            report("unknown")(g);
            g.call(terminate, {u32(worker), 1});
        },
        [&](Guest& g) { report("with delete")(g); },
    }));
    h.run();
    EXPECT_EQ(h.events(), (Events{
                              "waiter: worker ended v0=0x800201AC",
                              "main: terminate 0x00000000",
                              "main: again 0x800201A2",
                              "main: id 0 0x80020197",
                              "main: unknown 0x80020198",
                              "main: with delete 0x00000000",
                          }));
    EXPECT_EQ(k.find_thread(worker), nullptr);
}

TEST(ThreadSleep, WakeupsAreBankedAndSleepIsRefusedWhereItCannotBlock) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    const auto& calls = h.kernel_calls();
    const std::int32_t dormant = k.create_thread("dormant", kEntry, 32, 0x1000, 0, 0);
    auto v0 = [](Guest& g, const char* what) { g.log(std::string(what) + " " + hex(g.v0())); };
    // Id 0 names the caller, so the first wakeup is stored for main itself and the next sleep uses
    // it up and returns 0 without blocking. With dispatch off and no wakeup stored, sleep has to
    // block and is refused with 0x800201A7.
    const std::int32_t main = h.boot(h.function({
        [&](Guest& g) { g.call(calls.wakeup, {0}); },  // itself, running: banked
        [&](Guest& g) {
            v0(g, "wakeup self");
            g.call(calls.sleep, {0});
        },
        [&](Guest& g) {
            v0(g, "sleep consumes it");
            g.call(calls.wakeup, {u32(dormant)});
        },
        [&](Guest& g) {
            v0(g, "wakeup dormant");
            g.call(calls.wakeup, {999});
        },
        [&](Guest& g) {
            v0(g, "wakeup unknown");
            // The flag is set directly on the kernel and restored in the next step, so that only
            // the one sleep meets it.
            k.dispatch_enabled = false;
            g.call(calls.sleep, {0});
        },
        [&](Guest& g) {
            v0(g, "sleep without dispatch");
            k.dispatch_enabled = true;
        },
    }));
    h.run();
    EXPECT_EQ(h.events(), (Events{
                              "main: wakeup self 0x00000000",
                              "main: sleep consumes it 0x00000000",
                              "main: wakeup dormant 0x800201A2",
                              "main: wakeup unknown 0x80020198",
                              "main: sleep without dispatch 0x800201A7",
                          }));
    // The stored wakeup was spent once, and the refused sleep did not leave the count negative.
    EXPECT_EQ(k.threads.at(main).wakeup_count, 0);
}

// A thread that ends in the middle of things (inside a guest call made from
// a callback that interrupted its wait, with a wakeup banked) leaves nothing
// of that run behind: restarted, it starts clean and its first sleep
// sleeps.
TEST(ThreadEnd, ARestartedThreadStartsClean) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    const auto& calls = h.kernel_calls();
    std::int32_t cb = 0;
    int runs = 0;
    const std::uint32_t guest_function = h.function({[&](Guest& g) {
        g.log("guest call exits");
        g.call(calls.exit, {7});
    }});
    // Nests a guest call inside the callback, so at the exit the worker has both an open guest
    // call frame and a saved pre-callback context to discard.
    const std::uint32_t guest_call = h.hle("guest_call", [&](Runtime&, AllegrexContext& ctx) {
        k.call_guest_resumable(ctx, guest_function, {1}, 0, EarlyKernel::Action{});
    });
    const std::uint32_t callback = h.function({[&](Guest& g) {
        g.log("callback");
        g.call(guest_call);
    }});
    // Both runs share this entry function, and the counter picks the behaviour. The final step
    // must not be reached in either: the first run exits during its delay, and the second sleeps
    // for good unless a stale wakeup survived.
    const std::uint32_t worker_entry = h.function({
        [&](Guest& g) {
            if (++runs == 1) {
                cb = k.create_callback("cb", callback, 0);
                g.call(calls.delay, {1000, 1});
            } else {
                g.log("run 2 sleeps");
                g.call(calls.sleep, {0});
            }
        },
        [&](Guest& g) { g.log("resumes v0=" + hex(g.v0())); },
    });
    const std::int32_t worker = h.spawn("worker", 20, worker_entry);
    // The order matters: the wakeup arrives while the worker is delaying, so it is banked, and the
    // notification then starts the callback that ends the thread. The restart comes only after the
    // leftover state has been logged, because starting resets and runs the worker at once.
    h.boot(h.function({
        [&](Guest& g) {
            g.call(calls.delay, {10, 0});
        },  // the worker waits with callbacks allowed
        [&](Guest& g) { g.call(calls.wakeup, {u32(worker)}); },
        [&](Guest& g) {
            g.call(calls.notify, {u32(cb), 0});
        },
        [&](Guest& g) {
            const EarlyKernel::Thread& t = k.threads.at(worker);
            g.log("worker ended with " + std::to_string(t.exit_status) +
                  ": frames=" + std::to_string(t.guest_call_frames.size()) +
                  " pre-callback=" + std::to_string(t.pre_callback_context.has_value()) + " queued=" +
                  std::to_string(t.pending_callbacks.size()) + " resume=" + std::to_string(static_cast<int>(t.resume)) +
                  " wakeups=" + std::to_string(t.wakeup_count));
            g.call(calls.start, {u32(worker), 0, 0});
        },
        [&](Guest& g) { g.log("restarted v0=" + hex(g.v0())); },
    }));
    // The deadlock is the wanted outcome. It proves that the second sleep blocked, with the worker
    // as the one thread left waiting.
    EXPECT_EQ(h.run(), kDeadlock + " [blocked: worker (" + std::to_string(worker) + ") sleeping]");
    EXPECT_EQ(h.events(), (Events{
                              "worker: callback",
                              "worker: guest call exits",
                              "main: worker ended with 7: frames=0 pre-callback=0 queued=0 resume=0 wakeups=0",
                              "worker: run 2 sleeps",
                              "main: restarted v0=0x00000000",
                          }));
}

TEST(ThreadEnd, ExitWithDeleteFreesTheStack) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    const std::uint32_t exit_delete =
        h.hle("exit_delete", [&](Runtime&, AllegrexContext& ctx) { k.exit_current_thread(ctx, 3, true); });
    const std::int32_t worker = h.spawn("worker", 20, h.function({[&](Guest& g) { g.call(exit_delete); }}));
    h.boot(h.function({}));
    // One block is the worker's stack, which shows that the boot thread's stack is not counted
    // among the kernel's blocks.
    EXPECT_EQ(k.blocks.size(), 1u);
    EXPECT_EQ(h.run(), kDeadlock);
    EXPECT_EQ(k.find_thread(worker), nullptr);
    EXPECT_TRUE(k.blocks.empty());
    // The returned stack must merge with its free neighbour into one range covering the user area,
    // not stay a separate fragment.
    ASSERT_EQ(k.free_ranges.size(), 1u);
    EXPECT_EQ(k.free_ranges[0].size, kelvra2::test::kUserHigh - kelvra2::test::kUserLow);
}

}  // namespace
}  // namespace kelvra2::test
