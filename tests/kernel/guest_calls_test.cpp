/*
 * Checks how the kernel makes guest threads run code on its own initiative: callbacks during
 * waits, resumable calls from host handlers, and interrupt requests on a pseudo-thread. Guest
 * functions are lists of host lambdas; a step usually ends in a kernel call, and the next step
 * runs when that call has returned. The tests log from inside these steps and compare the whole
 * event list, so the order of thread switches is checked along with the values. Times are
 * simulated microseconds, which makes wake-up times exact. Lambdas capture ids by reference
 * because the ids are often filled in by an earlier step of another thread.
 */
#include <gtest/gtest.h>

#include "kernel/early_kernel.hpp"
#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {
namespace {

using kelvra2::kernel::EarlyKernel;
using quennivar::AllegrexContext;
using quennivar::Runtime;
using Action = EarlyKernel::Action;
using State = EarlyKernel::ThreadState;

// Carries its own leading space so that it can be appended straight to a log text.
std::string at(const Guest& g) { return " at " + std::to_string(g.now()); }

// A notified callback readies its owner out of a wait that allows callbacks;
// the callback runs on the owner's thread, and then the wait goes on until
// the deadline set when it began.
TEST(Callbacks, RunInsideAWaitThatResumesWithTheSameDeadline) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    const auto& calls = h.kernel_calls();
    // Filled in by thread a when it creates the callback, and read by the main thread at its
    // notify. The main thread's first delay makes sure that a has run by then.
    std::int32_t cb = 0;
    std::uint32_t callback_sp = 0;
    std::uint32_t waiter_sp = 0;
    const std::uint32_t callback = h.function({[&](Guest& g) {
        // The function body runs 16 bytes below the stack pointer it was entered with, so adding
        // 16 gives the value the kernel set for the callback.
        callback_sp = g.sp() + 16;
        g.log("callback count=" + std::to_string(g.arg(0)) + " arg=" + hex(g.arg(1)) + " common=" + hex(g.arg(2)) +
              at(g));
        g.ret(0);
    }});
    h.spawn("a", 20,
            h.function({
                [&](Guest& g) {
                    // Created from a's own step, so a is the owner and the callback runs on its
                    // thread.
                    cb = k.create_callback("cb", callback, 0xC0);
                    waiter_sp = g.sp();
                    g.log("delays");
                    // The second argument says whether the wait allows callbacks: 1 here, 0 in the
                    // main thread's delay. The wait is due at 1000; the callback at 300 must not
                    // move that to 1300 or end the wait early.
                    g.call(calls.delay, {1000, 1});
                },
                [&](Guest& g) { g.log("resumes" + at(g) + " v0=" + hex(g.v0())); },
            }));
    h.boot(h.function({
        [&](Guest& g) {
            g.call(calls.delay, {300, 0});
        },
        [&](Guest& g) {
            g.log("notifies");
            // Thread a runs its callback before this call's next step, so the callback is logged
            // ahead of "continues".
            g.call(calls.notify, {u32(cb), 7});
        },
        [&](Guest& g) { g.log("continues v0=" + hex(g.v0())); },
    }));
    h.run();
    EXPECT_EQ(h.events(), (Events{
                              "a: delays",
                              "main: notifies",
                              "a: callback count=1 arg=0x00000007 common=0x000000C0 at 300",
                              "main: continues v0=0x00000000",
                              "a: resumes at 1000 v0=0x00000000",
                          }));
    // The callback starts 256 bytes below the interrupted stack pointer, rounded down to a
    // multiple of 16, so it does not overwrite what lies just under the waiter's frame.
    EXPECT_EQ(callback_sp, (waiter_sp - 256) & ~15u);
    EXPECT_NE(k.find_callback(cb), nullptr) << "a callback that returns 0 stays";
}

