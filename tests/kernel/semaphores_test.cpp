/*
 * Drives the semaphore and event-flag handlers of SyncObjects as guest code would, and checks
 * results, wake-up order, times and the guest words they write. A typical test creates an object
 * through Sync, spawns guest threads made of short steps, lets run() play the schedule and
 * compares the event log. A step makes at most one stubbed call, and the step after it sees that
 * call's result in v0 once the thread continues. Delays on the simulated clock fix the order in
 * which threads arrive, and a lower priority number means a more urgent thread.
 */
#include "kernel/semaphores.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tests/kernel/support/call_sequence.hpp"
#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {
namespace {

using kelvra2::kernel::EarlyKernel;
using kelvra2::kernel::register_sync;
using kelvra2::kernel::SyncObjects;
using quennivar::AllegrexContext;

constexpr std::uint32_t kCreated = 0xC0C0C0C0;  // stands for "a new id" in the tables

// The harness with the semaphores and event flags registered, and stubs for
// their eleven handlers.
struct Sync {
    KernelHarness h;
    // Built from the harness's kernel, so it has to stay declared after h; it is also destroyed
    // before it.
    SyncObjects objects{h.kernel()};
    std::uint32_t create_sema = 0, delete_sema = 0, signal_sema = 0, wait_sema = 0;
    std::uint32_t create_flag = 0, delete_flag = 0, set_flag = 0, clear_flag = 0;
    std::uint32_t wait_flag = 0, wait_flag_cb = 0, flag_status = 0;

    Sync() {
        register_sync(objects, h.runtime());
        create_sema = h.stub(kThreadMan, 0xD6DA4BA1);
        delete_sema = h.stub(kThreadMan, 0x28B6489C);
        signal_sema = h.stub(kThreadMan, 0x3F53E640);
        wait_sema = h.stub(kThreadMan, 0x4E3A1105);
        create_flag = h.stub(kThreadMan, 0x55C20A00);
        delete_flag = h.stub(kThreadMan, 0xEF9E4C70);
        set_flag = h.stub(kThreadMan, 0x1FB15A32);
        clear_flag = h.stub(kThreadMan, 0x812346E4);
        wait_flag = h.stub(kThreadMan, 0x402FCF22);
        wait_flag_cb = h.stub(kThreadMan, 0x328C546A);
        flag_status = h.stub(kThreadMan, 0xA66B0120);
    }

