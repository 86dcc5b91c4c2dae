/*
 * Checks how the kernel blocks guest threads, how their waits end and how the clock moves while no
 * thread can run. Most tests register a host function that starts a wait, call it from a guest
 * thread's step, run the harness and compare the logged events, so the order and the time of each
 * resume both count. An Action given with a wait is its continuation: it is evaluated when the
 * deadline passes and supplies the thread's result, while a wake supplies the waker's result
 * instead. The Waits tests cover these rules, the IdleLoop tests the steps of the clock, and the
 * ExpiryPass tests continuations that themselves wake, block or call.
 */
#include <gtest/gtest.h>

#include "kernel/early_kernel.hpp"
#include "kernel/engine_rate.hpp"
#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {
namespace {

using kelvra2::kernel::EarlyKernel;
using quennivar::AllegrexContext;
using quennivar::Runtime;
using Action = EarlyKernel::Action;
using State = EarlyKernel::ThreadState;

// A wait ends by a wake (the waker's result, the remaining time in the
// timeout word) or by its deadline (the continuation's result, or
// 0x800201A8 and 0 in the timeout word when there is one).
TEST(Waits, EndByWakeOrByDeadline) {
    struct Case {
        const char* name;
        std::uint32_t timeout;   // 0: no timeout word
        std::uint64_t deadline;  // used without a timeout word
        // Kind 1 yields its own value, here 0x55. The case with a timeout word carries it too, to
        // show that 0x800201A8 wins over it.
        Action continuation;
        bool woken_at_300;
        std::string resumed;
        std::uint32_t timeout_word_after;
    };
    // A wake at 300 leaves 1000 - 300 = 700 in the timeout word. In the last case the wake comes
    // before the deadline of 800, so the result is 0xBEEF and not 0x55.
    const Case cases[] = {
        {"woken before its timeout", 1000, 0, {}, true, "waiter: resumed at 300 v0=0x0000BEEF", 700},
        {"timeout passes", 1000, 0, {1, 0x55, {}}, false, "waiter: resumed at 1000 v0=0x800201A8", 0},
        {"deadline without timeout word", 0, 800, {1, 0x55, {}}, false, "waiter: resumed at 800 v0=0x00000055", 0},
        {"woken without timeout word", 0, 800, {1, 0x55, {}}, true, "waiter: resumed at 300 v0=0x0000BEEF", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelHarness h;
        EarlyKernel& k = h.kernel();
        const auto& calls = h.kernel_calls();
        const std::uint32_t timeout_word = c.timeout != 0 ? h.word(c.timeout) : 0;
        const std::uint32_t wait = h.hle("wait", [&](Runtime&, AllegrexContext& ctx) {
            EarlyKernel::Wait w = k.make_wait("test wait", timeout_word, c.continuation);
            // With no timeout word there is nothing to take a deadline from, so the case sets its
            // own.
            if (timeout_word == 0) w.deadline = c.deadline;
            k.wait_current(ctx, std::move(w));
        });
        const std::int32_t waiter =
            h.spawn("waiter", 20,
                    h.function({
                        [&](Guest& g) { g.call(wait); },
                        [&](Guest& g) { g.log("resumed at " + std::to_string(g.now()) + " v0=" + hex(g.v0())); },
                    }));
        // The second thread acts as the waker: it sleeps until 300 and then, in the two woken
        // cases, ends the wait with 0xBEEF.
        h.boot(h.function({
            [&](Guest& g) {
                g.call(calls.delay, {300, 0});
            },
            [&](Guest& g) {
                if (c.woken_at_300) g.call(calls.wake, {u32(waiter), 0xBEEF});
            },
        }));
        h.run();
        EXPECT_EQ(h.events(), Events{c.resumed});
        if (timeout_word != 0) {
            EXPECT_EQ(h.read_word(timeout_word), c.timeout_word_after);
        }
        // However the wait ended, its timeout address, description and continuation must be
        // cleared, so that nothing of it is left for the thread's next wait.
        const EarlyKernel::Thread& t = k.threads.at(waiter);
        EXPECT_EQ(t.timeout_address, 0u);
        EXPECT_EQ(t.wait_description, "");
        EXPECT_EQ(t.continuation.kind, 0u);
    }
}

// Threads that fall due together become ready in the order their waits
// started, here against id order.
TEST(Waits, EqualDeadlinesEndInWaitOrder) {
    // Main has the more urgent priority, 10 against 30, so it starts both threads before either
    // runs. They then run in start order, second before first, and both delay at time 0, which
    // gives each the deadline 100.
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    const auto& calls = h.kernel_calls();
    auto delayer = [&] {
        return h.function({
            [&](Guest& g) {
                g.call(calls.delay, {100, 0});
            },
            [&](Guest& g) { g.log("resumes at " + std::to_string(g.now())); },
        });
    };
    // Created first, so that the start order below is the reverse of the creation order.
    const std::int32_t first = k.create_thread("first", delayer(), 30, 0x1000, 0, 0);
    const std::int32_t second = k.create_thread("second", delayer(), 30, 0x1000, 0, 0);
    h.boot(h.function({
               [&](Guest& g) {
                   g.call(calls.start, {u32(second), 0, 0});
               },
               [&](Guest& g) {
                   g.call(calls.start, {u32(first), 0, 0});
               },
           }),
           "main", 10);
    h.run();
    EXPECT_EQ(h.events(), (Events{"second: resumes at 100", "first: resumes at 100"}));
}

// A delay of 0 still gives up the processor: a goes behind b, which has the same priority, and
// comes back with result 0. The clock does not move, as the last check shows.
TEST(Waits, DelayOfZeroYieldsToEqualPriority) {
    KernelHarness h;
    const auto& calls = h.kernel_calls();
    h.spawn("a", 30,
            h.function({
                [&](Guest& g) {
                    g.log("before");
                    g.call(calls.delay, {0, 0});
                },
                [&](Guest& g) { g.log("after v0=" + hex(g.v0())); },
            }));
    h.spawn("b", 30, h.function({[&](Guest& g) { g.log("runs"); }}));
    h.boot(h.function({}));
    h.run();
    EXPECT_EQ(h.events(), (Events{"a: before", "b: runs", "a: after v0=0x00000000"}));
    EXPECT_EQ(h.kernel().now_us, 0u);
}

// A wake must refuse a thread in a state other than waiting, and change nothing about it. Sleeping
// is a state of its own here and is refused as well.
TEST(Waits, WakeLeavesThreadsThatDoNotWaitAlone) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    const std::int32_t id = h.spawn("t", 30, h.function({}));
    for (State state : {State::ready, State::sleeping, State::dormant, State::running}) {
        EarlyKernel::Thread& t = k.threads.at(id);
        // The state is forced by hand and the harness is never run, so a change seen afterwards
        // can come from wake_thread alone.
        t.state = state;
        const std::uint64_t sequence = t.ready_sequence;
        const std::uint32_t v0 = t.context.gpr[2];
        EXPECT_FALSE(k.wake_thread(id, 0x77));
        EXPECT_EQ(t.state, state);
        // An unchanged sequence number means that a ready thread keeps its place among the others.
        EXPECT_EQ(t.ready_sequence, sequence);
        EXPECT_EQ(t.context.gpr[2], v0);
    }
    // An id with no thread behind it also gives false.
    EXPECT_FALSE(k.wake_thread(999, 0x77));
}

TEST(Waits, BlockingIsRefusedWithDispatchDisabledOrWithoutAThread) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    AllegrexContext& ctx = h.ctx();
    // No thread has been booted yet, so there is none to block. This stops the run with a message
    // and does not return an error code to the guest.
    k.wait_current(ctx, k.make_wait("nobody", 0));
    EXPECT_EQ(h.runtime().stop_message(), "Wait with no current early-kernel thread");

