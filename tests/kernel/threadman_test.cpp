/*
 * Checks the guest-facing thread, memory, interrupt and callback services by calling their stubs
 * from guest code and comparing v0, the kernel's state and the order of logged events. Services
 * registers the handlers and looks stubs up by NID. Tables of single calls go through
 * expect_calls, which runs them in sequence on the boot thread, so a later row depends on what
 * earlier rows did. Tests about scheduling spawn further threads and boot main by hand; there a
 * lower priority number is more urgent, and a step reads the result of the call queued by the step
 * before it.
 */
#include "kernel/threadman.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/early_kernel.hpp"
#include "tests/kernel/support/call_sequence.hpp"
#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {
namespace {

using kelvra2::kernel::EarlyKernel;
using State = EarlyKernel::ThreadState;

// An address the guest cannot read, used to make a handler fail while it fetches a string.
constexpr std::uint32_t kOutsideGuestMemory = 0x0A000000;

// The handlers' NIDs, per library.
namespace threadman {
constexpr std::uint32_t kWaitThreadEnd = 0x278C0DF5;
constexpr std::uint32_t kResumeDispatch = 0x27E22EC2;
constexpr std::uint32_t kGetThreadId = 0x293B45B8;
constexpr std::uint32_t kCheckCallbacks = 0x349D6D6C;
constexpr std::uint32_t kSystemTimeLow = 0x369ED59D;
constexpr std::uint32_t kTerminateDeleteThread = 0x383F7BCC;
constexpr std::uint32_t kSuspendDispatch = 0x3AD58B8C;
constexpr std::uint32_t kExitStatus = 0x3B183E26;
constexpr std::uint32_t kCreateThread = 0x446D8DE6;
constexpr std::uint32_t kTerminateThread = 0x616403BA;
constexpr std::uint32_t kDelayThreadWithCallbacks = 0x68DA9E36;
constexpr std::uint32_t kChangePriority = 0x71BC9871;
constexpr std::uint32_t kExitDeleteThread = 0x809CE29B;
constexpr std::uint32_t kSystemTimeWide = 0x82BC5777;
constexpr std::uint32_t kCurrentPriority = 0x94AA61EE;
constexpr std::uint32_t kSleep = 0x9ACE131E;
constexpr std::uint32_t kDeleteThread = 0x9FA03CD3;
constexpr std::uint32_t kExitThread = 0xAA73C935;
constexpr std::uint32_t kDelayThread = 0xCEADEB47;
constexpr std::uint32_t kWakeup = 0xD59EAD2F;
constexpr std::uint32_t kCreateCallback = 0xE81CAF8F;
constexpr std::uint32_t kChangeAttributes = 0xEA748E31;
constexpr std::uint32_t kDeleteCallback = 0xEDBA5844;
constexpr std::uint32_t kStartThread = 0xF475845D;
}  // namespace threadman
namespace sysmem {
constexpr std::uint32_t kAllocate = 0x237DBD4F;
constexpr std::uint32_t kHeadAddress = 0x9D9A5BA1;
constexpr std::uint32_t kMaxFree = 0xA291F107;
constexpr std::uint32_t kFree = 0xB6D61D02;
}  // namespace sysmem
constexpr std::uint32_t kSuspendInterrupts = 0x092968F4;
constexpr std::uint32_t kResumeInterrupts = 0x5F10D406;
constexpr std::uint32_t kRegisterExitCallback = 0x4AC57943;
constexpr std::uint32_t kRegisterPowerCallback = 0x04B7766E;
constexpr std::uint32_t kRegisterUmdCallback = 0xAEE7404D;

// A harness with the thread-manager services registered; stubs by NID.
class Services : public KernelHarness {
public:
    // The base harness is built first, so the reference to its kernel is valid here. Registering
    // in the constructor lets a test ask for stubs as soon as the object exists.
    Services() : k(kernel()) { kelvra2::kernel::register_early_threadman(k, runtime()); }

    std::uint32_t tm(std::uint32_t nid) { return stub("ThreadManForUser", nid); }
    std::uint32_t sysmem(std::uint32_t nid) { return stub("SysMemUserForUser", nid); }
    std::uint32_t kernel_library(std::uint32_t nid) { return stub("Kernel_Library", nid); }

    // A guest string in scratch memory, terminated unless asked otherwise.
    std::uint32_t text(std::string_view value, bool terminated = true) {
        // One byte more than the text is reserved. In the terminated case that byte is not
        // written, so the terminator relies on scratch memory reading as zero.
        const std::uint32_t address = scratch(static_cast<std::uint32_t>(value.size() + 1));
        for (std::size_t i = 0; i < value.size(); ++i) {
            memory().write8_checked(address + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(value[i]));
        }
        // Puts a non-zero byte directly after the text. A 32-character name then has 33 bytes in a
        // row without a terminator, one more than the longest span a name may take.
        if (!terminated) memory().write8_checked(address + static_cast<std::uint32_t>(value.size()), 'x');
        return address;
    }

