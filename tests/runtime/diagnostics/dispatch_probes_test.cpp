// The game-specific probes of the diagnostic loop, at the fixed guest
// addresses of the supported executable.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "runtime/runtime.hpp"
#include "runtime/thread_identity.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using kelvra2::test::ScopedEnv;
using quennivar::AllegrexContext;
using quennivar::format_hex32;
using quennivar::Runtime;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr std::uint32_t kHeapCallback = 0x089345B0;
constexpr std::uint32_t kWorldCallback = 0x089563C0;
constexpr std::uint32_t kWorldPoll = 0x08953990;
constexpr std::uint32_t kWorldRequest = 0x08956258;
constexpr std::uint32_t kNullSeekA0 = 0x08938F7C;
constexpr std::uint32_t kFileStep = 0x08955E58;
constexpr std::uint32_t kRequestFree = 0x08939590;
constexpr std::uint32_t kRequestRelease = 0x089397CC;

// Counts calls of return_to_ra alone; a function that a test registers itself does not add to it.
int calls = 0;

// Returns to the address in ra, so a test chooses where the next dispatch
// goes.
void return_to_ra(Runtime&, AllegrexContext& ctx) {
    ++calls;
    ctx.pc = ctx.gpr[quennivar::kRegRa];
}

// Counts matches by moving one character past the start of the last one, so a text that occurs
// nowhere gives 0.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class Probes : public testing::Test {
protected:
    // The uid and name set here are what the probes print as uid=7 and name=probe. Eight probe
    // addresses share one stub, so what differs between them in the output comes from the probes
    // and not from the functions.
    void SetUp() override {
        calls = 0;
        quennivar::set_current_thread(7, "probe");
        for (std::uint32_t pc : {kHeapCallback, kWorldCallback, kWorldPoll, kWorldRequest, kNullSeekA0, kFileStep,
                                 kRequestFree, kRequestRelease}) {
            runtime.register_function(pc, return_to_ra, "fn_" + format_hex32(pc));
        }
        runtime.register_function(kAfter, return_to_ra, "after");
        // By default ra leads to kAfter, whose stub returns to kAfter again. A run of one dispatch
        // therefore ends with the budget message at 0x08804000, and a longer one circles there
        // until the budget or a stop ends it.
        ctx().gpr[quennivar::kRegRa] = kAfter;
    }
    // The thread identity is set through a free function and not held by the fixture, so it is put
    // back here for whatever test runs next.
    void TearDown() override { quennivar::set_current_thread(quennivar::kNoThread, "idle"); }

    AllegrexContext& ctx() { return runtime.ctx; }
    void poke(std::uint32_t address, std::uint32_t value) { runtime.memory.write32_checked(address, value); }

    // Runs from pc with the budget and gives what the run wrote to stderr.
    std::string run(std::uint32_t pc, std::uint64_t budget = 1) {
        CaptureStderr();
        runtime.run(pc, budget);
        return GetCapturedStderr();
    }

    static constexpr std::uint32_t kAfter = 0x08804000;
    // Built before a test body sets its variables. The tests still see the switches work, and even
    // change them between two runs, so the probes must take them up no earlier than the run.
    Runtime runtime{quennivar::kRamSize32};
};

TEST_F(Probes, WorldStreamStopAtCallbackNeedsTheProbe) {
    // An empty value is enough to switch this on; being set is what counts. Without the DIAG
    // variable it has no effect, which the first run shows: the callback is called and nothing is
    // printed.
    ScopedEnv stop("QUENNIVAR_WORLD_STREAM_STOP_AT_CALLBACK", "");
    {
        const std::string out = run(kWorldCallback);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(out, "");
        EXPECT_EQ(runtime.stop_message(), "Dispatch limit reached at 0x08804000");
    }
    ScopedEnv diag("QUENNIVAR_WORLD_STREAM_DIAG", "");
    // The budget of 10 leaves room for more calls, so a count that stays at the 1 of the first run
    // proves that the stop came before the callback.
    const std::string out = run(kWorldCallback, 10);
    EXPECT_EQ(calls, 1) << "the callback itself is not called";
    EXPECT_EQ(runtime.stop_message(), "World-stream diagnostic stop at callback 0x089563C0");
    EXPECT_TRUE(out.starts_with("[worlddiag] pc=0x089563C0 uid=7 a0=")) << out;
    EXPECT_EQ(count_of(out, "[worlddiag-after]"), 0u) << "no after-call work once stopped";
}

