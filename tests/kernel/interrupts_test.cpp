/*
 * Exercises the interrupt manager from two sides: guest steps that call its services through
 * stubs, and direct calls on the C++ object where no guest has to run. The manager keeps entries
 * keyed by interrupt and sub-interrupt number and sets the kernel's vblank_hook_armed flag while
 * an enabled entry of interrupt 30 exists. While that flag is set, simulated time is stepped from
 * one vertical blank to the next, and each one queues requests that run on the kernel's interrupt
 * thread. The tests read the outcome from the event log, whose lines carry the thread name and the
 * simulated time.
 */
#include "kernel/interrupts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/early_kernel.hpp"
#include "kernel/threadman.hpp"
#include "tests/kernel/support/call_sequence.hpp"
#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {
namespace {

using kelvra2::kernel::EarlyKernel;
using kelvra2::kernel::InterruptManager;

// The registry test in registration_test.cpp lists these seven numbers under their libraries, so a
// number changed here has to change there as well.
constexpr std::uint32_t kRegister = 0xCA04A2B9;
constexpr std::uint32_t kRelease = 0xD61E6961;
constexpr std::uint32_t kEnable = 0xFB8E22EC;
constexpr std::uint32_t kDelayThread = 0xCEADEB47;
constexpr std::uint32_t kSleep = 0x9ACE131E;
constexpr std::uint32_t kSuspendInterrupts = 0x092968F4;
constexpr std::uint32_t kResumeInterrupts = 0x5F10D406;

// A harness with the thread-manager services and the interrupt manager
// installed as start-up installs them.
class Interrupts : public KernelHarness {
public:
    Interrupts() : k(kernel()), manager(k) {
        kelvra2::kernel::register_early_threadman(k, runtime());
        kelvra2::kernel::register_interrupts(manager, runtime());
    }

    std::uint32_t im(std::uint32_t nid) { return stub("InterruptManager", nid); }
    std::uint32_t tm(std::uint32_t nid) { return stub("ThreadManForUser", nid); }
    std::uint32_t kernel_library(std::uint32_t nid) { return stub("Kernel_Library", nid); }

    // A handler that logs its arguments, gp, its request's name and the time.
    std::uint32_t logging_handler() {
        // The request's name is read from the wait_description of the interrupt thread, so a
        // logged text such as "interrupt 30.2" tells which entry was dispatched even when several
        // entries share this one function.
        return function({[this](Guest& g) {
            g.log(k.threads.at(k.interrupt_thread).wait_description + " a0=" + std::to_string(g.arg(0)) +
                  " a1=" + hex(g.arg(1)) + " gp=" + hex(g.gp()) + " at " + std::to_string(g.now()));
            g.ret(0);
        }});
    }