    h.boot(h.function({}));
    // From here on there is a current thread, so the refusal below comes from the disabled
    // dispatch: the thread gets 0x800201A7 in v0 and stays running.
    k.dispatch_enabled = false;
    ctx.gpr[2] = 0;
    k.delay_current(ctx, 100, false);
    EXPECT_EQ(ctx.gpr[2], 0x800201A7u);
    EXPECT_EQ(k.threads.at(k.current_thread).state, State::running);
}

// Kinds 2 to 7 can be bound. Kinds 0 and 1 are built in, giving 0 and the action's own value, and
// may not be replaced.
TEST(Waits, ActionBindingAndEvaluation) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    // Covers both built-in kinds, the first number past the range and the largest possible one.
    for (std::uint32_t kind : {0u, 1u, 8u, 0xFFFFFFFFu}) {
        try {
            k.bind_action(kind, [](const Action&) { return 0u; });
            ADD_FAILURE() << "kind " << kind << " was bound";
        } catch (const quennivar::Error& error) {
            EXPECT_STREQ(error.what(), "Invalid scheduler action binding");
        }
    }
    // An empty function is refused even for a kind that can be bound.
    EXPECT_THROW(k.bind_action(2, {}), quennivar::Error);

    EXPECT_EQ(k.evaluate_action({0, 7, {}}), 0u);
    EXPECT_EQ(k.evaluate_action({1, 7, {}}), 7u);
    for (std::uint32_t kind = 2; kind <= 7; ++kind) {
        k.bind_action(kind, [kind](const Action& a) { return kind * 100 + a.value + a.args[0] + a.args[2]; });
    }
    // 5 * 100 + 1 + 20 + 3 = 524, so the kind picks the function and the action reaches it with
    // its value and args intact.
    EXPECT_EQ(k.evaluate_action({5, 1, {20, 0, 3}}), 524u);
    k.bind_action(5, [](const Action&) { return 1u; });
    EXPECT_EQ(k.evaluate_action({5, 1, {20, 0, 3}}), 1u) << "binding again replaces";
}