// Three dispatches: the callback goes to kWorldRequest through ra, the function there changes the
// active word and goes to kWorldPoll, and the poll's stub returns to ra, where the budget ends.
// The active word goes from 0x11 to 0x08C01000 in the second dispatch, so that is the one reported
// as the transition.
TEST_F(Probes, WorldStreamCallbackAndTransition) {
    constexpr std::uint32_t kManager = 0x08C00000;
    constexpr std::uint32_t kRequest = 0x08C01000;
    ScopedEnv diag("QUENNIVAR_WORLD_STREAM_DIAG", "");
    ScopedEnv manager("QUENNIVAR_WORLD_STREAM_MANAGER", format_hex32(kManager));
    // These offsets decide which item a value shows up in: 628 is active, 616 event and 1036
    // stack. In the request, 16, 20, 24, 28 and 48 are source, offset, remaining, progressed and
    // callback. Different values keep two items from being mixed up unnoticed.
    poke(kManager + 628, 0x11);
    poke(kManager + 616, 5);
    poke(kManager + 1036, 9);
    poke(kRequest + 16, 0x08D00000);
    poke(kRequest + 20, 100);
    poke(kRequest + 24, 200);
    poke(kRequest + 28, 300);
    poke(kRequest + 48, 0x08955000);
    // The request function makes the request active; the poll comes back to it.
    runtime.register_function(
        kWorldRequest,
        [](Runtime& rt, AllegrexContext& c) {
            // Replaces the stub from SetUp at this address. The write has to happen inside the
            // dispatch, because the probe compares the word before and after the call.
            rt.memory.write32_checked(kManager + 628, kRequest);
            c.pc = kWorldPoll;
        },
        "request");
    ctx().gpr[quennivar::kRegA0] = kManager;
    ctx().gpr[17] = kManager;  // s1, the manager at the request PC
    ctx().gpr[quennivar::kRegRa] = kWorldRequest;

    const std::string out = run(kWorldCallback, 3);
    // This line is taken before the callback runs, so active and active_before both still show
    // 0x11, and the next address is seen only as ra.
    EXPECT_THAT(out, HasSubstr("[worlddiag] pc=0x089563C0 uid=7 a0=0x08C00000 a1=0x00000000 ra=0x08956258 "
                               "req=0x00000000 f596=0x00000000 f600=0x00000000 event=5 active=0x00000011 mode=0 "
                               "work=0x00000000 limit=0 stack=9 manager=0x08C00000 active_before=0x00000011 "
                               "pending_v0=0x00000000\n"));
    EXPECT_THAT(out, HasSubstr("[worlddiag-transition] dispatch_pc=0x08956258 uid_before=7 uid_after=7 "
                               "manager=0x08C00000 active=0x00000011->0x08C01000 next_pc=0x08953990 "
                               "source=0x08D00000 offset=100 remaining=200 progressed=300 callback=0x08955000\n"));
    EXPECT_THAT(out, HasSubstr("[worlddiag-after] dispatch_pc=0x08956258 uid_before=7 uid_after=7 "
                               "manager=0x08C00000 active_after=0x08C01000 next_pc=0x08953990\n"));
    // The third dispatch leaves the active word alone, so it adds no second transition.
    EXPECT_EQ(count_of(out, "[worlddiag-transition]"), 1u) << "the first check only remembers the value";
}