    EarlyKernel& k;
};

TEST(ThreadManServices, CreateThreadChecksInOrder) {
    struct Case {
        const char* name;
        std::string_view thread_name;
        bool terminated;
        std::uint32_t entry;
        std::uint32_t priority;
        std::uint32_t stack_size;
        std::uint32_t error;  // 0: created
        std::uint32_t stack_taken = 0;
    };
    const std::string longest(31, 'n');
    const std::string overlong(32, 'n');
    constexpr std::uint32_t kEntry = kelvra2::test::kCodeBase;
    // Rows with two bad arguments fix the order of the checks: name, entry, priority, then stack
    // size. With priority 0 and a stack of 511 bytes, for example, the answer is 0x80020193 and
    // not 0x80020194. Memory is sought only after these checks, so 0xFFFFFF00 gives 0x80020190.
    // Accepted sizes are rounded up to multiples of 256, as 600 to 768.
    const Case cases[] = {
        {"a name of 31 characters", longest, true, kEntry, 32, 0x1000, 0, 0x1000},
        {"32 bytes without terminator", overlong, false, kEntry, 32, 0x1000, 0x80020192},
        {"the name before the priority", overlong, false, kEntry, 0, 0x1000, 0x80020192},
        {"entry 0", "t", true, 0, 32, 0x1000, 0x80020192},
        {"entry not a multiple of 4", "t", true, kEntry + 2, 32, 0x1000, 0x80020192},
        {"the entry before the priority", "t", true, 0, 0, 0x1000, 0x80020192},
        {"priority 0", "t", true, kEntry, 0, 0x1000, 0x80020193},
        {"priority 128", "t", true, kEntry, 128, 0x1000, 0x80020193},
        {"negative priority", "t", true, kEntry, 0xFFFFFFFF, 0x1000, 0x80020193},
        {"the priority before the stack size", "t", true, kEntry, 0, 511, 0x80020193},
        {"stack of 511 bytes", "t", true, kEntry, 32, 511, 0x80020194},
        {"stack above 0xFFFFFF00", "t", true, kEntry, 32, 0xFFFFFF01, 0x80020194},
        {"no room for the stack", "t", true, kEntry, 32, 0xFFFFFF00, 0x80020190},
        {"stack of 512 bytes", "t", true, kEntry, 1, 512, 0, 512},
        {"stack of 600 bytes", "t", true, kEntry, 127, 600, 0, 768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The ids expected below hold only on a fresh kernel, because threads and memory blocks
        // draw from the same counter.
        Services h;
        const std::uint32_t name = h.text(c.thread_name, c.terminated);
        // The boot thread takes id 256, the stack block 257, the thread 258.
        constexpr std::int32_t id = 258;
        // The guest passes six arguments, none of them a gp. The handler has to take it from the
        // caller's register 28, which the attached action sets to 0x1234 just before the call; the
        // sixth argument, 0xDEAD, must not end up there.
        expect_calls(h, {{c.name,
                          h.tm(threadman::kCreateThread),
                          {name, c.entry, c.priority, c.stack_size, 0x4000, 0xDEAD},
                          c.error != 0 ? c.error : u32(id),
                          [&](Guest& g) { g.ctx.gpr[28] = 0x1234; }}});
        // After a refusal the boot thread is alone and no stack block is left allocated.
        if (c.error != 0) {
            EXPECT_EQ(h.k.threads.size(), 1u) << "only the boot thread";
            EXPECT_TRUE(h.k.blocks.empty());
            continue;
        }
        const EarlyKernel::Thread& t = h.k.threads.at(id);
        // The 31-character name must arrive whole, without losing its last character.
        EXPECT_EQ(t.name, std::string(c.thread_name));
        EXPECT_EQ(t.state, State::dormant);
        EXPECT_EQ(t.stack_size, c.stack_taken);
        EXPECT_EQ(h.k.blocks.at(t.stack_block).size, c.stack_taken);
        EXPECT_EQ(t.attributes, 0x4000u);
        EXPECT_EQ(t.gp, 0x1234u) << "the caller's gp";
    }
}

// A 20-byte argument block is copied below the initial top of the new
// thread's stack (rounded to 32 bytes) and passed in a0 and a1; the started
// thread is more urgent, runs at once, and the starter resumes with v0 = 0.
TEST(ThreadManServices, StartPassesTheArgumentBlock) {
    Services h;
    std::int32_t id = 0;
    // Runs as the child and describes its own start registers relative to initial_top, so the
    // expected text does not depend on where the stack was placed.
    const std::uint32_t entry = h.function({[&](Guest& g) {
        const std::uint32_t top = h.k.threads.at(id).initial_top;
        std::string bytes;
        for (std::uint32_t i = 0; i < g.arg(0); ++i) bytes += std::to_string(g.memory().read8_checked(g.arg(1) + i));
        // Inside the function sp is already 16 below its value at entry, so 16 is added back. With
        // a1 = top - 32 and sp = a1 - 80, the log shows a1 - 64, the stack pointer the thread was
        // started with.
        g.log("a0=" + std::to_string(g.arg(0)) + " a1=top-" + std::to_string(top - g.arg(1)) + " sp=a1-" +
              std::to_string(g.arg(1) - (g.sp() + 16)) + " bytes=" + bytes);
    }});
    const std::uint32_t name = h.text("child");
    const std::uint32_t args = h.scratch(20);
    // Values stay below 10 so that each byte prints as one digit and a missing or shifted byte
    // shows in the logged string.
    for (std::uint32_t i = 0; i < 20; ++i) h.memory().write8_checked(args + i, static_cast<std::uint8_t>(i % 10));
    const std::uint32_t create = h.tm(threadman::kCreateThread);
    const std::uint32_t start = h.tm(threadman::kStartThread);
    h.boot(h.function({
        [&](Guest& g) {
            g.call(create, {name, entry, 20, 0x1000, 0});
        },
        [&](Guest& g) {
            // The id must be stored before the start, because the child runs before main's next
            // step and looks itself up by it.
            id = static_cast<std::int32_t>(g.v0());
            g.call(start, {g.v0(), 20, args});
        },
        [&](Guest& g) {
            g.log("start v0=" + hex(g.v0()));
            // Start reports an unknown id as 0x80020192, whereas the other thread operations use
            // 0x80020198.
            g.call(start, {999, 20, args});
        },
        [&](Guest& g) { g.log("start unknown v0=" + hex(g.v0())); },
    }));
    h.run();
    EXPECT_EQ(h.events(), (Events{
                              "child: a0=20 a1=top-32 sp=a1-64 bytes=01234567890123456789",
                              "main: start v0=0x00000000",
                              "main: start unknown v0=0x80020192",
                          }));
}

// Operations on other threads, with their error codes in the order of their
// checks. "sleeper" sleeps, "finisher" has returned 5, "unstarted" was
// created and never started.
TEST(ThreadManServices, ThreadOperationErrors) {
    Services h;
    EarlyKernel& k = h.k;
    const std::uint32_t sleep = h.tm(threadman::kSleep);
    const std::int32_t sleeper = h.spawn("sleeper", 20, h.function({[&](Guest& g) { g.call(sleep); }}));
    const std::int32_t finisher = h.spawn("finisher", 20, h.function({[&](Guest& g) { g.ret(5); }}));
    const std::int32_t unstarted = k.create_thread("unstarted", kelvra2::test::kCodeBase, 20, 0x1000, 0, 0);
    // Read before expect_calls boots main. Creating another thread or block between this line and
    // the boot would make the value wrong.
    const std::uint32_t self = u32(k.next_uid);  // the boot thread takes the next id
    const std::uint32_t s = u32(sleeper), f = u32(finisher), u = u32(unstarted);
    using namespace threadman;
    // Each row gives the arguments, the expected v0 and sometimes an action that runs just before
    // the call. The rows share state: dispatch is switched off for one wait and back on by the row
    // after it, "finisher" disappears with the successful terminate-and-delete, and "unstarted"
    // must stay until its final rows. Waiting for a thread that has already ended returns its exit
    // status at once, which is 5 for "finisher" and the initial 0x800201A2 for "unstarted".
    const std::vector<Call> calls = {
        {"let the others run", h.tm(kDelayThread), {10}, 0},
        {"delete: id 0", h.tm(kDeleteThread), {0}, 0x80020197},
        {"delete: itself", h.tm(kDeleteThread), {self}, 0x80020197},
        {"delete: unknown", h.tm(kDeleteThread), {999}, 0x80020198},
        {"delete: not dormant", h.tm(kDeleteThread), {s}, 0x800201A4},
        {"exit status: unknown", h.tm(kExitStatus), {999}, 0x80020198},
        {"exit status: not dormant", h.tm(kExitStatus), {s}, 0x800201A4},
        {"exit status: returned", h.tm(kExitStatus), {f}, 5},
        {"exit status: never started", h.tm(kExitStatus), {u}, 0x800201A2},
        {"wait end: unknown", h.tm(kWaitThreadEnd), {999, 0}, 0x80020198},
        {"wait end: itself", h.tm(kWaitThreadEnd), {self, 0}, 0x80020197},
        {"wait end: returned", h.tm(kWaitThreadEnd), {f, 0}, 5},
        {"wait end: never started", h.tm(kWaitThreadEnd), {u, 0}, 0x800201A2},
        {"wait end: dispatch disabled",
         h.tm(kWaitThreadEnd),
         {s, 0},
         0x800201A7,
         [&k](Guest&) { k.dispatch_enabled = false; }},
        {"terminate: id 0", h.tm(kTerminateThread), {0}, 0x80020197, [&k](Guest&) { k.dispatch_enabled = true; }},
        {"terminate: itself", h.tm(kTerminateThread), {self}, 0x80020197},
        {"terminate: unknown", h.tm(kTerminateThread), {999}, 0x80020198},
        {"terminate: dormant", h.tm(kTerminateThread), {f}, 0x800201A2},
        {"terminate and delete: id 0", h.tm(kTerminateDeleteThread), {0}, 0x80020197},
        {"terminate and delete: unknown", h.tm(kTerminateDeleteThread), {999}, 0x80020198},
        {"terminate and delete: dormant", h.tm(kTerminateDeleteThread), {f}, 0},
        {"wakeup: unknown", h.tm(kWakeup), {999}, 0x80020198},
        {"wakeup: dormant", h.tm(kWakeup), {u}, 0x800201A2},
        {"priority: 0", h.tm(kChangePriority), {s, 0}, 0x80020193},
        {"priority: 128", h.tm(kChangePriority), {s, 128}, 0x80020193},
        {"priority before the id", h.tm(kChangePriority), {999, 0}, 0x80020193},
        {"priority: unknown", h.tm(kChangePriority), {999, 20}, 0x80020198},
        {"priority: the sleeper", h.tm(kChangePriority), {s, 60}, 0},
        {"priority: itself by id 0", h.tm(kChangePriority), {0, 40}, 0},
        {"current priority", h.tm(kCurrentPriority), {}, 40},
        {"thread id", h.tm(kGetThreadId), {}, self},
        {"attributes: other bits to clear", h.tm(kChangeAttributes), {0x1, 0}, 0x80020191},
        {"attributes: other bits to set", h.tm(kChangeAttributes), {0, 0x8000}, 0x80020191},
        {"attributes: nothing", h.tm(kChangeAttributes), {0, 0}, 0},
        {"attributes: set 0x4000", h.tm(kChangeAttributes), {0, 0x4000}, 0},
        {"attributes: clear and set 0x4000", h.tm(kChangeAttributes), {0x4000, 0x4000}, 0},
        {"delete: dormant", h.tm(kDeleteThread), {u}, 0},
        {"exit status: deleted", h.tm(kExitStatus), {u}, 0x80020198},
    };
    expect_calls(h, calls);
    // The last attribute call both cleared and set 0x4000, and the bit is still there, so clearing
    // is applied before setting.
    EXPECT_EQ(k.threads.at(static_cast<std::int32_t>(self)).attributes, 0x4000u);
    // The priority of a sleeping thread can be changed, and the change is kept although nothing is
    // rescheduled for it.
    EXPECT_EQ(k.threads.at(sleeper).priority, 60);
    // Terminate-and-delete removes the record of a thread that was dormant already, where a plain
    // termination had just refused it.
    EXPECT_EQ(k.find_thread(finisher), nullptr);
    EXPECT_EQ(k.find_thread(unstarted), nullptr);
}

// The dispatch switch works only while interrupts are enabled; a suspended
// dispatch refuses blocking and keeps a started thread from preempting, and
// resuming it lets that thread run at once.
TEST(ThreadManServices, DispatchAndInterruptSwitches) {
    Services h;
    EarlyKernel& k = h.k;
    // Created but not started, so the thread cannot run until main starts it in the middle of the
    // sequence.
    const std::int32_t urgent =
        k.create_thread("urgent", h.function({[&](Guest& g) { g.log("runs"); }}), 20, 0x1000, 0, 0);
    const std::uint32_t suspend = h.tm(threadman::kSuspendDispatch);
    const std::uint32_t resume = h.tm(threadman::kResumeDispatch);
    const std::uint32_t suspend_interrupts = h.kernel_library(kSuspendInterrupts);
    const std::uint32_t resume_interrupts = h.kernel_library(kResumeInterrupts);
    // The label names the previous call, whose result is still in v0, while the stub is the next
    // call to make. Log and call must stay in this order.
    auto report = [](Guest& g, const std::string& what, std::uint32_t stub, std::initializer_list<std::uint32_t> args) {
        g.log(what + " " + hex(g.v0()));
        g.call(stub, args);
    };
    // Reads the kernel's flags directly, because the return values tell only the state before a
    // switch.
    auto flags = [&](Guest& g) {
        g.log(std::string("dispatch ") + (k.dispatch_enabled ? "on" : "off") + ", interrupts " +
              (k.interrupts_enabled ? "on" : "off"));
    };
    // Suspending returns the old state, so the first call gives 1 and the second 0. Delay and
    // sleep are then refused with 0x800201A7, but starting the urgent thread succeeds without
    // running it. Its line appears only once dispatch is resumed with 1, before main logs the
    // result of that resume. With interrupts suspended, both dispatch switches answer 0x80020064.
    h.boot(h.function({
        [&](Guest& g) { g.call(suspend); },
        [&](Guest& g) { report(g, "suspend", suspend, {}); },
        [&](Guest& g) { report(g, "suspend again", h.tm(threadman::kDelayThread), {10}); },
        [&](Guest& g) { report(g, "delay", h.tm(threadman::kSleep), {}); },
        [&](Guest& g) {
            report(g, "sleep", h.tm(threadman::kStartThread), {u32(urgent), 0, 0});
        },
        [&](Guest& g) { report(g, "start", resume, {1}); },
        [&](Guest& g) { report(g, "resume", suspend_interrupts, {}); },
        [&](Guest& g) { report(g, "suspend interrupts", suspend_interrupts, {}); },
        [&](Guest& g) { report(g, "suspend interrupts again", suspend, {}); },
        [&](Guest& g) { report(g, "suspend dispatch without interrupts", resume, {0}); },
        [&](Guest& g) {
            // A queued call takes effect only after the step has ended, so the flags logged right
            // after it still show interrupts off.
            report(g, "resume dispatch without interrupts", resume_interrupts, {1});
            flags(g);
        },
        [&](Guest& g) { report(g, "resume interrupts", suspend, {}); },
        [&](Guest& g) {
            // Resuming with 0 restores a state of "off": dispatch is off when this line logs it
            // and still off in the next step.
            report(g, "suspend", resume, {0});
            flags(g);
        },
        [&](Guest& g) {
            // Logged before the next call is queued, this line shows what the resume with 0 left
            // behind. The interrupt switch is then given 0 as well, and the last step finds both
            // switches off.
            flags(g);
            report(g, "resume with 0", resume_interrupts, {0});
        },
        [&](Guest& g) {
            flags(g);
            g.log("resume interrupts with 0 " + hex(g.v0()));
        },
    }));
    h.run();
    EXPECT_EQ(h.events(), (Events{
                              "main: suspend 0x00000001",
                              "main: suspend again 0x00000000",
                              "main: delay 0x800201A7",
                              "main: sleep 0x800201A7",
                              "main: start 0x00000000",
                              "urgent: runs",
                              "main: resume 0x00000000",
                              "main: suspend interrupts 0x00000001",
                              "main: suspend interrupts again 0x00000000",
                              "main: suspend dispatch without interrupts 0x80020064",
                              "main: resume dispatch without interrupts 0x80020064",
                              "main: dispatch on, interrupts off",
                              "main: resume interrupts 0x00000000",
                              "main: suspend 0x00000001",
                              "main: dispatch off, interrupts on",
                              "main: dispatch off, interrupts on",
                              "main: resume with 0 0x00000000",
                              "main: dispatch off, interrupts off",
                              "main: resume interrupts with 0 0x00000000",
                          }));
}

TEST(ThreadManServices, ClockReadsTheVirtualTime) {
    Services h;
    using namespace threadman;
    // Time moves only through delays or by direct assignment here, so exact values can be
    // expected. Setting the clock to 2^32 + 5 makes the wide read return 5 in v0 and 1 in v1. That
    // v1 is checked by the action of the following row, which runs before its own call can disturb
    // the register. The low read then drops the upper half and gives 5.
    expect_calls(h, {
                        {"low at 0", h.tm(kSystemTimeLow), {}, 0},
                        {"delay", h.tm(kDelayThread), {1000}, 0},
                        {"low after the delay", h.tm(kSystemTimeLow), {}, 1000},
                        {"wide, low half",
                         h.tm(kSystemTimeWide),
                         {},
                         5,
                         [&](Guest&) { h.k.now_us = (std::uint64_t{1} << 32) + 5; }},
                        {"low past 2^32",
                         h.tm(kSystemTimeLow),
                         {},
                         5,
                         [&](Guest& g) { EXPECT_EQ(g.ctx.gpr[3], 1u) << "the high half in v1"; }},
                    });
}

// A delay of 0 puts the caller behind every ready thread of its priority.
TEST(ThreadManServices, DelayOfZeroYieldsToEqualPriority) {
    Services h;
    const std::uint32_t delay = h.tm(threadman::kDelayThread);
    // Priority 32 matches the boot thread, so the peer does not preempt it and has to wait until
    // main gives way.
    h.spawn("peer", 32, h.function({[&](Guest& g) { g.log("runs"); }}));
    h.boot(h.function({
        [&](Guest& g) {
            g.log("yields");
            // No time needs to pass: the peer runs first only because main goes to the back of the
            // queue for its priority.
            g.call(delay, {0});
        },
        [&](Guest& g) { g.log("back v0=" + hex(g.v0())); },
    }));
    h.run();
    EXPECT_EQ(h.events(), (Events{"main: yields", "peer: runs", "main: back v0=0x00000000"}));
}

// Raising a ready thread above the caller lets it run at once; the caller
// resumes with v0 = 0.
TEST(ThreadManServices, PriorityChangePreempts) {
    Services h;
    // At 40 the worker is less urgent than main and stays ready without running until its priority
    // changes.
    const std::int32_t worker = h.spawn("worker", 40, h.function({[&](Guest& g) { g.log("runs"); }}));
    h.boot(h.function({
        [&](Guest& g) {
            // Moving the worker from 40 to 20 puts it ahead of main. It runs to its end inside
            // this call, and main's result must survive the switch there and back.
            g.call(h.tm(threadman::kChangePriority), {u32(worker), 20});
        },
        [&](Guest& g) { g.log("back v0=" + hex(g.v0())); },
    }));
    h.run();
    EXPECT_EQ(h.events(), (Events{"worker: runs", "main: back v0=0x00000000"}));
}

// A wakeup sent to a thread that is not sleeping is banked, and its next
// sleep returns at once; a sleeping thread woken by a caller of lower
// urgency runs at once.
TEST(ThreadManServices, WakeupsAreBankedOrPreempt) {
    Services h;
    const std::uint32_t sleep = h.tm(threadman::kSleep);
    const std::uint32_t wakeup = h.tm(threadman::kWakeup);
    // Its delay ends at 100, long after main's wakeup at 10. Without the banked wakeup its sleep
    // would block for good and the last expected line would be missing.
    const std::int32_t delayer = h.spawn("delayer", 20,
                                         h.function({
                                             [&](Guest& g) { g.call(h.tm(threadman::kDelayThread), {100}); },
                                             [&](Guest& g) { g.call(sleep); },
                                             [&](Guest& g) { g.log("sleep returns " + hex(g.v0())); },
                                         }));
    const std::int32_t sleeper = h.spawn("sleeper", 20,
                                         h.function({
                                             [&](Guest& g) { g.call(sleep); },
                                             [&](Guest& g) { g.log("woken " + hex(g.v0())); },
                                         }));
    // The first wakeup finds a thread in a delay, which it must not cut short, and main simply
    // goes on. The second finds a sleeping thread of priority 20, so "woken" is logged before main
    // sees its result.
    h.boot(h.function({
        [&](Guest& g) { g.call(h.tm(threadman::kDelayThread), {10}); },  // the others delay and sleep
        [&](Guest& g) { g.call(wakeup, {u32(delayer)}); },               // waiting: banked
        [&](Guest& g) {
            g.log("banked " + hex(g.v0()));
            g.call(wakeup, {u32(sleeper)});
        },
        [&](Guest& g) {
            g.log("woke the sleeper " + hex(g.v0()));
            // Main steps aside long enough for the delay that ends at 100 to run out and the
            // banked wakeup to be used.
            g.call(h.tm(threadman::kDelayThread), {1000});
        },
    }));
    h.run();
    EXPECT_EQ(h.events(), (Events{
                              "main: banked 0x00000000",
                              "sleeper: woken 0x00000000",
                              "main: woke the sleeper 0x00000000",
                              "delayer: sleep returns 0x00000000",
                          }));
}

// Terminating a thread that another waits for wakes the waiter with
// 0x800201AC; the waiter is more urgent and runs before the terminator goes
// on.
TEST(ThreadManServices, TerminateWakesTheEndWaiter) {
    Services h;
    const std::int32_t worker = h.spawn("worker", 40, h.function({[&](Guest& g) { g.call(h.tm(threadman::kSleep)); }}));
    // The timeout is passed by address, so the kernel can write the time left back into this word.
    const std::uint32_t timeout = h.word(5000);
    h.spawn("waiter", 20,
            h.function({
                [&](Guest& g) {
                    // The wait begins at time 0 with 5000 microseconds allowed, so the termination
                    // at 1000 ends it well before the timeout.
                    g.call(h.tm(threadman::kWaitThreadEnd), {u32(worker), timeout});
                },
                [&](Guest& g) { g.log("worker ended " + hex(g.v0()) + " at " + std::to_string(g.now())); },
            }));
    h.boot(h.function({
        [&](Guest& g) { g.call(h.tm(threadman::kDelayThread), {1000}); },
        [&](Guest& g) { g.call(h.tm(threadman::kTerminateThread), {u32(worker)}); },
        [&](Guest& g) { g.log("terminated " + hex(g.v0())); },
    }));
    h.run();
    EXPECT_EQ(h.events(), (Events{"waiter: worker ended 0x800201AC at 1000", "main: terminated 0x00000000"}));
    // 5000 allowed minus 1000 waited leaves 4000.
    EXPECT_EQ(h.read_word(timeout), 4000u) << "the remaining time";
    // The terminated thread keeps the same code as its own exit status, so a later query agrees
    // with what the waiter was told.
    EXPECT_EQ(h.k.threads.at(worker).exit_status, static_cast<std::int32_t>(0x800201AC));
}

// The boot thread exits while every other thread sleeps: nothing can run
// again, and the run stops with the deadlock text listing the sleepers.
TEST(ThreadManServices, LastRunnableThreadExiting) {
    Services h;
    // One guest function serves both threads; each follows its steps separately and blocks in its
    // own sleep.
    const std::uint32_t sleeper = h.function({[&](Guest& g) { g.call(h.tm(threadman::kSleep)); }});
    const std::int32_t a = h.spawn("a", 20, sleeper);
    const std::int32_t b = h.spawn("b", 20, sleeper);
    const std::int32_t main = h.boot(h.function({
        [&](Guest& g) { g.call(h.tm(threadman::kDelayThread), {10}); },
        [&](Guest& g) { g.call(h.tm(threadman::kExitThread), {0x42}); },
        [&](Guest& g) { g.log("never returns"); },
    }));
    // The list names only blocked threads. Main is dormant by then and must not appear in it.
    EXPECT_EQ(h.run(),
              kDeadlock + " [blocked: a (" + std::to_string(a) + ") sleeping, b (" + std::to_string(b) + ") sleeping]");
    EXPECT_TRUE(h.events().empty());
    // With no thread able to run, the kernel holds 0 as the current thread and not the id of the
    // one that exited last.
    EXPECT_EQ(h.k.current_thread, 0);
    EXPECT_EQ(h.k.threads.at(main).state, State::dormant);
    EXPECT_EQ(h.k.threads.at(main).exit_status, 0x42);
}

// Exit with deletion, and deletion of an ended thread, give the stack back.
TEST(ThreadManServices, DeletionFreesTheStack) {
    Services h;
    EarlyKernel& k = h.k;
    // Passes deletion along with its exit, so neither its record nor its exit status can be found
    // afterwards.
    const std::int32_t deleting =
        h.spawn("deleting", 20, h.function({[&](Guest& g) { g.call(h.tm(threadman::kExitDeleteThread), {1}); }}));
    // Ends by returning, which leaves a dormant thread that keeps its status 2 and its stack until
    // someone deletes it.
    const std::int32_t ending = h.spawn("ending", 20, h.function({[&](Guest& g) { g.ret(2); }}));
    expect_calls(h, {
                        {"let both end", h.tm(threadman::kDelayThread), {10}, 0},
                        {"the deleted thread is gone", h.tm(threadman::kExitStatus), {u32(deleting)}, 0x80020198},
                        {"the ended thread", h.tm(threadman::kExitStatus), {u32(ending)}, 2},
                        {"delete it", h.tm(threadman::kDeleteThread), {u32(ending)}, 0},
                    });
    EXPECT_TRUE(k.blocks.empty());
    // The two stacks are freed at different times, and the ranges must still join into one that
    // equals the whole user area. Fragments would make later large allocations fail although
    // enough memory is free.
    ASSERT_EQ(k.free_ranges.size(), 1u);
    EXPECT_EQ(k.free_ranges[0], (EarlyKernel::FreeRange{kUserLow, kUserHigh - kUserLow}));
}

TEST(ThreadManServices, PartitionMemory) {
    Services h;
    EarlyKernel& k = h.k;
    const std::uint32_t name = h.text("block");
    // The text helper adds a further non-zero byte, so no terminator lies within the first 32
    // bytes.
    const std::uint32_t unterminated = h.text(std::string(32, 'b'), false);
    // Nothing is allocated before the first call, so the largest free block is the full user area.
    const std::uint32_t whole = kUserHigh - kUserLow;
    using namespace sysmem;
    // The boot thread takes id 256, the blocks 257 onward.
    const std::vector<Call> calls = {
        {"max free at start", h.sysmem(kMaxFree), {}, whole},
        {"partition 1", h.sysmem(kAllocate), {1, name, 0, 1000, 0}, 257},
        {"partition 2", h.sysmem(kAllocate), {2, name, 0, 256, 0}, 258},
        {"partition 5", h.sysmem(kAllocate), {5, name, 1, 0x4000, 0}, 259},
        {"head of the first", h.sysmem(kHeadAddress), {257}, kUserLow},
        {"head of the second", h.sysmem(kHeadAddress), {258}, kUserLow + 1024},
        {"head of the high one", h.sysmem(kHeadAddress), {259}, kUserHigh - 0x4000},
        {"max free", h.sysmem(kMaxFree), {}, whole - 1024 - 256 - 0x4000},
        {"name unreadable", h.sysmem(kAllocate), {2, unterminated, 0, 256, 0}, 0x800200D2},
        {"name outside guest memory", h.sysmem(kAllocate), {2, kOutsideGuestMemory, 0, 256, 0}, 0x800200D2},
        {"size 0", h.sysmem(kAllocate), {2, name, 0, 0, 0}, 0x800200D2},
        {"size above 0xFFFFFF00", h.sysmem(kAllocate), {2, name, 0, 0xFFFFFF01, 0}, 0x800200D2},
        {"type 2", h.sysmem(kAllocate), {2, name, 2, 256, 0}, 0x800200D8},
        {"alignment not a power of two", h.sysmem(kAllocate), {2, name, 3, 256, 0x300}, 0x800200D2},
        {"no range fits", h.sysmem(kAllocate), {2, name, 0, whole, 0}, 0x80020190},
        {"free the first", h.sysmem(kFree), {257}, 0},
        {"head of a freed block", h.sysmem(kHeadAddress), {257}, 0},
        {"free it again", h.sysmem(kFree), {257}, 0x800201B6},
        {"head of an id that never named a block", h.sysmem(kHeadAddress), {999}, 0},
        {"free an id that never named a block", h.sysmem(kFree), {999}, 0x800201B6},
        {"max free with no free range", h.sysmem(kMaxFree), {}, 0, [&](Guest&) { k.free_ranges.clear(); }},
    };
    expect_calls(h, calls);
    // The name is copied from guest memory into the block's record, and the later refused
    // allocations did not disturb it.
    EXPECT_EQ(k.blocks.at(258).name, "block");
}

// The guest frees only what it allocated: a thread's stack, the interrupt
// stack and a pool's storage stay with the kernel, so no memory is handed
// out twice.
TEST(ThreadManServices, FreeingRefusesTheKernelsOwnBlocks) {
    Services h;
    EarlyKernel& k = h.k;
    const std::int32_t sleeper =
        h.spawn("sleeper", 20, h.function({[&](Guest& g) { g.call(h.tm(threadman::kSleep)); }}));
    // The stack is an ordinary block with an id of its own, so a guest could pass that id to the
    // free service.
    const std::int32_t stack = k.threads.at(sleeper).stack_block;
    const std::int32_t pool = k.allocate_block("pool", 0, 0x1000, 0);  // as the pool module allocates
    // The interrupt thread and its stack must exist before the next line looks them up, so a
    // trivial handler is run once before the boot.
    k.run_interrupt_handler({h.function({[](Guest& g) { g.ret(0); }}), {}, 0, "irq", {}});
    const std::int32_t interrupt_stack = k.threads.at(k.interrupt_thread).stack_block;
    const std::uint32_t name = h.text("mine");
    const std::uint32_t free = h.sysmem(sysmem::kFree);
    // Main takes next_uid at boot and the guest's allocation the id after it. The three refused
    // frees before that allocation must not use up an id.
    const std::uint32_t mine = u32(k.next_uid + 1);  // after the boot thread's id
    // The kernel's blocks get the same 0x800201B6 as an id that names nothing. The last two rows
    // show that the refusal depends on who allocated: a block made through the guest service can
    // be freed.
    expect_calls(h, {
                        {"the sleeper's stack", free, {u32(stack)}, 0x800201B6},
                        {"the interrupt stack", free, {u32(interrupt_stack)}, 0x800201B6},
                        {"a pool's storage", free, {u32(pool)}, 0x800201B6},
                        {"allocate one", h.sysmem(sysmem::kAllocate), {2, name, 0, 0x100, 0}, mine},
                        {"free it", free, {mine}, 0},
                    });
    for (std::int32_t id : {stack, interrupt_stack, pool}) EXPECT_TRUE(k.blocks.contains(id)) << id;
    // Three blocks remain, so the guest's own block is gone and nothing else was released with it.
    EXPECT_EQ(k.blocks.size(), 3u);
}

TEST(ThreadManServices, CallbackRegistrations) {
    Services h;
    EarlyKernel& k = h.k;
    const std::uint32_t function = h.function({[](Guest& g) { g.ret(0); }});
    const std::uint32_t name = h.text("cb");
    const std::uint32_t unterminated = h.text(std::string(32, 'c'), false);
    // Stays empty until the first row's action fills it on the boot thread. The lambdas below
    // therefore hold it by reference and look an entry up only when their call is made.
    std::vector<std::int32_t> cbs;
    auto make_callbacks = [&](Guest&) {
        // Seventeen callbacks are one more than the 16 power slots, which leaves cbs[16] to try
        // against a full table.
        for (int i = 0; i < 17; ++i) cbs.push_back(k.create_callback("cb" + std::to_string(i), function, 0));
    };
    // Replaces the placeholder 0 in a1 with a real callback id, which is not known while the table
    // is being built. The action has to run after the row's arguments have been placed. The a0
    // variant below does the same for services that take the callback first.
    auto cb = [&](std::size_t index) { return [&cbs, index](Guest& g) { g.ctx.gpr[5] = u32(cbs[index]); }; };
    auto cb_a0 = [&](std::size_t index) { return [&cbs, index](Guest& g) { g.ctx.gpr[4] = u32(cbs[index]); }; };
    const std::uint32_t create = h.tm(threadman::kCreateCallback);
    const std::uint32_t power = h.stub("scePower", kRegisterPowerCallback);
    const std::uint32_t exit = h.stub("LoadExecForUser", kRegisterExitCallback);
    const std::uint32_t umd = h.stub("sceUmdUser", kRegisterUmdCallback);
    const std::uint32_t remove = h.tm(threadman::kDeleteCallback);
    // As a slot number this asks the service to choose one, unlike other negative values such as
    // -2, which are refused.
    constexpr std::uint32_t kAny = 0xFFFFFFFF;
    // The boot thread takes id 256, the callbacks made directly 257 to 273.
    const std::uint32_t created = 274;
    // The function must be non-zero and a multiple of 4. The power service looks at the callback
    // before the slot: slot 16 with callback 999 gives 0x80000100, while the same slot with a real
    // callback gives 0x80000102.
    std::vector<Call> calls = {
        {"create: name unreadable", create, {unterminated, function, 0}, 0x800200D2, make_callbacks},
        {"create: name outside guest memory", create, {kOutsideGuestMemory, function, 0}, 0x800200D2},
        {"create: function 0", create, {name, 0, 0}, 0x800200D2},
        {"create: function not a multiple of 4", create, {name, function + 2, 0}, 0x800200D2},
        {"create", create, {name, function, 7}, created},
        {"power: callback 0", power, {kAny, 0}, 0x80000100},
        {"power: slot 16", power, {16, 0}, 0x80000102, cb(0)},
        {"power: slot -2", power, {0xFFFFFFFE, 0}, 0x80000102, cb(0)},
        {"power: unknown callback before the slot", power, {16, 999}, 0x80000100},
    };
    // The table fills from slot 0 upward, and the chosen slot number is the return value. Callback
    // n thus lands in slot n, which later rows rely on when they delete cbs[3] to free slot 3.
    for (std::uint32_t slot = 0; slot < 16; ++slot) {
        calls.push_back({"power: any slot gives " + std::to_string(slot), power, {kAny, 0}, slot, cb(slot)});
    }
    // A full table and an occupied slot give the same code, 0x80000022. cbs[3] is also made the
    // drive callback, so deleting it must clear two registrations at once. Slot 3 is then
    // requested by number, and in that form success returns 0 and not the slot. Registering the
    // same exit callback twice is accepted.
    const std::vector<Call> rest = {
        {"power: all slots taken", power, {kAny, 0}, 0x80000022, cb(16)},
        {"power: slot 3 taken", power, {3, 0}, 0x80000022, cb(16)},
        {"umd: unknown callback", umd, {999}, 0x800200D2},
        {"umd", umd, {0}, 0, cb_a0(3)},
        {"exit: unknown callback", exit, {999}, 0x800200D2},
        {"exit: first", exit, {0}, 0, cb_a0(0)},
        {"exit: second", exit, {0}, 0, cb_a0(1)},
        {"exit: second again", exit, {0}, 0, cb_a0(1)},
        {"delete: unknown", remove, {999}, 0x800201A1},
        {"delete the callback of slot 3 and the drive", remove, {0}, 0, cb_a0(3)},
        {"delete it again", remove, {0}, 0x800201A1, cb_a0(3)},
        {"slot 3 is free again", power, {3, 0}, 0, cb(16)},
    };
    // The three groups run as one sequence, because the later rows need the slots filled by the
    // loop.
    calls.insert(calls.end(), rest.begin(), rest.end());
    expect_calls(h, calls);

    // The callback made through the guest service carries the common argument 7 and belongs to the
    // thread that called, which is the boot thread with id 256.
    const EarlyKernel::Callback& made = k.callbacks.at(static_cast<std::int32_t>(created));
    EXPECT_EQ(made.name, "cb");
    EXPECT_EQ(made.argument, 7u);
    EXPECT_EQ(made.owner, 256);
    // Deleting a callback resets the registration to 0, so the kernel holds no id of a callback
    // that is gone.
    EXPECT_EQ(k.umd_callback, 0);
    EXPECT_EQ(k.power_callbacks[3], u32(cbs[16]));
    // The exit registration is kept in two places, the kernel's id and a mark on the callback
    // itself, and both must follow the change.
    EXPECT_EQ(k.exit_callback, cbs[1]);
    EXPECT_FALSE(k.callbacks.at(cbs[0]).exit_callback) << "the mark moved to the second";
    EXPECT_TRUE(k.callbacks.at(cbs[1]).exit_callback);
}

// The callback check runs the caller's notified callbacks on its own thread
// and then returns 1; with none pending it returns 0 at once.
TEST(ThreadManServices, CheckRunsPendingCallbacks) {
    Services h;
    EarlyKernel& k = h.k;
    const auto& calls = h.kernel_calls();
    const std::uint32_t check = h.tm(threadman::kCheckCallbacks);
    std::int32_t cb = 0;
    // The three arguments are the number of notifications, the value passed with the notification,
    // and the common value given at creation: 1, 9 and 0xC0 in this run.
    const std::uint32_t callback = h.function({[&](Guest& g) {
        g.log("callback count=" + std::to_string(g.arg(0)) + " arg=" + hex(g.arg(1)) + " common=" + hex(g.arg(2)));
        // The check happens in the middle of the caller's code, which expects s0 to be kept.
        // Overwriting it here proves that the kernel saves the interrupted registers and restores
        // them afterwards.
        g.ctx.gpr[16] = 0;  // clobbers s0
        g.ret(0);
    }});
    h.boot(h.function({
        [&](Guest& g) {
            cb = k.create_callback("cb", callback, 0xC0);
            // The callback exists but has not been notified, so the check has nothing to run and
            // returns 0.
            g.call(check);
        },
        [&](Guest& g) {
            g.log("nothing pending " + hex(g.v0()));
            g.call(calls.notify, {u32(cb), 9});
        },
        [&](Guest& g) {
            // Set right before the check, so that the value logged by the next step can only have
            // survived through the kernel's saved context.
            g.ctx.gpr[16] = 0xCAFE;
            g.call(check);
        },
        [&](Guest& g) { g.log("after the callback " + hex(g.v0()) + " s0=" + hex(g.ctx.gpr[16])); },
    }));
    h.run();
    EXPECT_EQ(h.events(), (Events{
                              "main: nothing pending 0x00000000",
                              "main: callback count=1 arg=0x00000009 common=0x000000C0",
                              "main: after the callback 0x00000001 s0=0x0000CAFE",
                          }));
}

// A delay that allows callbacks runs a callback notified meanwhile and goes
// on to its deadline.
TEST(ThreadManServices, DelayWithCallbacks) {
    Services h;
    EarlyKernel& k = h.k;
    const auto& calls = h.kernel_calls();
    std::int32_t cb = 0;
    const std::uint32_t callback = h.function({[&](Guest& g) {
        g.log("callback at " + std::to_string(g.now()));
        g.ret(0);
    }});
    h.spawn("a", 20,
            h.function({
                [&](Guest& g) {
                    // Created by the waiting thread itself, because a callback runs on the thread
                    // that owns it.
                    cb = k.create_callback("cb", callback, 0);
                    g.call(h.tm(threadman::kDelayThreadWithCallbacks), {1000});
                },
                [&](Guest& g) { g.log("resumes at " + std::to_string(g.now()) + " v0=" + hex(g.v0())); },
            }));
    h.boot(h.function({
        [&](Guest& g) { g.call(h.tm(threadman::kDelayThread), {300}); },
        [&](Guest& g) {
            // Sent at 300, in the middle of the delay. Thread a is more urgent than main, so its
            // callback runs at that same moment.
            g.call(calls.notify, {u32(cb), 0});
        },
    }));
    h.run();
    // The original deadline is kept: the delay started at 0 and ends at 1000. Starting it again
    // after the callback would give 1300.
    EXPECT_EQ(h.events(), (Events{"a: callback at 300", "a: resumes at 1000 v0=0x00000000"}));
}

}  // namespace
}  // namespace kelvra2::test