TEST(Waits, UnboundContinuationThrowsWhenItsDeadlineFallsDue) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    const std::uint32_t wait = h.hle("timed", [&](Runtime&, AllegrexContext& ctx) {
        // Kind 6 is not bound in this harness. The wait itself is accepted; the error comes out of
        // h.run() once the deadline of 50 is reached.
        k.timed_wait(ctx, 50, Action{6, 0, {}}, {4, 9, 1});
    });
    h.boot(h.function({[&](Guest& g) { g.call(wait); }}));
    try {
        h.run();
        ADD_FAILURE() << "the run ended without an error";
    } catch (const quennivar::Error& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("Unbound scheduler continuation")) << error.what();
    }
}

// The last argument of timed_wait ends up in the thread's wait_type, wait_object and wait_data, in
// that order. With no deadline and no waker the thread stays blocked, so the run ends as a
// deadlock and the fields can still be read.
TEST(Waits, TimedWaitCarriesTheModulesWords) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    const std::uint32_t wait = h.hle("timed", [&](Runtime&, AllegrexContext& ctx) {
        k.timed_wait(ctx, kelvra2::kernel::kNoDeadline, Action{}, {15, 3, 2});
    });
    const std::int32_t main = h.boot(h.function({[&](Guest& g) { g.call(wait); }}));
    EXPECT_EQ(h.run(), kDeadlock + " [blocked: main (256) timed wait]");
    const EarlyKernel::Thread& t = k.threads.at(main);
    EXPECT_EQ(t.state, State::waiting);
    EXPECT_EQ(t.wait_type, 15);
    EXPECT_EQ(t.wait_object, 3u);
    EXPECT_EQ(t.wait_data, 2u);
}