// Notifications count up until the callback runs; its return value decides
// whether it stays for the next notification.
TEST(Callbacks, NotificationCountAndReturnValue) {
    struct Case {
        std::uint32_t returns;
        Events expected;
    };
    // The first two notifications, 5 and 9, arrive before the callback can run, so it sees count 2
    // and the later argument, 9. Running resets the count, and the third notification gives count
    // 1 with argument 3. A callback that returned 1 is deleted after its first run, so that
    // notification reaches nothing.
    const Case cases[] = {
        {0, {"a: callback count=2 arg=0x00000009", "a: callback count=1 arg=0x00000003"}},
        {1, {"a: callback count=2 arg=0x00000009"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.returns);
        KernelHarness h;
        EarlyKernel& k = h.kernel();
        const auto& calls = h.kernel_calls();
        std::int32_t cb = 0;
        const std::uint32_t callback = h.function({[&](Guest& g) {
            g.log("callback count=" + std::to_string(g.arg(0)) + " arg=" + hex(g.arg(1)));
            g.ret(c.returns);
        }});
        const std::int32_t a = h.spawn("a", 20,
                                       h.function({
                                           [&](Guest& g) {
                                               cb = k.create_callback("cb", callback, 0);
                                               // The 0 keeps callbacks out of this wait, which lets
                                               // the notifications pile up until the sleep below
                                               // allows them.
                                               g.call(calls.delay, {10, 0});  // notified meanwhile
                                           },
                                           [&](Guest& g) { g.call(calls.sleep, {1}); },
                                       }));
        h.boot(h.function({
            [&](Guest& g) {
                g.call(calls.delay, {1, 0});
            },  // a creates the callback and waits
            [&](Guest& g) {
                g.call(calls.notify, {u32(cb), 5});
            },
            [&](Guest& g) {
                g.call(calls.notify, {u32(cb), 9});
            },
            [&](Guest& g) {
                // Long enough for a's 10 microsecond delay to end and its sleep to begin, so the
                // pending callback has run before the next notification is sent.
                g.call(calls.delay, {20, 0});
            },
            [&](Guest& g) {
                g.call(calls.notify, {u32(cb), 3});
            },
        }));
        // A callback interrupts the sleep but does not end it. With the main thread finished and
        // nothing left to wake a, the run ends in a deadlock report that names a.
        EXPECT_EQ(h.run(), kDeadlock + " [blocked: a (" + std::to_string(a) + ") sleeping]");
        EXPECT_EQ(h.events(), c.expected);
        EXPECT_EQ(k.find_callback(cb) != nullptr, c.returns == 0);
    }
}

// A callback deleted while it waits in its owner's queue no longer runs; the
// run goes on with the next one, or resumes the owner. Here the callbacks are
// pending when the owner starts a wait that allows them: they run first, and
// the wait begins after them.
TEST(Callbacks, DeletedWhileQueued) {
    struct Case {
        const char* name;
        bool first_deletes_second;
        std::uint32_t first_returns;
        Events expected;
    };
    // In the second row the callback deletes itself and then also returns 1, which asks for its
    // deletion. The kernel has to cope with the callback being gone already and still go on to the
    // second one.
    const Case cases[] = {
        {"the first deletes the second", true, 0, {"a: first runs", "a: resumes at 110"}},
        {"the first deletes itself", false, 1, {"a: first runs", "a: second runs", "a: resumes at 110"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelHarness h;
        EarlyKernel& k = h.kernel();
        const auto& calls = h.kernel_calls();
        std::int32_t first = 0;
        std::int32_t second = 0;
        const std::uint32_t first_code = h.function({[&](Guest& g) {
            g.log("first runs");
            // Runs while the first callback is still in progress, so the kernel may not assume on
            // return that either callback still exists.
            k.delete_callback(c.first_deletes_second ? second : first);
            g.ret(c.first_returns);
        }});
        const std::uint32_t second_code = h.function({[&](Guest& g) {
            g.log("second runs");
            g.ret(0);
        }});
        h.spawn("a", 20,
                h.function({
                    [&](Guest& g) {
                        first = k.create_callback("first", first_code, 0);
                        second = k.create_callback("second", second_code, 0);
                        // Callbacks are not allowed here, so the notifications sent from time 1 on
                        // stay queued until the next delay.
                        g.call(calls.delay, {10, 0});
                    },
                    [&](Guest& g) {
                        // Starts at 10, when the first delay ends. The callbacks take no simulated
                        // time, so the wait runs from 10 to 110.
                        g.call(calls.delay, {100, 1});
                    },
                    [&](Guest& g) { g.log("resumes" + at(g)); },
                }));
        h.boot(h.function({
            [&](Guest& g) {
                g.call(calls.delay, {1, 0});
            },  // a creates the callbacks and waits
            [&](Guest& g) {
                g.call(calls.notify, {u32(first), 0});
            },
            [&](Guest& g) {
                g.call(calls.notify, {u32(second), 0});
            },
        }));
        // No blocked thread is listed after the message: both threads have run to their end.
        EXPECT_EQ(h.run(), kDeadlock);
        EXPECT_EQ(h.events(), c.expected);
    }
}

// A handler makes the calling thread run a guest function; when it returns,
// the caller's whole context comes back and the continuation (with the
// function's v0 in its third argument word) gives the HLE call's result.
TEST(ResumableGuestCall, RestoresTheCallersContextAndResult) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    // The kernel finds a continuation by its number, here 7. The function returns 0x10 and the
    // action carries 0x100, so the HLE call's result is 0x110.
    k.bind_action(7, [](const Action& a) { return a.value + a.args[2]; });
    const std::uint32_t function = h.function({[&](Guest& g) {
        // The return address is the trampoline through which the kernel regains control when the
        // function ends; the caller's own ra comes back with the rest of its context.
        g.log("called a0=" + hex(g.arg(0)) + " a1=" + hex(g.arg(1)) + " gp=" + hex(g.gp()) + " ra=" + hex(g.ra()) +
              " sp=" + hex(g.sp() + 16));
        g.ctx.gpr[16] = 0;  // clobbers s0
        g.ret(0x10);
    }});
    const std::uint32_t resumable = h.hle("resumable", [&](Runtime&, AllegrexContext& ctx) {
        // Passes on the caller's a0, which is 5, followed by 0x22, and gives the function its own
        // gp of 0x1234.
        k.call_guest_resumable(ctx, function, {ctx.gpr[4], 0x22}, 0x1234, Action{7, 0x100, {}});
    });
    h.boot(h.function({
        [&](Guest& g) {
            g.ctx.gpr[16] = 0xCAFE;
            // Shows that the kernel aligns the new stack pointer: 0x09FFDFE8 less 0x100 is
            // 0x09FFDEE8, which rounds down to 0x09FFDEE0. The caller must get back the unaligned
            // value.
            g.ctx.gpr[29] -= 8;  // 8 bytes above a multiple of 16
            g.log("calls with sp=" + hex(g.sp()));
            g.call(resumable, {5});
        },
        [&](Guest& g) {
            g.log("back v0=" + hex(g.v0()) + " s0=" + hex(g.ctx.gpr[16]) + " sp=" + hex(g.sp()));
            // Undoes the shift made in the first step, so the function leaves with the stack
            // pointer it was entered with.
            g.ctx.gpr[29] += 8;
        },
    }));
    h.run();
    EXPECT_EQ(h.events(), (Events{
                              "main: calls with sp=0x09FFDFE8",
                              "main: called a0=0x00000005 a1=0x00000022 gp=0x00001234 ra=0x0880000C sp=0x09FFDEE0",
                              "main: back v0=0x00000110 s0=0x0000CAFE sp=0x09FFDFE8",
                          }));
    // 256 is the boot thread's id. A frame left here would mean that the finished call still
    // counts as open.
    EXPECT_TRUE(k.threads.at(256).guest_call_frames.empty());
}

// Calls the kernel directly from the host after a boot, without running the guest. A row first
// bends the state or context, and the call must then throw with the given text: one for a call
// that is not valid at all, the other for a stack without room.
TEST(ResumableGuestCall, Refusals) {
    const std::string invalid = "Invalid resumable guest call";
    const std::string exhausted = "Guest callback exhausted its PSP stack";
    struct Case {
        const char* name;
        // May be empty, in which case the booted state is used unchanged.
        std::function<void(KernelHarness&, AllegrexContext&)> prepare;
        std::size_t arguments;
        std::string error;
        std::uint32_t function = 0;  // 0: a registered function
    };
    // The stack rows differ in which limit they break. With sp 0x80, taking off 256 would wrap
    // below zero, and that counts as an invalid call. With sp 0x0A000010, the range reaches 16
    // bytes past 0x0A000000, and that counts as an exhausted stack.
    const Case cases[] = {
        {"no current thread", [](KernelHarness& h, AllegrexContext&) { h.kernel().current_thread = 0; }, 0, invalid},
        {"nine arguments", {}, 9, invalid},
        {"nothing registered at the function", {}, 0, invalid, 0x08F00000},
        {"sixteen frames open",
         [](KernelHarness& h, AllegrexContext& ctx) {
             // These sixteen calls are made outside the try block below, so they have to succeed;
             // the seventeenth is the one refused.
             for (int i = 0; i < 16; ++i) h.kernel().call_guest_resumable(ctx, kelvra2::test::kCodeBase, {}, 0, {});
         },
         0, invalid},
        {"stack pointer below 256", [](KernelHarness&, AllegrexContext& ctx) { ctx.gpr[29] = 0x80; }, 0, invalid},
        {"stack range outside guest memory", [](KernelHarness&, AllegrexContext& ctx) { ctx.gpr[29] = 0x0A000010; }, 0,
         exhausted},
        {"below the thread's own stack",
         [](KernelHarness& h, AllegrexContext& ctx) {
             EarlyKernel& k = h.kernel();
             const std::int32_t id = k.create_thread("small", kelvra2::test::kCodeBase, 30, 0x200, 0, 0);
             // The test switches threads by hand, so it also has to take the old thread out of the
             // running state itself.
             k.threads.at(k.current_thread).state = State::ready;
             k.switch_to(ctx, id, k.threads.at(id));
             // Leaves 128 bytes above the low end of the stack. Taking off 256 ends up 128 bytes
             // below it, outside the thread's own stack even where that memory exists.
             ctx.gpr[29] = k.threads.at(id).stack_address + 0x80;
         },
         0, exhausted},
        {"interrupt pseudo-thread",
         [](KernelHarness& h, AllegrexContext&) {
             EarlyKernel& k = h.kernel();
             // Queued so that the pseudo-thread gets created; interrupt_thread names it
             // afterwards, and the next line makes it current without running anything.
             k.run_interrupt_handler({kelvra2::test::kCodeBase, {}, 0, "irq", {}});
             k.current_thread = k.interrupt_thread;
         },
         0, invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelHarness h;
        const std::uint32_t registered = h.function({});
        h.boot(h.function({}));
        AllegrexContext& ctx = h.ctx();
        if (c.prepare) c.prepare(h, ctx);
        const std::vector<std::uint32_t> args(c.arguments, 1);
        // Covers the call under test alone, so an error thrown while preparing the row is not
        // mistaken for the expected refusal.
        try {
            h.kernel().call_guest_resumable(ctx, c.function != 0 ? c.function : registered, args, 0, {});
            ADD_FAILURE() << "the call was accepted";
        } catch (const quennivar::Error& error) {
            EXPECT_EQ(error.what(), c.error);
        }
    }
}

// The continuation of a resumable call may start the next guest call, or
// block its thread; the blocked thread later resumes with its wait's result,
// even when no other thread ran in between.
TEST(ResumableGuestCall, ContinuationMayChainOrBlock) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    const std::uint32_t second = h.function({[&](Guest& g) {
        g.log("second a0=" + hex(g.arg(0)));
        g.ret(4);
    }});
    const std::uint32_t first = h.function({[&](Guest& g) {
        g.log("first");
        g.ret(3);
    }});
    // One action serves both stages and tells them apart by its value. At stage 1 it passes the
    // first function's result, 3, to the second; at stage 2 it turns the second's result, 4, into
    // 4 x 10 = 40 and waits, so the caller sees 0x28 at time 500.
    k.bind_action(7, [&](const Action& a) -> std::uint32_t {
        if (a.value == 1) {
            k.call_guest_resumable(h.ctx(), second, {a.args[2]}, 0, Action{7, 2, {}});
        } else {
            // The wait is given its own action, whose value becomes the call's result once the
            // time is up.
            k.timed_wait(h.ctx(), k.now_us + 500, Action{1, a.args[2] * 10, {}}, {});
        }
        // Dropped in both branches, because the thread has by then either entered another guest
        // call or blocked. If the kernel used it, the caller would see 0xDEAD in v0.
        return 0xDEAD;
    });
    const std::uint32_t resumable = h.hle("resumable", [&](Runtime&, AllegrexContext& ctx) {
        k.call_guest_resumable(ctx, first, {}, 0, Action{7, 1, {}});
    });
    h.boot(h.function({
        [&](Guest& g) { g.call(resumable); },
        [&](Guest& g) { g.log("back" + at(g) + " v0=" + hex(g.v0())); },
    }));
    h.run();
    EXPECT_EQ(h.events(), (Events{"main: first", "main: second a0=0x00000003", "main: back at 500 v0=0x00000028"}));
}

// Requests queued together run one after another on the pseudo-thread, the
// second starting directly from the first one's return; the pseudo-thread's
// priority 0 preempts the thread that queued them.
TEST(InterruptRequests, TwoInARowRunBackToBack) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    // Bound for the first request only. The second carries an empty action, so no continuation
    // line follows it in the log.
    k.bind_action(4, [&](const Action& a) {
        h.log("continuation " + hex(a.value));
        return 0u;
    });
    auto handler = [&](const char* name) {
        // The name is captured by value because the step runs long after this helper has returned,
        // when a reference to its parameter would dangle.
        return h.function({[&, name](Guest& g) {
            // The request's description is stored as the pseudo-thread's wait description, which
            // is how the log can tell which request is running.
            const EarlyKernel::Thread& self = k.threads.at(g.thread_id());
            g.log(std::string(name) + " a0-a3=" + std::to_string(g.arg(0)) + std::to_string(g.arg(1)) +
                  std::to_string(g.arg(2)) + std::to_string(g.arg(3)) + " gp=" + hex(g.gp()) +
                  " sp=" + hex(g.sp() + 16) + " as '" + self.wait_description + "'");
            g.ret(0);
        }});
    };
    const std::uint32_t first = handler("first");
    const std::uint32_t second = handler("second");
    const std::uint32_t raise = h.hle("raise", [&](Runtime&, AllegrexContext& ctx) {
        // Both requests are queued before the call completes. The main thread therefore sees its
        // result only after both handlers have run.
        k.run_interrupt_handler({first, {1, 2, 3, 4}, 0x77, "first request", Action{4, 0xF1, {}}});
        k.run_interrupt_handler({second, {5, 6, 7, 8}, 0x88, "second request", Action{}});
        k.complete_call(ctx, 0);
    });
    h.boot(h.function({
        [&](Guest& g) { g.call(raise); },
        [&](Guest& g) {
            g.log("back v0=" + hex(g.v0()));
            g.call(raise);
        },
    }));
    h.run();
    // Both handlers start at the same stack pointer: the second request begins on a fresh stack,
    // not below the first one's.
    const std::string stack_top_sp = hex(kUserHigh - 64);
    const Events once = {
        "interrupt: first a0-a3=1234 gp=0x00000077 sp=" + stack_top_sp + " as 'first request'",
        "continuation 0x000000F1",
        "interrupt: second a0-a3=5678 gp=0x00000088 sp=" + stack_top_sp + " as 'second request'",
    };
    // The second raise must repeat the first one's events exactly, which shows that the dormant
    // pseudo-thread can be started again.
    Events expected = once;
    expected.push_back("main: back v0=0x00000000");
    expected.insert(expected.end(), once.begin(), once.end());
    EXPECT_EQ(h.events(), expected);

    int stacks = 0;
    // Four requests have run by now, and they shared a single stack block.
    for (const auto& [id, block] : k.blocks) stacks += block.name == "interrupt stack" ? 1 : 0;
    EXPECT_EQ(stacks, 1);
    const EarlyKernel::Thread& pseudo = k.threads.at(k.interrupt_thread);
    EXPECT_EQ(pseudo.name, "interrupt");
    EXPECT_EQ(pseudo.priority, 0);
    EXPECT_EQ(pseudo.state, State::dormant);
    // The stack takes the top 0x4000 bytes of user memory, which is why the handlers start just
    // under kUserHigh.
    EXPECT_EQ(pseudo.stack_address, kUserHigh - 0x4000);
    EXPECT_TRUE(k.interrupt_requests.empty());
}

// Vertical-blank handlers reach the guest as requests that the idle loop's
// hook queues at each step.
TEST(InterruptRequests, QueuedByTheVerticalBlankHook) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    const auto& calls = h.kernel_calls();
    const std::uint32_t vblank = h.function({[&](Guest& g) {
                                                 g.log("vblank" + at(g));
                                                 // A refused delay does not block, so the next step
                                                 // runs straight away and finds the error code in v0.
                                                 g.call(calls.delay, {1, 0});  // refused in interrupt context
                                             },
                                             [&](Guest& g) { g.log("delay refused v0=" + hex(g.v0())); }});
    k.vblank_hook = [&] { k.run_interrupt_handler({vblank, {0, 0x99, 0, 0}, 0, "interrupt 30.0", {}}); };
    // Set along with the hook, so that the idle loop calls it.
    k.vblank_hook_armed = true;
    h.boot(h.function({
        [&](Guest& g) {
            // Blanks come every 16683 microseconds. This wait covers those at 16683 and 33366 and
            // ends before the next one at 50049.
            g.call(calls.delay, {40000, 0});
        },
        [&](Guest& g) {
            g.log("resumes" + at(g));
            // Ends the run here, while the hook is still armed and could queue further requests.
            g.stop("done");
        },
    }));
    h.run();
    EXPECT_EQ(h.events(), (Events{
                              "interrupt: vblank at 16683",
                              "interrupt: delay refused v0=0x800201A7",
                              "interrupt: vblank at 33366",
                              "interrupt: delay refused v0=0x800201A7",
                              "main: resumes at 40000",
                          }));
}