    // Has to stay declared before manager: members are initialised in declaration order, and
    // manager is constructed from this reference.
    EarlyKernel& k;
    // Destroyed before the harness base class, so the manager's destructor, which empties the
    // kernel's hook, still finds the harness whole.
    InterruptManager manager;
};

std::string at(const Guest& g) { return "at " + std::to_string(g.now()); }

// Each vertical blank queues the enabled handlers of interrupt 30 in
// ascending sub-interrupt order, with the sub-interrupt number, the
// registered argument and the registering caller's gp; releasing the last
// enabled one disarms the stepping.
TEST(InterruptManager, VblankRunsHandlersInSubInterruptOrder) {
    Interrupts h;
    const std::uint32_t handler = h.logging_handler();
    const std::uint32_t reg = h.im(kRegister);
    const std::uint32_t enable = h.im(kEnable);
    const std::uint32_t release = h.im(kRelease);
    const std::uint32_t delay = h.tm(kDelayThread);
    auto armed = [&](Guest& g) { g.log(std::string(h.k.vblank_hook_armed ? "armed " : "not armed ") + at(g)); };
    h.boot(h.function({
        [&](Guest& g) {
            // Register 28 is gp in the MIPS convention. Each registering step sets a different
            // value, so the gp a handler logs later shows that it was stored with its own entry
            // and not taken from whatever thread was interrupted.
            g.ctx.gpr[28] = 0x5555;
            g.call(reg, {30, 5, handler, 0x55});
        },
        [&](Guest& g) {
            // Sub-interrupt 2 is registered and enabled after 5, so a log that shows 2 before 5
            // can come only from ordering by number, not from the order of the calls.
            g.ctx.gpr[28] = 0x2222;
            g.call(reg, {30, 2, handler, 0x22});
        },
        [&](Guest& g) {
            armed(g);  // registered, not yet enabled
            g.call(enable, {30, 5});
        },
        [&](Guest& g) {
            g.call(enable, {30, 2});
        },
        [&](Guest& g) { g.call(delay, {20000}); },
        [&](Guest& g) {
            g.log("back " + at(g));
            // Entry 30.2 is still enabled after this release, so the next step must still find the
            // hook armed, and the vertical blank at 33366 runs 30.2 alone.
            g.call(release, {30, 5});
        },
        [&](Guest& g) {
            armed(g);
            g.call(delay, {20000});
        },
        [&](Guest& g) {
            g.log("back " + at(g));
            // With this release no enabled entry of interrupt 30 is left, which is what clears the
            // armed flag.
            g.call(release, {30, 2});
        },
        [&](Guest& g) {
            armed(g);
            // Six vertical blanks fall between 40000 and 140000, the first at 50050 and the last
            // at 133466. A hook that still dispatched would show up as extra log lines before the
            // last "back".
            g.call(delay, {100000});
        },
        [&](Guest& g) { g.log("back " + at(g)); },
    }));
    h.run();
    // A vertical blank falls at each multiple of 1001000/60 microseconds, rounded down from the
    // running total: 16683 for the first and 2002000/60 = 33366 for the second.
    EXPECT_EQ(h.events(), (Events{
                              "main: not armed at 0",
                              "interrupt: interrupt 30.2 a0=2 a1=0x00000022 gp=0x00002222 at 16683",
                              "interrupt: interrupt 30.5 a0=5 a1=0x00000055 gp=0x00005555 at 16683",
                              "main: back at 20000",
                              "main: armed at 20000",
                              "interrupt: interrupt 30.2 a0=2 a1=0x00000022 gp=0x00002222 at 33366",
                              "main: back at 40000",
                              "main: not armed at 40000",
                              "main: back at 140000",
                          }));
}

// Only enabled entries of interrupt 30 with a handler are queued, and only
// enabled entries of interrupt 30 arm the stepping.
TEST(InterruptManager, DispatchAndArmingSkipWhatCannotRun) {
    struct Case {
        const char* name;
        std::uint32_t interrupt, sub, handler;
        bool enable;
        bool armed;
        std::uint32_t queued;
    };
    // The third row separates the two conditions. Arming looks at the interrupt number and the
    // enabled flag, while queueing also needs a handler address other than 0, so that row arms the
    // hook and still queues nothing.
    const Case cases[] = {
        {"registered, not enabled", 30, 0, 0x08810000, false, false, 0},
        {"enabled", 30, 0, 0x08810000, true, true, 1},
        {"enabled without a handler", 30, 0, 0, true, true, 0},
        {"another interrupt", 19, 0, 0x08810000, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Interrupts h;
        ASSERT_EQ(h.manager.register_handler(c.interrupt, c.sub, c.handler, 0, 0), 0u);
        if (c.enable) {
            ASSERT_EQ(h.manager.enable_handler(c.interrupt, c.sub), 0u);
        }
        EXPECT_EQ(h.k.vblank_hook_armed, c.armed);
        // The argument is 30 in each row, so the entry registered for interrupt 19 must not be
        // picked up. No guest is running, so the queued requests stay in the kernel's list and the
        // next line can count them against the returned number.
        EXPECT_EQ(h.manager.dispatch(30), c.queued);
        EXPECT_EQ(h.k.interrupt_requests.size(), c.queued);
    }
}

// With interrupts disabled an armed hook still steps the clock one vertical
// blank at a time, but queues nothing; once they are enabled again the
// handlers run at the next vertical blank. With every thread blocked for
// good the stepping ends after 600 vertical blanks, as a deadlock.
TEST(InterruptManager, SteppingWithInterruptsDisabled) {
    Interrupts h;
    const std::uint32_t handler = h.logging_handler();
    // Registering directly passes gp as the last argument. It is 0 here, which is the gp value the
    // handler logs below.
    ASSERT_EQ(h.manager.register_handler(30, 0, handler, 0x99, 0), 0u);
    ASSERT_EQ(h.manager.enable_handler(30, 0), 0u);
    const std::uint32_t delay = h.tm(kDelayThread);
    const std::uint32_t suspend = h.kernel_library(kSuspendInterrupts);
    h.boot(h.function({
        [&](Guest& g) { g.call(suspend); },
        [&](Guest& g) { g.call(delay, {20000}); },
        [&](Guest& g) {
            g.log("back " + at(g));
            // The vertical blank at 16683 has passed without a log line by now. A missed one is
            // not made up for: after this call the handler first runs at 33366, not at 20000.
            g.call(h.kernel_library(kResumeInterrupts), {1});
        },
        [&](Guest& g) { g.call(delay, {20000}); },
        [&](Guest& g) {
            g.log("back " + at(g));
            // Interrupts go off again before the endless sleep, so the vertical blanks after 40000
            // queue no handler and no log line follows "back at 40000".
            g.call(suspend);
        },
        [&](Guest& g) { g.call(h.tm(kSleep)); },
    }));
    const std::string stop = h.run();
    EXPECT_EQ(h.events(), (Events{
                              "main: back at 20000",
                              "interrupt: interrupt 30.0 a0=0 a1=0x00000099 gp=0x00000000 at 33366",
                              "main: back at 40000",
                          }));
    EXPECT_EQ(stop, kDeadlock + " [blocked: main (256) sleeping]");
    // 600 steps from 40000, which lies in the third frame.
    EXPECT_EQ(h.k.now_us, std::uint64_t{602} * 1001000 / 60);
}

TEST(InterruptManager, RangeAndDuplicateErrors) {
    Interrupts h;
    const std::uint32_t reg = h.im(kRegister);
    const std::uint32_t release = h.im(kRelease);
    const std::uint32_t enable = h.im(kEnable);
    const std::uint32_t handler = 0x08810000;
    // Builds a step that sets gp ahead of a row's call. The value is captured by copy because the
    // step runs after this lambda has returned.
    auto gp = [](std::uint32_t value) { return [value](Guest& g) { g.ctx.gpr[28] = value; }; };
    // The rows run in order against one manager and depend on what earlier rows left behind; (66,
    // 15), for instance, is registered, enabled, released, and then found absent. They fix the
    // accepted ranges as 0 to 66 for the interrupt and 0 to 15 for the sub-interrupt, with -1
    // refused because it arrives as 0xFFFFFFFF.
    expect_calls(h, {
                        {"register: interrupt 67", reg, {67, 0, handler, 0}, 0x80020065},
                        {"register: sub-interrupt 16", reg, {0, 16, handler, 0}, 0x80020065},
                        {"register: interrupt -1", reg, {0xFFFFFFFF, 0, handler, 0}, 0x80020065},
                        {"register: the last key", reg, {66, 15, handler, 1}, 0},
                        {"register: a handler at 0", reg, {30, 1, 0, 2}, 0},
                        {"register: (30, 3)", reg, {30, 3, handler, 3}, 0, gp(0x3333)},
                        {"register: (30, 3) again", reg, {30, 3, handler + 4, 4}, 0x80020067, gp(0x4444)},
                        {"release: interrupt 67", release, {67, 0}, 0x80020065},
                        {"release: sub-interrupt 16", release, {0, 16}, 0x80020065},
                        {"release: absent", release, {30, 4}, 0x80020068},
                        {"enable: interrupt 67", enable, {67, 0}, 0x80020065},
                        {"enable: sub-interrupt 16", enable, {0, 16}, 0x80020065},
                        {"enable: absent", enable, {30, 4}, 0x80020068},
                        {"enable: the last key", enable, {66, 15}, 0},
                        {"release: the last key", release, {66, 15}, 0},
                        {"release: the last key again", release, {66, 15}, 0x80020068},
                        {"enable: released", enable, {66, 15}, 0x80020068},
                    });
    const auto& entries = h.manager.handlers();
    // The entries left are (30, 1) and (30, 3), since (66, 15) was released. The size is asserted
    // first because a missing key would make at() throw.
    ASSERT_EQ(entries.size(), 2u);
    const InterruptManager::SubIntrHandler& kept = entries.at({30, 3});
    EXPECT_EQ(kept.handler, handler) << "the first registration stays";
    EXPECT_EQ(kept.argument, 3u);
    EXPECT_EQ(kept.gp, 0x3333u);
    EXPECT_FALSE(kept.enabled);
    EXPECT_EQ(entries.at({30, 1}).handler, 0u) << "a handler at 0 is kept";
    // Both remaining entries belong to interrupt 30, but neither was enabled, and the enabling of
    // (66, 15) must not have armed the hook.
    EXPECT_FALSE(h.k.vblank_hook_armed);
}

// A request already queued runs even when its entry is released before it
// starts; the next vertical blank no longer queues it.
TEST(InterruptManager, QueuedRequestRunsAfterItsEntryIsReleased) {
    Interrupts h;
    const std::uint32_t release = h.im(kRelease);
    const std::uint32_t releasing = h.function({
        [&](Guest& g) {
            g.log("30.2 " + at(g));
            // Both requests of this vertical blank were queued before this handler started, so the
            // release takes the entry away but not the request that waits behind it.
            g.call(release, {30, 5});
        },
        [&](Guest& g) {
            g.log("released 30.5: " + hex(g.v0()));
            g.ret(0);
        },
    });
    const std::uint32_t released = h.function({[&](Guest& g) {
        g.log("30.5 " + at(g));
        g.ret(0);
    }});
    // Registered in descending order, yet 30.2 must run first. If 30.5 ran first, its entry would
    // be released too late for the test to show anything.
    for (const auto& [sub, entry] : {std::pair{5u, released}, std::pair{2u, releasing}}) {
        ASSERT_EQ(h.manager.register_handler(30, sub, entry, 0, 0), 0u);
        ASSERT_EQ(h.manager.enable_handler(30, sub), 0u);
    }
    h.boot(h.function({
        [&](Guest& g) { g.call(h.tm(kDelayThread), {40000}); },
        [&](Guest& g) {
            g.log("back " + at(g));
            // 30.2 is the last enabled entry by now, so releasing it disarms the hook and no later
            // vertical blank can add log lines.
            g.call(release, {30, 2});
        },
    }));
    h.run();
    // At 16683 the release succeeds with 0 and 30.5 still runs. At 33366 just 30.2 is queued, and
    // its second release finds no entry and gets 0x80020068.
    EXPECT_EQ(h.events(), (Events{
                              "interrupt: 30.2 at 16683",
                              "interrupt: released 30.5: 0x00000000",
                              "interrupt: 30.5 at 16683",
                              "interrupt: 30.2 at 33366",
                              "interrupt: released 30.5: 0x80020068",
                              "main: back at 40000",
                          }));
}

// The hook belongs to the manager only while it lives.
TEST(InterruptManager, DestructionTakesTheHookBack) {
    // Uses the plain harness, because the Interrupts fixture would keep its manager alive to the
    // end of the test. The inner block ends the manager's life while the kernel can still be
    // inspected.
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    {
        InterruptManager manager(k);
        ASSERT_EQ(manager.register_handler(30, 0, 0x08810000, 0, 0), 0u);
        ASSERT_EQ(manager.enable_handler(30, 0), 0u);
        EXPECT_TRUE(k.vblank_hook);
        EXPECT_TRUE(k.vblank_hook_armed);
    }
    EXPECT_FALSE(k.vblank_hook);
    EXPECT_FALSE(k.vblank_hook_armed);
}

}  // namespace
}  // namespace kelvra2::test