TEST(Waits, WaitForTheEndOfAThread) {
    struct Case {
        const char* name;
        // A function and not a plain id, because the thread ids exist only once each case has
        // built its own harness.
        std::function<std::uint32_t(std::int32_t self, std::int32_t worker, std::int32_t unstarted)> target;
        std::uint32_t timeout;
        std::string result;
    };
    // The result of a completed wait is the value the worker returned, 0x21 at 500. A timeout of
    // 200 passes before that, and its word then reads 0. A thread that was created but not started
    // is refused at once, not waited for.
    const Case cases[] = {
        {"no such thread", [](auto, auto, auto) { return 999u; }, 0, "main: v0=0x80020198 at 0"},
        {"itself", [](auto self, auto, auto) { return u32(self); }, 0, "main: v0=0x80020197 at 0"},
        {"never started", [](auto, auto, auto u) { return u32(u); }, 0, "main: v0=0x800201A2 at 0"},
        {"ends later", [](auto, auto w, auto) { return u32(w); }, 0, "main: v0=0x00000021 at 500"},
        {"times out first", [](auto, auto w, auto) { return u32(w); }, 200, "main: v0=0x800201A8 at 200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelHarness h;
        EarlyKernel& k = h.kernel();
        const auto& calls = h.kernel_calls();
        const std::int32_t worker = h.spawn("worker", 40,
                                            h.function({
                                                [&](Guest& g) {
                                                    g.call(calls.delay, {500, 0});
                                                },
                                                [&](Guest& g) { g.ret(0x21); },
                                            }));
        const std::int32_t unstarted = k.create_thread("unstarted", 0x08810000, 40, 0x1000, 0, 0);
        const std::uint32_t timeout_word = c.timeout != 0 ? h.word(c.timeout) : 0;
        // Declared ahead of the boot because the first step refers to it. The step runs inside
        // h.run(), after the assignment below has given it main's id.
        std::int32_t self = 0;
        self = h.boot(h.function({
            [&](Guest& g) {
                g.call(calls.wait_end, {c.target(self, worker, unstarted), timeout_word});
            },
            [&](Guest& g) { g.log("v0=" + hex(g.v0()) + " at " + std::to_string(g.now())); },
        }));
        h.run();
        EXPECT_EQ(h.events(), Events{c.result});
        if (timeout_word != 0) {
            EXPECT_EQ(h.read_word(timeout_word), 0u);
        }
    }
}

// The idle loop steps one vertical blank at a time while an armed hook is
// set, and otherwise jumps straight to the next deadline.
TEST(IdleLoop, VerticalBlankStepsAtEachEngineRate) {
    struct Case {
        std::uint32_t rate;
        bool armed;
        bool hook;
        std::size_t steps;  // within one second of guest time
        std::vector<std::uint64_t> first_steps;
    };
    // At rate 0 a blank comes each 1001000 / 60 = 16683.33 microseconds, rounded down, and the
    // 60th falls at 1001000, just past the second: 59 steps. At 120 the last blank falls exactly
    // on the deadline and is still counted, before the thread resumes. The last two rows lack
    // either the arming or the hook, so no steps are recorded.
    const Case cases[] = {
        {0, true, true, 59, {16683, 33366, 50050, 66733}},
        {120, true, true, 120, {8333, 16666, 25000, 33333}},
        {240, true, true, 240, {4166, 8333, 12500, 16666}},
        {0, false, true, 0, {}},
        {0, true, false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("rate " + std::to_string(c.rate) + (c.armed ? " armed" : "") + (c.hook ? " hook" : ""));
        KernelHarness h(HarnessOptions{.engine_rate = c.rate});
        EarlyKernel& k = h.kernel();
        const auto& calls = h.kernel_calls();
        std::vector<std::uint64_t> steps;
        if (c.hook) k.vblank_hook = [&] { steps.push_back(k.now_us); };
        k.vblank_hook_armed = c.armed;
        h.boot(h.function({
            [&](Guest& g) {
                g.call(calls.delay, {1000000, 0});
            },
            [&](Guest& g) {
                g.log("resumes at " + std::to_string(g.now()));
                // Ends the run here, so that no blanks after the delay are added to steps.
                g.stop("done");
            },
        }));
        EXPECT_EQ(h.run(), "done");
        EXPECT_EQ(h.events(), Events{"main: resumes at 1000000"});
        // Must come before the loop, which indexes steps by the length of first_steps.
        ASSERT_EQ(steps.size(), c.steps);
        for (std::size_t i = 0; i < c.first_steps.size(); ++i) EXPECT_EQ(steps[i], c.first_steps[i]);
    }
}

TEST(IdleLoop, VerticalBlankCount) {
    struct Case {
        std::uint32_t rate;
        std::uint64_t time;
        std::uint64_t count;
    };
    // A blank counts from its start time rounded down: 16683 already gives 1, although the exact
    // start is 16683.33. A plain division of the time by the period would still give 0 there.
    const Case cases[] = {
        {0, 0, 0},           {0, 16682, 0},    {0, 16683, 1},  {0, 33366, 2},       {0, 50050, 3},
        {0, 66733, 4},       {0, 1001000, 60}, {120, 8332, 0}, {120, 8333, 1},      {120, 16666, 2},
        {120, 1000000, 120}, {240, 4166, 1},   {240, 4165, 0}, {240, 1000000, 240},
    };
    for (const Case& c : cases) {
        // vblank_count and next_vblank_start are static and take no rate; building the harness is
        // what sets the rate they use, so it is needed although h is not read.
        KernelHarness h(HarnessOptions{.engine_rate = c.rate});
        EXPECT_EQ(EarlyKernel::vblank_count(c.time), c.count) << "rate " << c.rate << " time " << c.time;
        // The next start is strictly later, even when the time given is itself a start. At rate 0,
        // 16683 (count 1) leads to 33366 (count 2), while 33365 still counts 1.
        const std::uint64_t next = EarlyKernel::next_vblank_start(c.time);
        EXPECT_GT(next, c.time);
        EXPECT_EQ(EarlyKernel::vblank_count(next), c.count + 1);
        EXPECT_EQ(EarlyKernel::vblank_count(next - 1), c.count);
    }
}

// One idle search takes at most 600 vertical-blank steps; then it jumps to
// the earliest deadline, or stops as a deadlock when there is none. With
// interrupts disabled the clock still steps, but the hook is not called.
TEST(IdleLoop, SixHundredStepsPerSearch) {
    struct Case {
        const char* name;
        bool interrupts_enabled;
        std::uint32_t delay;  // 0: sleep without deadline
        std::size_t hook_calls;
        std::uint64_t end_clock;
        std::string stop;
    };
    // 600 * 1001000 / 60 = 10010000 microseconds, the clock after the full 600 steps.
    const std::uint64_t six_hundred_frames = 600ull * 1001000 / 60;
    // With a delay of 20000000 the steps cover about half the time and the clock then jumps over
    // the rest, so the hook still sees 600 calls. Without a deadline the clock stays where the
    // steps left it.
    const Case cases[] = {
        {"sleep, interrupts on", true, 0, 600, six_hundred_frames, kDeadlock + " [blocked: main (256) sleeping]"},
        {"sleep, interrupts off", false, 0, 0, six_hundred_frames, kDeadlock + " [blocked: main (256) sleeping]"},
        {"long delay", true, 20000000, 600, 20000000, "done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelHarness h;
        EarlyKernel& k = h.kernel();
        const auto& calls = h.kernel_calls();
        std::size_t hook_calls = 0;
        k.vblank_hook = [&] { ++hook_calls; };
        k.vblank_hook_armed = true;
        k.interrupts_enabled = c.interrupts_enabled;
        h.boot(h.function({
            [&](Guest& g) {
                if (c.delay != 0)
                    g.call(calls.delay, {c.delay, 0});
                else
                    g.call(calls.sleep, {0});
            },
            [&](Guest& g) { g.stop("done"); },
        }));
        EXPECT_EQ(h.run(), c.stop);
        EXPECT_EQ(hook_calls, c.hook_calls);
        EXPECT_EQ(k.now_us, c.end_clock);
    }
}

// A continuation evaluated when a wait expires may wake another thread whose
// wait fell due in the same pass: that thread keeps the waker's result and
// its place in the ready order, and its own continuation is not evaluated.
TEST(ExpiryPass, AThreadWokenByAnEarlierContinuationIsLeftAlone) {
    // Both threads start their waits at time 0 with deadline 100, a first. When a's wait expires,
    // its continuation wakes b before a itself is made ready, so b resumes ahead of a.
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    // Set by the spawn further down, before the run; the continuation reads it by reference.
    std::int32_t b = 0;
    int b_continuations = 0;
    k.bind_action(2, [&](const Action&) {
        h.log("a's continuation wakes b");
        k.wake_thread(b, 0xB0B);
        return 0xAu;
    });
    k.bind_action(3, [&](const Action&) {
        ++b_continuations;
        // Would show up as b's result if this continuation were evaluated by mistake.
        return 0xBADu;
    });
    const std::uint32_t wait_a = h.hle("wait_a", [&](Runtime&, AllegrexContext& ctx) {
        k.timed_wait(ctx, 100, Action{2, 0, {}}, {});
    });
    const std::uint32_t wait_b = h.hle("wait_b", [&](Runtime&, AllegrexContext& ctx) {
        k.timed_wait(ctx, 100, Action{3, 0, {}}, {});
    });
    auto resumes = [&](Guest& g) { g.log("resumes v0=" + hex(g.v0())); };
    h.spawn("a", 30, h.function({[&](Guest& g) { g.call(wait_a); }, resumes}));
    b = h.spawn("b", 30, h.function({[&](Guest& g) { g.call(wait_b); }, resumes}));
    h.boot(h.function({}), "main", 40);
    h.run();
    EXPECT_EQ(h.events(), (Events{"a's continuation wakes b", "b: resumes v0=0x00000B0B", "a: resumes v0=0x0000000A"}));
    EXPECT_EQ(b_continuations, 0);
}

// A continuation evaluated by the expiry pass runs with its thread loaded as
// the running thread: it may block that thread again (the idle loop is not
// entered a second time) or start a guest call on it.
TEST(ExpiryPass, AContinuationMayBlockItsThreadAgainOrStartAGuestCall) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    const std::uint32_t helper = h.function({
        [&](Guest& g) {
            g.log("guest call a0=" + hex(g.arg(0)));
            g.ret(0x41);
        },
    });
    // One function serves three stages, told apart by the action's value: 1 and 2 run when the
    // first deadline passes, 3 runs when the guest call has returned.
    k.bind_action(7, [&](const Action& a) -> std::uint32_t {
        switch (a.value) {
            case 1:  // at the deadline: wait once more
                // The deadline is a point in time, not a span: set at 100, it ends the new wait at
                // 250 and not at 350. The thread then resumes with 0x77.
                k.timed_wait(h.ctx(), 250, Action{1, 0x77, {}}, {});
                // Not seen by the guest: the thread is blocked again and gets its result from the
                // new continuation.
                return 0xDEAD;
            case 2:  // at the deadline: call guest code first
                // Stage 3 is handed over with empty args. The helper's return value arrives in
                // args[2], so 0x41 + 1 = 0x42 becomes the result of the original wait.
                k.call_guest_resumable(h.ctx(), helper, {0x11}, 0, Action{7, 3, {}});
                return 0xDEAD;
            default:  // the guest call returned
                return a.args[2] + 1;
        }
    });
    const std::uint32_t wait = h.hle("wait", [&](Runtime&, AllegrexContext& ctx) {
        // The guest's first argument, in register 4, selects the stage.
        k.timed_wait(ctx, 100, Action{7, ctx.gpr[4], {}}, {});
    });
    auto waits_with = [&](std::uint32_t stage) {
        return h.function({
            [&, stage](Guest& g) { g.call(wait, {stage}); },
            [&](Guest& g) { g.log("resumes at " + std::to_string(g.now()) + " v0=" + hex(g.v0())); },
        });
    };
    h.spawn("again", 30, waits_with(1));
    h.spawn("caller", 30, waits_with(2));
    // Falls due in the same pass as the two above. It must still resume at 100, whatever their
    // continuations did.
    h.spawn("plain", 30,
            h.function({
                [&](Guest& g) {
                    g.call(h.kernel_calls().delay, {100, 0});
                },
                [&](Guest& g) { g.log("resumes at " + std::to_string(g.now())); },
            }));
    h.boot(h.function({}), "main", 40);
    // No list of blocked threads follows the message, since each thread has finished.
    EXPECT_EQ(h.run(), kDeadlock);
    EXPECT_EQ(h.events(), (Events{
                              "caller: guest call a0=0x00000011",
                              "caller: resumes at 100 v0=0x00000042",
                              "plain: resumes at 100",
                              "again: resumes at 250 v0=0x00000077",
                          }));
}

}  // namespace
}  // namespace kelvra2::test