// The pseudo-thread is the kernel's, not the guest's: ending or deleting it
// is answered as for an id that names no thread, and its requests keep
// running.
TEST(InterruptRequests, GuestCannotEndThePseudoThread) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    const auto& calls = h.kernel_calls();
    const std::uint32_t handler = h.function({[&](Guest& g) { g.log("runs"); }});
    // Sets v0 itself instead of completing the call through the kernel, so the main thread is not
    // preempted. That leaves the pseudo-thread ready but not started for the first end_it.
    const std::uint32_t queue = h.hle("queue", [&](Runtime&, AllegrexContext& ctx) {
        k.run_interrupt_handler({handler, {}, 0, "irq", {}});
        ctx.gpr[2] = 0;
    });
    // Tries all three ways of ending the pseudo-thread. It is called once while a request is
    // waiting and once after it has finished, and the answers must be the same.
    const std::uint32_t end_it = h.hle("end_it", [&](Runtime&, AllegrexContext& ctx) {
        const std::int32_t pseudo = k.interrupt_thread;
        h.log("terminate " + hex(k.terminate_thread(ctx, pseudo, false)) + ", terminate and delete " +
              hex(k.terminate_thread(ctx, pseudo, true)) + ", delete " + hex(k.delete_thread(pseudo)));
        ctx.gpr[2] = 0;
    });
    h.boot(h.function({
        [&](Guest& g) { g.call(queue); },  // ready, not yet run
        [&](Guest& g) { g.call(end_it); },
        [&](Guest& g) {
            // Blocks the main thread so that the queued request gets its turn; it still runs after
            // the refused attempts to end its thread.
            g.call(calls.delay, {10, 0});
        },
        [&](Guest& g) { g.call(end_it); },  // dormant after its request
        [&](Guest& g) { g.call(queue); },
        [&](Guest& g) { g.call(calls.yield, {0}); },
        [&](Guest& g) { g.log("done"); },
    }));
    h.run();
    const std::string refused = "terminate 0x80020198, terminate and delete 0x80020198, delete 0x80020198";
    EXPECT_EQ(h.events(), (Events{refused, "interrupt: runs", refused, "interrupt: runs", "main: done"}));
}