TEST_F(Probes, FileObjectNullSeek) {
    ScopedEnv diag("QUENNIVAR_FILE_OBJECT_DIAG", "");
    // A null a0 at this address is what the probe looks for. The first run has no stop variable,
    // so the line is printed and the seek is still called.
    ctx().gpr[quennivar::kRegA0] = 0;
    std::string out = run(kNullSeekA0);
    EXPECT_TRUE(out.starts_with("[fileobj] pc=0x08938F7C uid=7 name=probe v0=")) << out;
    EXPECT_EQ(calls, 1);

    ScopedEnv stop("QUENNIVAR_FILE_OBJECT_STOP_ON_NULL", "");
    out = run(kNullSeekA0, 10);
    EXPECT_EQ(count_of(out, "[fileobj]"), 1u);
    EXPECT_EQ(calls, 1) << "the seek is not called";
    EXPECT_EQ(runtime.stop_message(), "File-object diagnostic stop before null seek at 0x08938F7C");

    // The stop variable is still set here, so it is the object in a0 alone that lets this call
    // through.
    ctx().gpr[quennivar::kRegA0] = 0x08C20000;  // a real object: no line, no stop
    out = run(kNullSeekA0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(calls, 2);
}

// The probe finds the manager through register 17 at this step. Offsets 624, 628, 636 and 648 are
// printed as fileobj, active, mode and length.
TEST_F(Probes, FileObjectLinesOnlyWhenTheManagerStateChanges) {
    constexpr std::uint32_t kManager = 0x08C40000;
    ScopedEnv diag("QUENNIVAR_FILE_OBJECT_DIAG", "");
    poke(kManager + 624, 0x08C40F00);
    poke(kManager + 628, 0x08C40E00);
    poke(kManager + 636, 3);
    poke(kManager + 648, 4096);
    ctx().gpr[17] = kManager;
    ctx().gpr[quennivar::kRegRa] = kFileStep;  // the same step twice in a row

    std::string out = run(kFileStep, 2);
    EXPECT_EQ(calls, 2);
    // Two dispatches but one line: nothing in the manager changed between them, so the second
    // stays silent.
    EXPECT_EQ(count_of(out, "[fileobj]"), 1u) << out;
    EXPECT_THAT(out, HasSubstr(" manager=0x08C40000 f596=0x00000000 f600=0x00000000 event=0 fileobj=0x08C40F00 "
                               "active=0x08C40E00 mode=3 work=0x00000000 offset=0 length=4096\n"));

    poke(kManager + 636, 4);
    out = run(kFileStep, 1);
    EXPECT_THAT(out, HasSubstr(" mode=4 ")) << "a changed mode is reported";
}

TEST_F(Probes, RequestAllocatorReadsOnlyWhatItTested) {
    ScopedEnv diag("QUENNIVAR_REQUEST_ALLOC_DIAG", "");
    constexpr std::uint32_t kManager = 0x08C60000;
    constexpr std::uint32_t kRequest = 0x08C70000;
    // The two head words of the manager, free at 0x1AF4 and active at 0x1AFC. In the request,
    // offset 8 is the size and 48 the callback; words left unset print as zero.
    poke(kManager + 0x1AF4, 0x08C61000);
    poke(kManager + 0x1AFC, 0x08C62000);
    poke(kRequest + 8, 64);
    poke(kRequest + 48, 0x08950000);

    struct Case {
        const char* name;
        std::uint32_t pc, a0, a1;
        std::optional<std::string> manager_items;
    };
    const Case cases[] = {
        {"manager and request", kRequestRelease, kManager, kRequest,
         " manager=0x08C60000 free_head=0x08C61000 active_head=0x08C62000 req=0x08C70000 prev=0x00000000 "
         "next=0x00000000 size=64 source=0x00000000 offset=0 remaining=0 progressed=0 callback=0x08950000\n"},
        // The word at manager + 0x1B00 is the first byte of RAM, but the two
        // head words lie below RAM: the items are left out and the run goes on.
        {"manager at the start of RAM", kRequestFree, 0x08000000 - 0x1B00, 0, std::nullopt},
        {"no manager", kRequestFree, 0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For the second case a0 is 0x07FFE500, which puts the head words at 0x07FFFFF4 and
        // 0x07FFFFFC, just below the first RAM address 0x08000000.
        ctx().gpr[quennivar::kRegA0] = c.a0;
        ctx().gpr[quennivar::kRegA1] = c.a1;
        std::string out;
        // A diagnostic read must not end the run with an error. The budget message below confirms
        // that the function was still dispatched.
        ASSERT_NO_THROW(out = run(c.pc));
        EXPECT_TRUE(out.starts_with("[reqalloc] pc=" + format_hex32(c.pc) + " uid=7 gen=")) << out;
        if (c.manager_items) {
            EXPECT_THAT(out, testing::EndsWith(*c.manager_items));
        } else {
            // Without a readable manager the line ends after ra, so the request items are missing
            // as well and not printed as zeros.
            EXPECT_THAT(out, testing::EndsWith(" ra=0x08804000\n"));
        }
        EXPECT_EQ(runtime.stop_message(), "Dispatch limit reached at 0x08804000");
    }
}

TEST_F(Probes, HeapFreeListWalk) {
    ScopedEnv diag("QUENNIVAR_HEAP_DIAG", "");
    // The head is the word at offset 8 of the manager at 0x08BC6500, which is why the block's
    // address is the third word in the first dumped row.
    constexpr std::uint32_t kHead = 0x08BC6508;
    constexpr std::uint32_t kBlock = 0x08C80000;
    poke(0x08BADEF8, 0x12345678);
    poke(kHead, kBlock);
    // The first word of a block is its size and the word at offset 12 its next block. The printed
    // end is their sum: 0x08C80000 + 0x40 = 0x08C80040.
    poke(kBlock, 0x40);
    poke(kBlock + 12, 0x00000010);  // next: outside guest memory

    std::string out = run(kHeapCallback);
    EXPECT_TRUE(
        out.starts_with("[heapdiag] callback entered manager=0x08BC6500 global=0x12345678\n"
                        "[heapdiag] 0x08BC6500 0x00000000 0x00000000 0x08C80000 0x00000000\n"))
        << out;
    // The trailing 0x limits the count to dump rows; the callback line and the heapdiag-free lines
    // do not match it.
    EXPECT_EQ(count_of(out, "[heapdiag] 0x"), 20u);
    EXPECT_THAT(out, testing::EndsWith("[heapdiag-free] index=0 block=0x08C80000 size=0x00000040 prev=0x00000000 "
                                       "next=0x00000010 end=0x08C80040\n"
                                       "[heapdiag-free] invalid=0x00000010\n"));

    poke(kBlock + 12, kBlock);  // a list that loops
    out = run(kHeapCallback);
    // A block that is its own next would be walked forever. The walk gives up after 64 blocks, so
    // the last index is 63.
    EXPECT_EQ(count_of(out, "[heapdiag-free] index="), 64u);
    EXPECT_THAT(out, HasSubstr("[heapdiag-free] index=63 "));
}

}  // namespace