    // Objects made before any thread runs go straight to the create handlers;
    // the tests of the creates go through the stubs.
    std::uint32_t semaphore(const std::string& name, std::uint32_t attributes, std::int32_t count,
                            std::int32_t maximum) {
        // Fills the registers as a guest call would: 4 to 7 are a0 to a3 in the MIPS convention,
        // and the result comes back in 2, v0. The result is not checked, so a refused create would
        // hand its error code to the test as if it were an id.
        AllegrexContext ctx{};
        ctx.gpr[4] = guest_string(h, name);
        ctx.gpr[5] = attributes;
        ctx.gpr[6] = u32(count);
        ctx.gpr[7] = u32(maximum);
        objects.sceKernelCreateSema(h.runtime(), ctx);
        return ctx.gpr[2];
    }
    std::uint32_t event_flag(const std::string& name, std::uint32_t attributes, std::uint32_t pattern) {
        AllegrexContext ctx{};
        ctx.gpr[4] = guest_string(h, name);
        ctx.gpr[5] = attributes;
        // Becomes both the initial and the current pattern of the flag.
        ctx.gpr[6] = pattern;
        objects.sceKernelCreateEventFlag(h.runtime(), ctx);
        return ctx.gpr[2];
    }
    // Dereferences the lookup directly, and the lookup yields null for an id that is gone. Tests
    // that delete an object therefore call find_semaphore or find_event_flag themselves and look
    // at the pointer.
    const SyncObjects::Semaphore& sema(std::uint32_t id) const {
        return *objects.find_semaphore(static_cast<std::int32_t>(id));
    }
    const SyncObjects::EventFlag& flag(std::uint32_t id) const {
        return *objects.find_event_flag(static_cast<std::int32_t>(id));
    }
};

// ---- Creation ----

TEST(Semaphores, CreateChecksNameThenAttributesThenCounts) {
    struct Case {
        const char* name;
        std::uint32_t name_length;  // 99: an address outside guest memory; 32: no NUL among 32 bytes
        std::uint32_t attributes;
        std::int32_t initial;
        std::int32_t maximum;
        std::uint32_t expected;
    };
    // Rows with several bad arguments fix the order of the checks. The row with the unreadable
    // name also has a bad attribute and bad counts but must report the name error 0x800200D2; the
    // next row has a good name and must report the attribute before its counts.
    const Case cases[] = {
        {"31-character name", 31, 0, 0, 1, kCreated},
        {"initial count equals the maximum", 4, 0, 5, 5, kCreated},
        {"priority attribute", 4, 0x100, 0, 1, kCreated},
        {"32 bytes without NUL", 32, 0, 0, 1, 0x800200D2},
        {"name outside memory before attributes", 99, 0x200, -1, 0, 0x800200D2},
        {"attribute 0x200 before counts", 4, 0x200, -1, 0, 0x80020191},
        {"negative initial count", 4, 0, -1, 5, 0x800201BD},
        {"maximum 0", 4, 0, 0, 0, 0x800201BD},
        {"initial above maximum", 4, 0, 6, 5, 0x800201BD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sync s;
        // Matters just for rows that succeed, where it is compared with the stored name. The cap
        // at 31 leaves room for the NUL in a 32-byte field.
        const std::string name(c.name_length == 99 ? 0 : std::min<std::uint32_t>(c.name_length, 31), 'n');
        const std::uint32_t address = c.name_length == 99   ? 0x00000000
                                      : c.name_length == 32 ? unterminated_bytes(s.h, 32)
                                                            : guest_string(s.h, name);
        // If next_uid is 256, the thread that makes the calls becomes 256 and the semaphore 257.
        // After a refused create next_uid must still stand at 257.
        const std::int32_t next_id = s.h.kernel().next_uid + 1;  // the boot thread takes one first
        // u32 passes a negative count as its bit pattern, so -1 reaches the handler as 0xFFFFFFFF
        // and must be read there as signed.
        const auto results = run_calls(s.h, {{s.create_sema, {address, c.attributes, u32(c.initial), u32(c.maximum)}}});
        if (c.expected != kCreated) {
            EXPECT_EQ(results, std::vector<std::uint32_t>{c.expected});
            EXPECT_EQ(s.h.kernel().next_uid, next_id) << "a refused create takes no id";
            continue;
        }
        // Asserted, not just expected, because the next line dereferences the object found under
        // this id.
        ASSERT_EQ(results, std::vector<std::uint32_t>{u32(next_id)});
        const SyncObjects::Semaphore& sema = s.sema(results[0]);
        EXPECT_EQ(sema.name, name);
        EXPECT_EQ(sema.attributes, c.attributes);
        EXPECT_EQ(sema.count, c.initial);
        EXPECT_EQ(sema.maximum, c.maximum);
    }
}

TEST(EventFlags, CreateChecksNameThenAttributes) {
    struct Case {
        const char* name;
        bool readable_name;
        std::uint32_t attributes;
        std::uint32_t expected;
    };
    // 0x300 combines 0x100 and 0x200, which are both valid here, whereas a semaphore refuses
    // 0x200. The last row also carries the bad attribute 0x400, so it shows that the name is
    // checked first.
    const Case cases[] = {
        {"both attributes", true, 0x300, kCreated},
        {"no attributes", true, 0, kCreated},
        {"attribute 0x400", true, 0x400, 0x80020191},
        {"unreadable name before attributes", false, 0x400, 0x800200D2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sync s;
        const std::uint32_t address = c.readable_name ? guest_string(s.h, "flag") : unterminated_bytes(s.h, 32);
        const auto results = run_calls(s.h, {{s.create_flag, {address, c.attributes, 0xA5}}});
        ASSERT_EQ(results.size(), 1u);
        if (c.expected != kCreated) {
            EXPECT_EQ(results[0], c.expected);
            continue;
        }
        const SyncObjects::EventFlag& flag = s.flag(results[0]);
        EXPECT_EQ(flag.name, "flag");
        EXPECT_EQ(flag.attributes, c.attributes);
        EXPECT_EQ(flag.pattern, 0xA5u);
        EXPECT_EQ(flag.initial_pattern, 0xA5u);
    }
}

// ---- Semaphores ----

TEST(Semaphores, HandlerErrorsInTheirOrder) {
    Sync s;
    // A count of 3 with a maximum of 5 lets the rows reach each limit from one state: a signal of
    // 3 would make 6, and a wait for 3 can be met at once.
    const std::uint32_t sema = s.semaphore("s", 0, 3, 5);
    const std::uint32_t none = 0x12345;
    struct Row {
        const char* what;
        StubCall call;
        std::uint32_t expected;
    };
    // A wait for 6 can never be met with a maximum of 5, so it is refused instead of blocking.
    // Adding 0x7FFFFFFF to 3 would overflow a signed 32-bit count, so the huge signal has to be
    // caught without relying on a wrapped sum.
    const Row rows[] = {
        {"delete: unknown id", {s.delete_sema, {none}}, 0x80020199},
        {"signal: unknown id before count", {s.signal_sema, {none, 0}}, 0x80020199},
        {"signal: count 0", {s.signal_sema, {sema, 0}}, 0x800201BD},
        {"signal: negative count", {s.signal_sema, {sema, 0xFFFFFFFF}}, 0x800201BD},
        {"signal: past the maximum", {s.signal_sema, {sema, 3}}, 0x800201AE},
        {"signal: huge count", {s.signal_sema, {sema, 0x7FFFFFFF}}, 0x800201AE},
        {"wait: unknown id before count", {s.wait_sema, {none, 0, 0}}, 0x80020199},
        {"wait: count 0", {s.wait_sema, {sema, 0, 0}}, 0x800201BD},
        {"wait: negative count", {s.wait_sema, {sema, 0xFFFFFFFF, 0}}, 0x800201BD},
        {"wait: above the maximum, without blocking", {s.wait_sema, {sema, 6, 0}}, 0x800201BD},
        {"wait: available at once", {s.wait_sema, {sema, 3, 0}}, 0},
    };
    std::vector<StubCall> calls;
    for (const Row& row : rows) calls.push_back(row.call);
    const auto results = run_calls(s.h, calls);
    // The two arrays are read with one index below, so their lengths have to agree first.
    ASSERT_EQ(results.size(), std::size(rows));
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], rows[i].expected) << rows[i].what;
    // The one successful wait took all 3. A refused signal or wait that had touched the count
    // would have made that wait fail or left a different number here.
    EXPECT_EQ(s.sema(sema).count, 0);
}

// Waiters arrive in the order first (priority 40), second (20), third (20);
// each signal of 1 serves one of them, which then runs at once.
TEST(Semaphores, ServingOrderFollowsArrivalOrPriority) {
    struct Case {
        std::uint32_t attributes;
        Events expected;
    };
    // With attribute 0x100 the two threads of priority 20 go ahead of the one at 40, and between
    // equals the earlier arrival still wins, so second comes before third.
    const Case cases[] = {
        {0, {"first: served v0=0x00000000", "second: served v0=0x00000000", "third: served v0=0x00000000"}},
        {0x100, {"second: served v0=0x00000000", "third: served v0=0x00000000", "first: served v0=0x00000000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        Sync s;
        const auto& calls = s.h.kernel_calls();
        const std::uint32_t sema = s.semaphore("order", c.attributes, 0, 5);
        // The arrival time is captured by copy because the steps run after this lambda has
        // returned. It doubles as the delay that places the thread in the queue.
        auto waiter = [&](std::uint32_t arrival) {
            return s.h.function({
                [&calls, arrival](Guest& g) {
                    g.call(calls.delay, {arrival, 0});
                },
                call_step({s.wait_sema, {sema, 1, 0}}),
                [](Guest& g) { g.log("served v0=" + hex(g.v0())); },
            });
        };
        s.h.spawn("first", 40, waiter(10));
        s.h.spawn("second", 20, waiter(20));
        s.h.spawn("third", 20, waiter(30));
        // Main has the least urgent priority, 50, so a served waiter runs and logs before main
        // makes its next signal. At 100 the waiters that arrived at 10, 20 and 30 are all queued.
        s.h.boot(s.h.function({
                     [&](Guest& g) {
                         g.call(calls.delay, {100, 0});
                     },
                     call_step({s.signal_sema, {sema, 1}}),
                     call_step({s.signal_sema, {sema, 1}}),
                     call_step({s.signal_sema, {sema, 1}}),
                 }),
                 "main", 50);
        s.h.run();
        EXPECT_EQ(s.h.events(), c.expected);
    }
}

// The queue is served strictly from the front: a waiter never overtakes one
// that wants more than the count holds, and a new waiter never takes the
// count past a queued one.
TEST(Semaphores, CountIsServedStrictlyInQueueOrder) {
    Sync s;
    const auto& calls = s.h.kernel_calls();
    const std::uint32_t sema = s.semaphore("strict", 0, 0, 5);
    // Starts a thread that arrives at the given time and asks for the given count in one wait.
    auto waiter = [&](std::uint32_t arrival, std::uint32_t wanted) {
        return s.h.function({
            [&calls, arrival](Guest& g) {
                g.call(calls.delay, {arrival, 0});
            },
            call_step({s.wait_sema, {sema, wanted, 0}}),
            [](Guest& g) { g.log("served at " + std::to_string(g.now()) + " v0=" + hex(g.v0())); },
        });
    };
    // A wants 3 and stands in front of B, which wants 1. The first signal of 2 would be enough for
    // B, but serving it would let B overtake A.
    s.h.spawn("A", 20, waiter(10, 3));
    s.h.spawn("B", 20, waiter(20, 1));
    s.h.spawn("C", 40, waiter(150, 1));  // arrives while the count (2) would suffice
    auto log_signal = [&](Guest& g) {
        // The count is read from the object after the signal has served its waiters, so it shows
        // what was left over and not what was added.
        g.log("signal v0=" + hex(g.v0()) + " count=" + std::to_string(s.sema(sema).count));
    };
    s.h.boot(s.h.function({
                 [&](Guest& g) {
                     g.call(calls.delay, {100, 0});
                 },
                 call_step({s.signal_sema, {sema, 2}}),
                 [&](Guest& g) {
                     // The count of 2 stays unused while A and B both wait. C arrives at 150,
                     // during the next delay, and must join the queue even though 2 would cover
                     // its wait for 1.
                     log_signal(g);
                     g.call(calls.delay, {100, 0});
                 },
                 call_step({s.signal_sema, {sema, 1}}),
                 [&](Guest& g) {
                     log_signal(g);
                     // The previous signal raised the count to 3 and A took it all. This one adds
                     // 3, B and C take 1 each, and 1 remains.
                     make_call(g, {s.signal_sema, {sema, 3}});
                 },
                 [&](Guest& g) {
                     log_signal(g);
                     // 1 + 5 exceeds the maximum of 5, so this signal must fail with 0x800201AE
                     // and leave the count at 1.
                     make_call(g, {s.signal_sema, {sema, 5}});
                 },
                 log_signal,
             }),
             "main", 30);
    s.h.run();
    // C is served by the third signal but logs last: its priority of 40 is less urgent than main's
    // 30, so it gets the processor once main has finished. A and B, at 20, run before main sees
    // its own signal return.
    EXPECT_EQ(s.h.events(), (Events{
                                "main: signal v0=0x00000000 count=2",
                                "A: served at 200 v0=0x00000000",
                                "main: signal v0=0x00000000 count=0",
                                "B: served at 200 v0=0x00000000",
                                "main: signal v0=0x00000000 count=1",
                                "main: signal v0=0x800201AE count=1",
                                "C: served at 200 v0=0x00000000",
                            }));
}

TEST(Semaphores, OverflowIsRefusedEvenWhenAWaiterWouldTakeTheSurplus) {
    Sync s;
    const auto& calls = s.h.kernel_calls();
    const std::uint32_t sema = s.semaphore("full", 0, 3, 5);
    // The count of 3 is too small for a wait of 5, so this thread blocks at time 0, well before
    // the signal at 10.
    s.h.spawn("greedy", 20, s.h.function({call_step({s.wait_sema, {sema, 5, 0}}), [](Guest& g) { g.log("served"); }}));
    // Starts as 0, the success code, so the check below also fails if the signal's result is never
    // recorded.
    std::uint32_t signal_result = 0;
    s.h.boot(s.h.function({
                 [&](Guest& g) {
                     g.call(calls.delay, {10, 0});
                 },
                 call_step({s.signal_sema, {sema, 3}}),
                 [&](Guest& g) { signal_result = g.v0(); },
             }),
             "main", 30);
    s.h.run();
    // 3 + 3 = 6 is measured against the maximum of 5 before any waiter is considered. Serving
    // greedy first would have left 1, within bounds, but the handler must not reason that way.
    EXPECT_EQ(signal_result, 0x800201AEu);
    EXPECT_EQ(s.h.events(), Events{});
    EXPECT_EQ(s.sema(sema).count, 3);
    // The refusal changes nothing: the count is still 3 and greedy is still in the queue.
    EXPECT_EQ(s.sema(sema).waiters.size(), 1u);
}

// A wait with a timeout ends by a signal (0, the remaining time written) or
// by its deadline (0x800201A8, 0 written, the waiter out of the queue).
TEST(Semaphores, TimedWaitEndsBySignalOrDeadline) {
    struct Case {
        const char* name;
        bool signal_at_300;
        std::string resumed;
        std::uint32_t timeout_word;
        std::int32_t count_after_late_signal;
    };
    // The signal at 300 leaves 1000 - 300 = 700 in the timeout word. Both rows end with a count of
    // 1, because the last signal finds an empty queue whether the waiter was served or gave up.
    const Case cases[] = {
        {"signalled", true, "waiter: resumed at 300 v0=0x00000000", 700, 1},
        {"timed out", false, "waiter: resumed at 1000 v0=0x800201A8", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sync s;
        const auto& calls = s.h.kernel_calls();
        const std::uint32_t sema = s.semaphore("timed", 0, 0, 5);
        const std::uint32_t timeout = s.h.word(1000);
        // 99 is a value the queue cannot have here, so a waiter that never resumes makes the check
        // fail.
        std::size_t queued_after = 99;
        s.h.spawn("waiter", 20,
                  s.h.function({
                      call_step({s.wait_sema, {sema, 1, timeout}}),
                      [&](Guest& g) {
                          g.log("resumed at " + std::to_string(g.now()) + " v0=" + hex(g.v0()));
                          // Read in the waiter's own step, right after its wait ended. The waiter
                          // is more urgent than main, so in the signalled case this happens before
                          // main's second signal.
                          queued_after = s.sema(sema).waiters.size();
                      },
                  }));
        s.h.boot(s.h.function({
                     [&](Guest& g) {
                         g.call(calls.delay, {c.signal_at_300 ? 300u : 2000u, 0});
                     },
                     [&](Guest& g) {
                         // In the timed-out case this step makes no call, and main goes straight
                         // on to the signal below, at 2000 and long after the deadline.
                         if (c.signal_at_300) make_call(g, {s.signal_sema, {sema, 1}});
                     },
                     // The count given now finds nobody waiting any more.
                     call_step({s.signal_sema, {sema, 1}}),
                 }),
                 "main", 30);
        s.h.run();
        EXPECT_EQ(s.h.events(), Events{c.resumed});
        EXPECT_EQ(s.h.read_word(timeout), c.timeout_word);
        EXPECT_EQ(queued_after, 0u);
        EXPECT_EQ(s.sema(sema).count, c.count_after_late_signal);
    }
}

// The head waiter wants more than the count holds and so holds back a waiter
// behind it that the count would serve. However the head leaves the queue,
// the one behind it is served at that moment, not at some later signal.
TEST(Semaphores, WaitersBehindALeavingHeadAreServedAtOnce) {
    struct Case {
        const char* name;
        bool head_times_out;  // else main terminates it at 300
        std::string served;
    };
    const Case cases[] = {
        {"head times out", true, "second: served at 500 v0=0x00000000"},
        {"head is terminated", false, "second: served at 300 v0=0x00000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sync s;
        EarlyKernel& k = s.h.kernel();
        const auto& calls = s.h.kernel_calls();
        // A small handler of the test's own, so that main can terminate the head from guest code
        // at a chosen time.
        const std::uint32_t terminate = s.h.hle("terminate", [&](quennivar::Runtime&, AllegrexContext& ctx) {
            const std::int32_t caller = k.current_thread;
            const std::uint32_t result = k.terminate_thread(ctx, static_cast<std::int32_t>(ctx.gpr[4]), false);
            // Terminating the head can serve the thread behind it, which is more urgent than main
            // and takes over at once. The result is therefore written only while the caller is
            // still the current thread; otherwise it would land in the v0 of another thread.
            if (k.current_thread == caller && result != 0) ctx.gpr[2] = result;
        });
        const std::uint32_t sema = s.semaphore("held back", 0, 0, 5);
        // Used by the row in which the head times out; the other row passes 0, which means a wait
        // without a deadline.
        const std::uint32_t timeout = s.h.word(500);
        // The id is kept because main passes it to the terminate call.
        const std::int32_t head =
            s.h.spawn("head", 20,
                      s.h.function({
                          call_step({s.wait_sema, {sema, 3, c.head_times_out ? timeout : 0}}),
                          [](Guest& g) { g.log("left at " + std::to_string(g.now()) + " v0=" + hex(g.v0())); },
                      }));
        // Queued at 10 behind the head, with a wait for 1 that the later count of 2 would cover.
        s.h.spawn("second", 20,
                  s.h.function({
                      [&calls](Guest& g) {
                          g.call(calls.delay, {10, 0});
                      },
                      call_step({s.wait_sema, {sema, 1, 0}}),
                      [](Guest& g) { g.log("served at " + std::to_string(g.now()) + " v0=" + hex(g.v0())); },
                  }));
        s.h.boot(s.h.function({
                     [&](Guest& g) {
                         g.call(calls.delay, {100, 0});
                     },
                     // Two for a head that wants three: nobody is served.
                     call_step({s.signal_sema, {sema, 2}}),
                     [&](Guest& g) {
                         g.log("count " + std::to_string(s.sema(sema).count));
                         // Carries main from 100 to 300, the time at which the second row
                         // terminates the head.
                         g.call(calls.delay, {200, 0});
                     },
                     [&](Guest& g) {
                         if (!c.head_times_out) make_call(g, {terminate, {u32(head)}});
                     },
                     [&](Guest& g) {
                         // Moves the clock to 1300, past the head's deadline at 500, so that
                         // main's last line shows the final count in both rows.
                         g.call(calls.delay, {1000, 0});
                     },
                     [&](Guest& g) { g.log("count " + std::to_string(s.sema(sema).count)); },
                 }),
                 "main", 30);
        s.h.run();
        // The terminated head logs nothing, since its thread never continues. In both rows second
        // takes 1 of the 2 on hand, which leaves a count of 1.
        Events expected = {"main: count 2"};
        if (c.head_times_out) expected.push_back("head: left at 500 v0=0x800201A8");
        expected.push_back(c.served);
        expected.push_back("main: count 1");
        EXPECT_EQ(s.h.events(), expected);
        EXPECT_TRUE(s.sema(sema).waiters.empty());
    }
}

// ---- Deletion ----

// Three waiters of the same priority, more urgent than the deleting thread,
// wake with 0x800201B5 in queue order and run before it continues; each
// finds its remaining time in its timeout word.
TEST(SyncDeletion, WakesEveryWaiterInQueueOrder) {
    for (const bool semaphore : {true, false}) {
        SCOPED_TRACE(semaphore ? "semaphore" : "event flag");
        Sync s;
        const auto& calls = s.h.kernel_calls();
        // Three threads wait on the same object, so the event flag needs attribute 0x200; without
        // it the second waiter would be refused.
        const std::uint32_t id = semaphore ? s.semaphore("gone", 0, 0, 5) : s.event_flag("gone", 0x200, 0);
        auto waiter = [&](std::uint32_t arrival) {
            // One word per waiter, because each has its own remaining time: the thread that
            // arrived at 10 has waited 90 when the delete comes at 100, which leaves 910.
            const std::uint32_t timeout = s.h.word(1000);
            // Neither object can satisfy its wait, as the semaphore's count and the flag's pattern
            // both start at 0, so the same script serves both kinds.
            const StubCall wait =
                semaphore ? StubCall{s.wait_sema, {id, 1, timeout}} : StubCall{s.wait_flag, {id, 1, 0, 0, timeout}};
            return s.h.function({
                [&calls, arrival](Guest& g) {
                    g.call(calls.delay, {arrival, 0});
                },
                call_step(wait),
                [&s, timeout](Guest& g) {
                    g.log("v0=" + hex(g.v0()) + " at " + std::to_string(g.now()) +
                          " left=" + std::to_string(s.h.read_word(timeout)));
                },
            });
        };
        s.h.spawn("w1", 20, waiter(10));
        s.h.spawn("w2", 20, waiter(20));
        s.h.spawn("w3", 20, waiter(30));
        s.h.boot(s.h.function({
                     [&](Guest& g) {
                         g.call(calls.delay, {100, 0});
                     },
                     call_step({semaphore ? s.delete_sema : s.delete_flag, {id}}),
                     [](Guest& g) { g.log("delete v0=" + hex(g.v0())); },
                 }),
                 "main", 30);
        s.h.run();
        // Main's line comes last although its delete woke the others: at priority 30 it has to let
        // the three threads of priority 20 run first.
        EXPECT_EQ(s.h.events(), (Events{
                                    "w1: v0=0x800201B5 at 100 left=910",
                                    "w2: v0=0x800201B5 at 100 left=920",
                                    "w3: v0=0x800201B5 at 100 left=930",
                                    "main: delete v0=0x00000000",
                                }));
        // The id must no longer be found. Both results are cast to const void* because the two
        // branches of the conditional would otherwise have different pointer types.
        EXPECT_EQ(semaphore ? static_cast<const void*>(s.objects.find_semaphore(static_cast<std::int32_t>(id)))
                            : static_cast<const void*>(s.objects.find_event_flag(static_cast<std::int32_t>(id))),
                  nullptr);
    }
}

// A queue entry can outlive its wait, here one the kernel refused while
// dispatch was disabled. Deleting the object must not wake that thread out
// of the delay it is in by then.
TEST(SyncDeletion, LeavesThreadsInOtherWaitsAlone) {
    for (const bool semaphore : {true, false}) {
        SCOPED_TRACE(semaphore ? "semaphore" : "event flag");
        Sync s;
        EarlyKernel& k = s.h.kernel();
        const auto& calls = s.h.kernel_calls();
        // Starts with nothing to take, so the wait would have to block, and that is what the
        // kernel refuses while dispatch is off.
        const std::uint32_t id = semaphore ? s.semaphore("s", 0, 0, 1) : s.event_flag("f", 0, 0);
        const StubCall wait = semaphore ? StubCall{s.wait_sema, {id, 1, 0}} : StubCall{s.wait_flag, {id, 1, 0, 0, 0}};
        s.h.spawn("T", 20,
                  s.h.function({
                      [&](Guest& g) {
                          // Switched off directly in the kernel just before the wait. The wait
                          // returns 0x800201A7 at once but leaves its entry in the object's queue.
                          k.dispatch_enabled = false;
                          make_call(g, wait);
                      },
                      [&](Guest& g) {
                          // Has to be switched on again before the delay, which must be able to
                          // block.
                          k.dispatch_enabled = true;
                          g.log("wait v0=" + hex(g.v0()));
                          g.call(calls.delay, {1000, 0});
                      },
                      [](Guest& g) { g.log("delay over at " + std::to_string(g.now()) + " v0=" + hex(g.v0())); },
                  }));
        s.h.boot(s.h.function({
                     [&](Guest& g) {
                         g.call(calls.delay, {100, 0});
                     },
                     call_step({semaphore ? s.delete_sema : s.delete_flag, {id}}),
                     [](Guest& g) { g.log("delete v0=" + hex(g.v0())); },
                 }),
                 "main", 30);
        s.h.run();
        // The delete at 100 finds T's leftover entry while T sits in its delay. T must sleep on
        // until 1000 and get 0 from the delay, not be woken at 100 with 0x800201B5.
        EXPECT_EQ(s.h.events(), (Events{"T: wait v0=0x800201A7", "main: delete v0=0x00000000",
                                        "T: delay over at 1000 v0=0x00000000"}));
    }
}

// ---- Event flags ----

TEST(EventFlags, WaitErrorsInTheirOrder) {
    // Both wait handlers go through the same table, so the callback variant has to give the same
    // errors in the same order.
    for (const bool with_callbacks : {false, true}) {
        SCOPED_TRACE(with_callbacks ? "sceKernelWaitEventFlagCB" : "sceKernelWaitEventFlag");
        Sync s;
        const std::uint32_t flag = s.event_flag("f", 0, 0x1);
        const std::uint32_t wait = with_callbacks ? s.wait_flag_cb : s.wait_flag;
        const std::uint32_t none = 0x12345;
        struct Row {
            const char* what;
            StubCall call;
            std::uint32_t expected;
        };
        // The first row is wrong in three ways, with clear modes 0x10 and 0x20 together, no bits
        // and an unknown id, and must report the mode. The bits come next and the id last. Mode
        // 0x21 is valid: OR, and clear the waited bits.
        const Row rows[] = {
            {"both clear modes, before bits and id", {wait, {none, 0, 0x30, 0, 0}}, 0x80020195},
            {"mode bit 0x02", {wait, {flag, 1, 0x02, 0, 0}}, 0x80020195},
            {"mode bit 0x40", {wait, {flag, 1, 0x40, 0, 0}}, 0x80020195},
            {"bits 0 before the id", {wait, {none, 0, 0x21, 0, 0}}, 0x800201B1},
            {"unknown id", {wait, {none, 1, 0x21, 0, 0}}, 0x8002019A},
            {"satisfied at once", {wait, {flag, 1, 0x21, 0, 0}}, 0},
            {"set: unknown id", {s.set_flag, {none, 1}}, 0x8002019A},
            {"clear: unknown id", {s.clear_flag, {none, 0}}, 0x8002019A},
            {"delete: unknown id", {s.delete_flag, {none}}, 0x8002019A},
            {"status: unknown id", {s.flag_status, {none, 0}}, 0x8002019A},
        };
        std::vector<StubCall> calls;
        for (const Row& row : rows) calls.push_back(row.call);
        const auto results = run_calls(s.h, calls);
        ASSERT_EQ(results.size(), std::size(rows));
        for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], rows[i].expected) << rows[i].what;
    }
}

TEST(EventFlags, SecondWaiterNeedsTheMultipleWaitersAttribute) {
    struct Case {
        std::uint32_t attributes;
        std::uint32_t second_result;
    };
    for (const Case c : {Case{0, 0x800201B0}, Case{0x200, 0}}) {
        SCOPED_TRACE(c.attributes);
        Sync s;
        const auto& calls = s.h.kernel_calls();
        const std::uint32_t flag = s.event_flag("f", c.attributes, 0x1);
        // Waits for bit 0x2, which the pattern lacks and nobody sets, so it stays queued for the
        // whole test.
        s.h.spawn("first", 20, s.h.function({call_step({s.wait_flag, {flag, 0x2, 0, 0, 0}})}));
        // A value that neither row expects, so a step that never runs cannot pass for a result.
        std::uint32_t second = 0xDEAD;
        s.h.boot(s.h.function({
                     [&](Guest& g) {
                         g.call(calls.delay, {10, 0});
                     },
                     // The pattern already satisfies this wait.
                     call_step({s.wait_flag, {flag, 0x1, 0, 0, 0}}),
                     [&](Guest& g) { second = g.v0(); },
                 }),
                 "main", 30);
        s.h.run();
        // Without 0x200 the second wait is refused because another thread is queued, even though
        // its bit 0x1 is already set. With the attribute the pattern is looked at and the wait
        // ends at once with 0.
        EXPECT_EQ(second, c.second_result);
    }
}

// Waits against the pattern, in every mode: at once when the pattern already
// satisfies them, otherwise when a set made at 100 does. The result word
// gets the pattern before any clearing.
TEST(EventFlags, WaitModes) {
    struct Case {
        const char* name;
        std::uint32_t initial;
        std::uint32_t bits;
        std::uint32_t mode;
        std::uint32_t set_at_100;
        std::uint64_t resumed_at;
        std::uint32_t result;
        std::uint32_t pattern_after;
    };
    // Mode bit 0x01 selects OR, 0x10 clears the whole pattern and 0x20 clears just the waited
    // bits. In "AND, clear pattern, after a set" the set makes 0x1 | 0x6 = 0x7, which holds both
    // bits of 0x3; the result word gets 0x7 and 0x7 & ~0x3 = 0x4 remains.
    const Case cases[] = {
        {"AND, all present", 0x3, 0x3, 0x00, 0, 0, 0x3, 0x3},
        {"AND, one missing", 0x1, 0x3, 0x00, 0x2, 100, 0x3, 0x3},
        {"OR, one present", 0x1, 0x3, 0x01, 0, 0, 0x1, 0x1},
        {"OR, none present", 0x4, 0x3, 0x01, 0x2, 100, 0x6, 0x6},
        {"AND, clear all", 0xF, 0x1, 0x10, 0, 0, 0xF, 0x0},
        {"OR, clear all, after a set", 0x0, 0x6, 0x11, 0xA, 100, 0xA, 0x0},
        {"AND, clear pattern", 0xF, 0x3, 0x20, 0, 0, 0xF, 0xC},
        {"AND, clear pattern, after a set", 0x1, 0x3, 0x20, 0x6, 100, 0x7, 0x4},
        {"OR, clear pattern", 0x5, 0x3, 0x21, 0, 0, 0x5, 0x4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sync s;
        const auto& calls = s.h.kernel_calls();
        const std::uint32_t flag = s.event_flag("modes", 0, c.initial);
        // Starts as a value that no row expects, so a result word left unwritten is noticed.
        const std::uint32_t result = s.h.word(0xFFFFFFFF);
        // Less urgent than main, so main checks the pattern before this thread continues after its
        // set. In rows that are met at once the set adds 0 and changes nothing.
        s.h.spawn("setter", 40,
                  s.h.function({
                      [&](Guest& g) {
                          g.call(calls.delay, {100, 0});
                      },
                      call_step({s.set_flag, {flag, c.set_at_100}}),
                  }));
        std::vector<std::string> seen;
        s.h.boot(s.h.function({
                     call_step({s.wait_flag, {flag, c.bits, c.mode, result, 0}}),
                     [&](Guest& g) {
                         EXPECT_EQ(g.v0(), 0u);
                         EXPECT_EQ(g.now(), c.resumed_at);
                         EXPECT_EQ(s.h.read_word(result), c.result);
                         // Read at the moment main resumes, when the clearing asked for by the
                         // mode must already be done.
                         EXPECT_EQ(s.flag(flag).pattern, c.pattern_after);
                         g.log("resumed");
                     },
                 }),
                 "main", 30);
        s.h.run();
        // Proves that the checks inside the step were reached. If the wait never ended they would
        // simply not run, and the test would pass without them.
        EXPECT_EQ(s.h.events(), Events{"main: resumed"});
    }
}

// One set walks the queue once: X, served first, clears the whole pattern,
// so Y behind it is no longer satisfied and stays queued.
TEST(EventFlags, SetServesTheQueueInOneWalk) {
    Sync s;
    const auto& calls = s.h.kernel_calls();
    // Attribute 0x200 lets X and Y wait on the flag at the same time.
    const std::uint32_t flag = s.event_flag("walk", 0x200, 0);
    const std::uint32_t x_result = s.h.word(0);
    const std::uint32_t y_result = s.h.word(0);
    // The wait is taken by value and moved into its step, so each thread owns its own copy of the
    // call.
    auto waiter = [&](std::uint32_t arrival, StubCall wait) {
        return s.h.function({
            [&calls, arrival](Guest& g) {
                g.call(calls.delay, {arrival, 0});
            },
            call_step(std::move(wait)),
            [](Guest& g) { g.log("served v0=" + hex(g.v0())); },
        });
    };
    s.h.spawn("X", 20, waiter(10, {s.wait_flag, {flag, 0x1, 0x10, x_result, 0}}));
    // Y wants bit 0x2, which the set of 0x3 does supply, so it would be served if it were compared
    // with the pattern from before X's clearing.
    const std::int32_t y = s.h.spawn("Y", 20, waiter(20, {s.wait_flag, {flag, 0x2, 0x01, y_result, 0}}));
    s.h.boot(s.h.function({
                 [&](Guest& g) {
                     g.call(calls.delay, {100, 0});
                 },
                 call_step({s.set_flag, {flag, 0x3}}),
                 [](Guest& g) { g.log("set v0=" + hex(g.v0())); },
             }),
             "main", 30);
    s.h.run();
    EXPECT_EQ(s.h.events(), (Events{"X: served v0=0x00000000", "main: set v0=0x00000000"}));
    // X sees the pattern as it was before its own clearing. Y's result word is still 0, since its
    // wait has not ended.
    EXPECT_EQ(s.h.read_word(x_result), 0x3u);
    EXPECT_EQ(s.h.read_word(y_result), 0u);
    EXPECT_EQ(s.flag(flag).pattern, 0u);
    // Asserted before front() is used, which is undefined on an empty container.
    ASSERT_EQ(s.flag(flag).waiters.size(), 1u);
    EXPECT_EQ(s.flag(flag).waiters.front().thread, y);
}

// Two waiters that each clear the whole pattern: only the first one served
// gets it, by arrival or, with attribute 0x100, by priority.
TEST(EventFlags, ServingOrderFollowsArrivalOrPriority) {
    struct Case {
        std::uint32_t attributes;
        Events expected;
    };
    // 0x300 is 0x200, several waiters, plus 0x100, priority order. The thread named low arrives
    // first, so the two rows must pick different winners.
    const Case cases[] = {
        {0x200, {"low: served", "main: set"}},
        {0x300, {"high: served", "main: set"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        Sync s;
        const auto& calls = s.h.kernel_calls();
        const std::uint32_t flag = s.event_flag("order", c.attributes, 0);
        // The mode 0x10 clears the whole pattern for whoever is served first, so the other thread
        // finds 0 and is missing from the log.
        auto waiter = [&](std::uint32_t arrival) {
            return s.h.function({
                [&calls, arrival](Guest& g) {
                    g.call(calls.delay, {arrival, 0});
                },
                call_step({s.wait_flag, {flag, 0x1, 0x10, 0, 0}}),
                [](Guest& g) { g.log("served"); },
            });
        };
        s.h.spawn("low", 25, waiter(10));
        s.h.spawn("high", 20, waiter(20));
        s.h.boot(s.h.function({
                     [&](Guest& g) {
                         g.call(calls.delay, {100, 0});
                     },
                     call_step({s.set_flag, {flag, 0x1}}),
                     [](Guest& g) { g.log("set"); },
                 }),
                 "main", 30);
        s.h.run();
        EXPECT_EQ(s.h.events(), c.expected);
    }
}

TEST(EventFlags, ClearKeepsTheGivenBitsAndWakesNobody) {
    Sync s;
    const auto& calls = s.h.kernel_calls();
    // The waiter wants bit 0x1, which is not in 0xF0 and which a clear can never add.
    const std::uint32_t flag = s.event_flag("clear", 0x200, 0xF0);
    s.h.spawn("waiter", 20,
              s.h.function({call_step({s.wait_flag, {flag, 0x1, 0x01, 0, 0}}), [](Guest& g) { g.log("woken"); }}));
    std::vector<std::uint32_t> patterns;
    s.h.boot(s.h.function({
                 call_step({s.clear_flag, {flag, 0x30}}),
                 [&](Guest& g) {
                     // The argument of a clear is a mask of bits to keep, not of bits to remove:
                     // 0xF0 & 0x30 = 0x30, and the following call with 0 keeps nothing.
                     patterns.push_back(s.flag(flag).pattern);
                     make_call(g, {s.clear_flag, {flag, 0}});
                 },
                 [&](Guest& g) {
                     patterns.push_back(s.flag(flag).pattern);
                     EXPECT_EQ(g.v0(), 0u);
                     g.call(calls.delay, {10, 0});
                 },
             }),
             "main", 30);
    s.h.run();
    EXPECT_EQ(patterns, (std::vector<std::uint32_t>{0x30, 0}));
    EXPECT_EQ(s.h.events(), Events{});
    // The thread is still queued after both clears, so they neither served it nor dropped its
    // entry.
    EXPECT_EQ(s.flag(flag).waiters.size(), 1u);
}

TEST(EventFlags, TimedOutWaitGetsThePatternOfItsDeadline) {
    Sync s;
    const auto& calls = s.h.kernel_calls();
    // Bit 0x10 is not part of the wait. It is there to show that a timeout reports the whole
    // pattern and not just the waited bits.
    const std::uint32_t flag = s.event_flag("late", 0, 0x10);
    const std::uint32_t result = s.h.word(0);
    const std::uint32_t timeout = s.h.word(500);
    s.h.spawn("waiter", 20,
              s.h.function({
                  call_step({s.wait_flag, {flag, 0x3, 0x00, result, timeout}}),
                  [](Guest& g) { g.log("v0=" + hex(g.v0()) + " at " + std::to_string(g.now())); },
              }));
    s.h.boot(s.h.function({
                 [&](Guest& g) {
                     g.call(calls.delay, {100, 0});
                 },
                 call_step({s.set_flag, {flag, 0x1}}),  // not enough for an AND of 0x3
                 [&](Guest& g) {
                     // Carries main to 1100, beyond the waiter's deadline at 500, without any
                     // further set.
                     g.call(calls.delay, {1000, 0});
                 },
             }),
             "main", 30);
    s.h.run();
    EXPECT_EQ(s.h.events(), Events{"waiter: v0=0x800201A8 at 500"});
    // 0x10 from the start and 0x01 from the set at 100 make 0x11, the pattern at 500. The one from
    // when the wait began would have been 0x10.
    EXPECT_EQ(s.h.read_word(result), 0x11u);
    EXPECT_EQ(s.h.read_word(timeout), 0u);
    EXPECT_EQ(s.flag(flag).waiters.size(), 0u);
}

// A callback-allowing wait is not waiting while its thread runs callbacks,
// so a set or a deletion made then passes it by. Entered again after the
// callbacks, the wait takes what was set meanwhile, learns of the deletion,
// or rejoins the queue for a later set.
TEST(EventFlags, CallbackWaitKeepsWhatHappenedDuringItsCallbacks) {
    enum class During { set_wanted, set_other, delete_flag };
    struct Case {
        const char* name;
        bool notified_during_wait;  // else the callback is pending when the wait begins
        During during;
        std::string resumed;
        std::uint32_t result;
        std::uint32_t pattern_when_resumed;
        std::uint32_t time_left;
    };
    // The wait uses mode 0x20, so success takes bit 0x1 out again. In the third row the callback
    // sets 0x2 and main adds 0x1 at 300: the result is 0x3, 0x2 remains, and 1000 - 300 = 700 is
    // left. After a deletion the result word keeps its 0 and the timeout word shows the full 1000.
    const Case cases[] = {
        {"pending callback sets the wanted bit", false, During::set_wanted, "T: resumed at 0 v0=0x00000000", 0x1, 0x0,
         1000},
        {"notified callback sets the wanted bit", true, During::set_wanted, "T: resumed at 50 v0=0x00000000", 0x1, 0x0,
         950},
        {"callback sets another bit, a set at 300 serves the wait", false, During::set_other,
         "T: resumed at 300 v0=0x00000000", 0x3, 0x2, 700},
        {"callback deletes the flag", false, During::delete_flag, "T: resumed at 0 v0=0x800201B5", 0x0, 0xDEAD, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sync s;
        EarlyKernel& k = s.h.kernel();
        const auto& calls = s.h.kernel_calls();
        const std::uint32_t flag = s.event_flag("cb", 0, 0);
        const std::uint32_t result = s.h.word(0);
        const std::uint32_t timeout = s.h.word(1000);
        // The one call the callback makes: delete the flag, set the wanted bit 0x1, or set the
        // unrelated bit 0x2.
        const StubCall in_callback = c.during == During::delete_flag  ? StubCall{s.delete_flag, {flag}}
                                     : c.during == During::set_wanted ? StubCall{s.set_flag, {flag, 0x1}}
                                                                      : StubCall{s.set_flag, {flag, 0x2}};
        const std::uint32_t callback_entry = s.h.function({
            [&](Guest& g) {
                g.log("callback");
                make_call(g, in_callback);
            },
            [](Guest& g) { g.ret(0); },
        });
        // Filled in by T, which creates the callback in its first step, and read by main at 50,
        // when T has long run because it is more urgent.
        std::int32_t callback = 0;
        // Taken when T resumes, since main's set at 300 still follows in each row and would change
        // the pattern in those where T is already done. It stays 0xDEAD when the flag no longer
        // exists.
        std::uint32_t pattern_when_resumed = 0xDEAD;
        s.h.spawn("T", 20,
                  s.h.function({
                      [&](Guest& g) {
                          callback = k.create_callback("cb", callback_entry, 0);
                          // Notified before the wait starts, so the callback is pending when T
                          // enters it and runs at time 0.
                          if (!c.notified_during_wait) k.notify_callback(callback, 0);
                          make_call(g, {s.wait_flag_cb, {flag, 0x1, 0x20, result, timeout}});
                      },
                      [&](Guest& g) {
                          g.log("resumed at " + std::to_string(g.now()) + " v0=" + hex(g.v0()));
                          if (const auto* f = s.objects.find_event_flag(static_cast<std::int32_t>(flag))) {
                              pattern_when_resumed = f->pattern;
                          }
                      },
                  }));
        s.h.boot(s.h.function({
                     [&](Guest& g) {
                         g.call(calls.delay, {50, 0});
                     },
                     [&](Guest& g) {
                         // Reaches T in the middle of its wait at 50, which is why that row
                         // resumes at 50 with 950 left. In the other rows this step does nothing.
                         if (c.notified_during_wait) g.call(calls.notify, {u32(callback), 0});
                     },
                     [&](Guest& g) {
                         // 50 + 250 = 300, the time at which the third row expects to be served.
                         g.call(calls.delay, {250, 0});
                     },
                     call_step({s.set_flag, {flag, 0x1}}),
                 }),
                 "main", 30);
        s.h.run();
        EXPECT_EQ(s.h.events(), (Events{"T: callback", c.resumed}));
        EXPECT_EQ(s.h.read_word(result), c.result);
        EXPECT_EQ(pattern_when_resumed, c.pattern_when_resumed);
        EXPECT_EQ(s.h.read_word(timeout), c.time_left);
        // The flag accessor dereferences its lookup, so it must not be used once the callback has
        // deleted the flag.
        if (c.during != During::delete_flag) {
            EXPECT_EQ(s.flag(flag).waiters.size(), 0u);
        }
    }
}

// The status block: size 52, the name padded with zeros, attributes, initial
// and current pattern, and the number of threads that still wait. Only as
// many bytes as the guest's size word asks for (at most 52) are written.
TEST(EventFlags, StatusBlockBytes) {
    struct Case {
        std::uint32_t size_word;
        std::size_t written;
    };
    // A size of 20 ends inside the name, after the 4-byte size field and 16 bytes of text. A size
    // of 60 is cut down to 52.
    for (const Case c : {Case{52, 52}, Case{20, 20}, Case{0, 0}, Case{60, 52}}) {
        SCOPED_TRACE(c.size_word);
        Sync s;
        EarlyKernel& k = s.h.kernel();
        const auto& calls = s.h.kernel_calls();
        // Attribute 0x200 lets two threads queue. The initial pattern 0x0F is cleared to 0x0E
        // before the status call, so the two pattern fields differ and cannot be confused.
        const std::uint32_t flag = s.event_flag("status flag", 0x200, 0x0F);
        const std::uint32_t block = s.h.scratch(64);
        // The filler marks bytes that were not written, both past the requested size and in the 12
        // bytes after the 52-byte block. The size word goes in afterwards, or the fill would
        // overwrite it.
        for (std::uint32_t i = 0; i < 64; ++i) s.h.memory().write8_checked(block + i, 0xEE);
        s.h.memory().write32_checked(block, c.size_word);
        // One real waiter, and one entry left by a wait the kernel refused.
        s.h.spawn("waiter", 20, s.h.function({call_step({s.wait_flag, {flag, 0x100, 0, 0, 0}})}));
        s.h.spawn("refused", 21,
                  s.h.function({[&](Guest& g) {
                                    // The wait is refused but its entry stays in the queue beside
                                    // the real waiter's. The status must leave it out and report
                                    // one waiting thread, not two.
                                    k.dispatch_enabled = false;
                                    make_call(g, {s.wait_flag, {flag, 0x100, 0, 0, 0}});
                                },
                                [&](Guest&) { k.dispatch_enabled = true; }}));
        std::uint32_t status = 0xDEAD;
        s.h.boot(s.h.function({
                     [&](Guest& g) {
                         g.call(calls.delay, {10, 0});
                     },
                     call_step({s.clear_flag, {flag, 0x0E}}),
                     call_step({s.flag_status, {flag, block}}),
                     [&](Guest& g) { status = g.v0(); },
                 }),
                 "main", 30);
        s.h.run();
        EXPECT_EQ(status, 0u);

        std::array<std::uint8_t, 64> expected{};
        expected.fill(0xEE);
        // The fields are 4 bytes of size, 32 of name and four words, 52 in total, stored
        // little-endian: attribute 0x200 appears as 00 02 00 00.
        const std::uint8_t full[52] = {
            52,   0,    0,   0,                                                                  // size
            's',  't',  'a', 't', 'u', 's', ' ', 'f', 'l', 'a', 'g', 0,                          // name
            0,    0,    0,   0,   0,   0,   0,   0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0,  //
            0x00, 0x02, 0,   0,                                                                  // attributes
            0x0F, 0,    0,   0,                                                                  // initial pattern
            0x0E, 0,    0,   0,                                                                  // current pattern
            1,    0,    0,   0,                                                                  // waiting threads
        };
        // The size field is part of what gets written, so a guest that asked for 20 bytes finds 52
        // there afterwards.
        std::copy(full, full + c.written, expected.begin());
        if (c.written == 0) std::fill(expected.begin(), expected.begin() + 4, 0);  // the guest's own size word
        std::array<std::uint8_t, 64> actual{};
        s.h.memory().copy_out(block, actual);
        EXPECT_EQ(actual, expected);
    }
}

TEST(EventFlags, StatusAddressErrors) {
    Sync s;
    const std::uint32_t flag = s.event_flag("f", 0, 0);
    constexpr std::uint32_t kRamEnd = 0x0A000000;
    // 16 bytes before the end of memory there is room for the size word but not for the 52 bytes
    // it asks for.
    const std::uint32_t near_end = kRamEnd - 16;
    s.h.memory().write32_checked(near_end, 52);
    // Here the size word asks for 8 bytes and exactly 8 remain, so the call must succeed. The two
    // places do not overlap, so the refused call and the successful one can be checked separately.
    const std::uint32_t short_near_end = kRamEnd - 8;
    s.h.memory().write32_checked(short_near_end, 8);
    // The first address is 0 and the second leaves just 2 bytes, not enough for the size word
    // itself. Both are refused with the same error as a block that does not fit.
    const auto results = run_calls(s.h, {
                                            {s.flag_status, {flag, 0}},
                                            {s.flag_status, {flag, kRamEnd - 2}},
                                            {s.flag_status, {flag, near_end}},
                                            {s.flag_status, {flag, short_near_end}},
                                        });
    EXPECT_EQ(results, (std::vector<std::uint32_t>{0x800200D2, 0x800200D2, 0x800200D2, 0}));
    EXPECT_EQ(s.h.read_word(near_end), 52u) << "a refused status writes nothing";
    // The 8 bytes are the size field and the first 4 of the name. "f" is 0x66 and its padding is
    // zeros, which read as a little-endian word gives 0x00000066.
    EXPECT_EQ(s.h.read_word(short_near_end + 4), 0x00000066u) << "the first bytes of the name";
}

}  // namespace
}  // namespace kelvra2::test