TEST(InterruptRequests, StopWhenTheStackCannotBeAllocated) {
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    // Takes the whole first free range, which leaves no room for the interrupt stack. The
    // assertion matters: if this allocation failed, the test would prove nothing.
    ASSERT_GT(k.allocate_block("everything", 0, k.free_ranges[0].size, 0), 0);
    k.run_interrupt_handler({0x08810000, {}, 0, "irq", {}});
    // The failure is recorded as a stop message, not thrown. No pseudo-thread is left half made,
    // and the request is dropped from the queue.
    EXPECT_EQ(h.runtime().stop_message(), "Cannot allocate the interrupt stack");
    EXPECT_EQ(k.interrupt_thread, 0);
    EXPECT_TRUE(k.interrupt_requests.empty());
}

// Guest code that returns to a trampoline without a call in progress ends
// the run instead of resuming something that does not exist.
TEST(Trampolines, StrayReturns) {
    {
        KernelHarness h;
        // Jumps to the trampoline address directly, as a guest function would by returning there
        // when the kernel had not called it.
        h.boot(h.function({[](Guest& g) { g.jump(0x08800008); }}));
        EXPECT_EQ(h.run(), "Guest call return outside a kernel-initiated call");
    }
    {
        KernelHarness h;
        // This is the address that resumable calls use as their return address. A stray return to
        // it throws out of run, whereas the other trampoline ends the run with a stop message.
        h.boot(h.function({[](Guest& g) { g.jump(0x0880000C); }}));
        try {
            h.run();
            ADD_FAILURE() << "the run ended without an error";
        } catch (const quennivar::Error& error) {
            // Compares the start of the message alone, so further detail may follow it.
            EXPECT_TRUE(std::string(error.what()).starts_with("Guest host-call return without a pending continuation"))
                << error.what();
        }
    }
}

}  // namespace
}  // namespace kelvra2::test
