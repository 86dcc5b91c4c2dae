// The display-list processor: list flow run through the real kernel, the
// sceGe_user handlers called from scripted guest threads, and callbacks run
// on the interrupt pseudo-thread.

#include "graphics/ge/ge_user.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/graphics/ge/support/ge_harness.hpp"
#include "tests/kernel/support/call_sequence.hpp"

namespace {

using namespace kelvra2::test::ge_commands;
using kelvra2::ge::Ge;
using kelvra2::test::Events;
using kelvra2::test::GeHarness;
using kelvra2::test::Guest;
using kelvra2::test::hex;
namespace nid = kelvra2::test::ge_nids;

constexpr std::uint32_t kFirstListId = 0x35000000;

// What one list does when enqueued at the tail of an empty queue.
struct FlowCase {
    std::string name;
    // Writes the list (and whatever it calls) and gives its address; sets the
    // stall address and the expected stop message, which may name addresses.
    std::function<std::uint32_t(GeHarness&, std::uint32_t& stall, std::string& stop)> build;
    std::uint32_t state;
    std::uint64_t commands;
    std::function<void(const Ge&)> check = {};
};

std::string list_error(std::uint32_t pc, const std::string& message) {
    return "GE list at " + hex(pc) + ": " + message;
}

// A chain of depth lists, each calling the next; the last returns at once.
// last_call is the list that calls the innermost one.
std::uint32_t call_chain(GeHarness& h, std::uint32_t depth, std::uint32_t& last_call) {
    std::uint32_t next = h.list({ret()});
    for (std::uint32_t i = 1; i < depth; ++i) {
        next = h.list({call(next), ret()});
        if (i == 1) last_call = next;  // the list that makes the deepest call
    }
    return next;
}

// A pass of BASE-then-loop list over a draw of 65,535 float positions: the
// three commands up to its PRIM and the JUMP of the pass before, its
// vertices and its draw; the first draw also changes the frame buffer. The
// budget runs out at the PRIM of this pass, long before 16,777,216 commands.
constexpr std::uint64_t kLargeDrawPasses = (kelvra2::ge::kCommandBudget - kelvra2::gpu::kWorkPerFramebufferChange + 4 +
                                            65535 + kelvra2::gpu::kWorkPerDraw - 1) /
                                           (4 + 65535 + kelvra2::gpu::kWorkPerDraw);

const FlowCase kFlowCases[] = {
    {"FINISH and END complete the list",
     [](GeHarness& h, std::uint32_t&, std::string&) {
         return h.list({nop(), finish(), end()});
     },
     0, 3},
    {"a list whose first word is its stall address waits",
     [](GeHarness& h, std::uint32_t& stall, std::string&) {
         const std::uint32_t list = h.list({vertex_type(0x111), finish(), end()});
         stall = list;
         return list;
     },
     3, 0, [](const Ge& ge) { EXPECT_EQ(ge.processor.vertex_type, 0u); }},
    {"a list runs up to its stall address",
     [](GeHarness& h, std::uint32_t& stall, std::string&) {
         const std::uint32_t list = h.list({vertex_type(0x111), nop(), finish(), end()});
         stall = list + 8;
         return list;
     },
     3, 2, [](const Ge& ge) { EXPECT_EQ(ge.processor.vertex_type, 0x111u); }},
    {"JUMP skips what lies between",
     [](GeHarness& h, std::uint32_t&, std::string&) {
         const std::uint32_t target = h.list({finish(), end()});
         return h.list({base_for(target), jump(target), vertex_type(0x111), finish(), end()});
     },
     0, 4, [](const Ge& ge) { EXPECT_EQ(ge.processor.vertex_type, 0u); }},
    {"OFFSET moves jump targets",
     [](GeHarness& h, std::uint32_t&, std::string&) {
         const std::uint32_t target = h.list({finish(), end()});
         return h.list({base_for(target), offset(0x1000), jump(target - 0x1000), vertex_type(0x111)});
     },
     0, 5},
    {"ORIGIN makes jump targets relative to itself",
     [](GeHarness& h, std::uint32_t&, std::string&) {
         return h.list({command(0x10, 0), origin(), jump(0x0C), vertex_type(0x111), finish(), end()});
     },
     0, 5, [](const Ge& ge) { EXPECT_EQ(ge.processor.vertex_type, 0u); }},
    {"CALL runs a sub-list and RET comes back",
     [](GeHarness& h, std::uint32_t&, std::string&) {
         const std::uint32_t sub = h.list({vertex_type(0x222), ret()});
         return h.list({base_for(sub), call(sub), finish(), end()});
     },
     0, 6, [](const Ge& ge) { EXPECT_EQ(ge.processor.vertex_type, 0x222u); }},
    {"32 nested calls work",
     [](GeHarness& h, std::uint32_t&, std::string&) {
         std::uint32_t last_call = 0;
         const std::uint32_t chain = call_chain(h, 32, last_call);
         return h.list({base_for(chain), call(chain), finish(), end()});
     },
     0, 2 + 31 * 2 + 1 + 2},
    {"the 33rd nested call overflows the call stack",
     [](GeHarness& h, std::uint32_t&, std::string& stop) {
         std::uint32_t last_call = 0;
         const std::uint32_t chain = call_chain(h, 33, last_call);
         stop = list_error(last_call + 4, "call stack overflow");
         return h.list({base_for(chain), call(chain), finish(), end()});
     },
     2, 2 + 32},
    {"RET restores the caller's vertex and index offset",
     [](GeHarness& h, std::uint32_t&, std::string&) {
         const std::uint32_t sub = h.list({offset(0x770000), ret()});
         return h.list({base_for(sub), offset(0x10000), call(sub - 0x10000), vertex_address(0x1000),
                        index_address(0x2000), finish(), end()});
     },
     0, 9,
     [](const Ge& ge) {
         EXPECT_EQ(hex(ge.processor.vertex_address), hex(0x08011000));
         EXPECT_EQ(hex(ge.processor.index_address), hex(0x08012000));
     }},
    {"RET undoes an ORIGIN of the called list",
     [](GeHarness& h, std::uint32_t&, std::string&) {
         const std::uint32_t sub = h.list({origin(), ret()});
         return h.list({base_for(sub), call(sub), vertex_address(0x1000), finish(), end()});
     },
     0, 7, [](const Ge& ge) { EXPECT_EQ(hex(ge.processor.vertex_address), hex(0x08001000)); }},
    {"RET with an empty call stack fails",
     [](GeHarness& h, std::uint32_t&, std::string& stop) {
         const std::uint32_t list = h.list({ret()});
         stop = list_error(list + 4, "return with an empty call stack");
         return list;
     },
     2, 1},
    {"END alone fails",
     [](GeHarness& h, std::uint32_t&, std::string& stop) {
         const std::uint32_t list = h.list({nop(), end()});
         stop = list_error(list + 8, "END without a preceding FINISH or SIGNAL");
         return list;
     },
     2, 2},
    {"FINISH needs END",
     [](GeHarness& h, std::uint32_t&, std::string& stop) {
         const std::uint32_t list = h.list({finish(), nop()});
         stop = list_error(list + 4, "FINISH not followed by END");
         return list;
     },
     2, 1},
    {"SIGNAL needs END",
     [](GeHarness& h, std::uint32_t&, std::string& stop) {
         const std::uint32_t list = h.list({signal_command(2, 0), finish(), end()});
         stop = list_error(list + 4, "SIGNAL not followed by END");
         return list;
     },
     2, 1},
    {"SIGNAL with behaviour 8 skips the next FINISH",
     [](GeHarness& h, std::uint32_t&, std::string&) {
         return h.list({signal_command(8, 0), end(), finish(), end(), vertex_type(0x333), finish(), end()});
     },
     0, 7, [](const Ge& ge) { EXPECT_EQ(ge.processor.vertex_type, 0x333u); }},
    {"SIGNAL that would suspend does not without a callback",
     [](GeHarness& h, std::uint32_t&, std::string&) {
         return h.list({signal_command(1, 5), end(), signal_command(2, 6), end(), finish(), end()});
     },
     0, 6},
    {"an unknown SIGNAL behaviour fails",
     [](GeHarness& h, std::uint32_t&, std::string& stop) {
         const std::uint32_t list = h.list({signal_command(3, 0), end()});
         stop = list_error(list + 8, "unsupported SIGNAL behaviour 0x00000003");
         return list;
     },
     2, 2},
    {"a jump out of guest memory fails on the next read",
     [](GeHarness& h, std::uint32_t&, std::string& stop) {
         stop = list_error(0x00000000, "read outside guest memory");
         return h.list({command(0x10, 0), jump(0)});
     },
     2, 2},
    {"a list in the last bytes of RAM",
     [](GeHarness& h, std::uint32_t&, std::string&) {
         write_words(h.memory(), 0x09FFFFF0, {nop(), vertex_type(0x666), finish(), end()});
         return 0x09FFFFF0u;
     },
     0, 4, [](const Ge& ge) { EXPECT_EQ(ge.processor.vertex_type, 0x666u); }},
    {"a list that runs off the end of RAM",
     [](GeHarness& h, std::uint32_t&, std::string& stop) {
         write_words(h.memory(), 0x09FFFFF8, {nop(), nop()});
         stop = list_error(0x0A000000, "read outside guest memory");
         return 0x09FFFFF8u;
     },
     2, 2},
    {"a list that loops forever spends the command budget",
     [](GeHarness& h, std::uint32_t&, std::string& stop) {
         const std::uint32_t list = h.scratch(8);
         write_words(h.memory(), list, {base_for(list), jump(list + 4)});
         stop = list_error(list + 4, "command budget exhausted; the list probably loops");
         return list;
     },
     2, 0x1000000},
    {"a list that loops over a 65,535-vertex draw spends the budget on its vertices",
     [](GeHarness& h, std::uint32_t&, std::string& stop) {
         const std::uint32_t vertices = 0x08400000;  // 65,535 zeroed positions of unused RAM
         const std::uint32_t list = h.scratch(20);
         write_words(h.memory(), list,
                     {base_for(list), vertex_type(0x180), vertex_address(vertices), prim(3, 65535), jump(list + 4)});
         stop = list_error(list + 16, "command budget exhausted; the list probably loops");
         return list;
     },
     2, 4 * kLargeDrawPasses, [](const Ge& ge) { EXPECT_EQ(ge.processor.draws_decoded, kLargeDrawPasses); }},
};

TEST(GeListFlow, RunsEachCase) {
    for (const FlowCase& c : kFlowCases) {
        SCOPED_TRACE(c.name);
        GeHarness h;
        std::uint32_t stall = 0;
        std::string stop;
        const std::uint32_t list = c.build(h, stall, stop);
        EXPECT_EQ(hex(h.ge.enqueue_list(list, stall, -1, 0, false)), hex(kFirstListId));
        EXPECT_EQ(h.ge.lists[0].state, c.state);
        EXPECT_EQ(h.ge.command_count, c.commands);
        EXPECT_EQ(h.runtime().stop_message(), stop);
        EXPECT_EQ(h.ge.completed_lists, c.state == 0 ? 1u : 0u);
        // A finished list leaves the queue; any other stays at its front.
        EXPECT_EQ(h.ge.queue.size(), c.state == 0 ? 0u : 1u);
        if (c.check) c.check(h.ge);
    }
}

// Every word passed on is kept by opcode, BASE and OFFSET included; list
// flow and ORIGIN are not.
TEST(GeListFlow, KeepsTheArgumentsItPassesOn) {
    GeHarness h;
    const std::uint32_t list = h.list({command(0x10, 0x080000), offset(0x4500), origin(), vertex_type(0x123456),
                                       command(0xC5, 0xABCDEF), nop(), finish(7), end()});
    h.ge.enqueue_list(list, 0, -1, 0, false);
    EXPECT_EQ(h.ge.registers[0x10], 0x080000u);
    EXPECT_EQ(h.ge.registers[0x13], 0x45u);
    EXPECT_EQ(h.ge.registers[0x14], 0u);
    EXPECT_EQ(h.ge.registers[0x12], 0x123456u);
    EXPECT_EQ(h.ge.registers[0xC5], 0xABCDEFu);
    EXPECT_EQ(h.ge.registers[0x0F], 0u);
    EXPECT_EQ(h.ge.base, 0x08000000u);
    EXPECT_EQ(hex(h.ge.processor.offset), hex(list + 8));  // the ORIGIN word
}

// A list that is drawing, stalled or paused stays first; otherwise a head
// insertion goes first.
TEST(GeListFlow, HeadInsertionKeepsAStartedListFirst) {
    {
        GeHarness h;
        Ge& ge = h.ge;
        const std::uint32_t stalled = h.list({nop(), finish(), end()});
        ge.enqueue_list(stalled, stalled, -1, 0, false);
        const std::uint32_t tail = h.list({finish(), end()});
        ge.enqueue_list(tail, tail, -1, 0, false);
        ge.enqueue_list(h.list({finish(), end()}), 0, -1, 0, true);
        // The stalled list still holds the queue; the head insertion is second.
        EXPECT_EQ(ge.queue, (std::deque<std::size_t>{0, 2, 1}));
        EXPECT_EQ(ge.lists[2].state, 1u);
    }
    {
        // With a stop requested nothing runs, so a queued list is at the front.
        GeHarness h;
        h.runtime().request_stop("held");
        h.ge.enqueue_list(h.list({finish(), end()}), 0, -1, 0, false);
        h.ge.enqueue_list(h.list({finish(), end()}), 0, -1, 0, true);
        EXPECT_EQ(h.ge.queue, (std::deque<std::size_t>{1, 0}));
    }
    {
        GeHarness h;
        h.runtime().request_stop("held");
        h.ge.enqueue_list(h.list({finish(), end()}), 0, -1, 0, true);
        EXPECT_EQ(h.ge.queue, (std::deque<std::size_t>{0}));
    }
}

TEST(GeListFlow, RefusesBadListsAndRunsOutOfSlots) {
    GeHarness h;
    EXPECT_EQ(hex(h.ge.enqueue_list(h.list({}) + 2, 0, -1, 0, false)), hex(0x80000103));
    EXPECT_EQ(hex(h.ge.enqueue_list(0x00000000, 0, -1, 0, false)), hex(0x80000103));
    // Sixty-four stalled lists take every slot.
    const std::uint32_t list = h.list({finish(), end()});
    for (std::uint32_t i = 0; i < 64; ++i) {
        EXPECT_EQ(hex(h.ge.enqueue_list(list, list, -1, 0, false)), hex(kFirstListId ^ i));
    }
    EXPECT_EQ(hex(h.ge.enqueue_list(list, list, -1, 0, false)), hex(0x80000022));
}

// ---- Handlers through the import stubs ----

// Registers a callback block and makes calls in order from one thread,
// logging each result, with handlers that log their arguments.
class GeStories : public ::testing::Test {
protected:
    GeStories() {
        signal_handler = h.function({[this](Guest& g) {
            g.log("signal code=" + hex(g.arg(0)) + " arg=" + hex(g.arg(1)) + " word=" + word_name(g.arg(2)) +
                  " gp=" + hex(g.gp()));
            g.ret(0);
        }});
        finish_handler = h.function({[this](Guest& g) {
            g.log("finish code=" + hex(g.arg(0)) + " arg=" + hex(g.arg(1)) + " word=" + word_name(g.arg(2)) +
                  " state=" + std::to_string(h.ge.lists[0].state));
            g.ret(0);
        }});
    }

    std::uint32_t callback_block(std::uint32_t signal, std::uint32_t finish) {
        const std::uint32_t block = h.scratch(16);
        write_words(h.memory(), block, {signal, 0x5A, finish, 0xF1});
        return block;
    }

    std::string word_name(std::uint32_t address) const {
        if (address < list_) return hex(address);
        std::string name = "+";
        name += std::to_string(address - list_);
        return name;
    }

    // A step that logs the last call's result under a label, then makes a call.
    kelvra2::test::Step logged(std::string label, std::uint32_t stub, std::vector<std::uint32_t> args) {
        return [this, label = std::move(label), stub, args = std::move(args)](Guest& g) {
            if (!previous_label_.empty()) g.log(previous_label_ + " -> " + hex(g.v0()));
            previous_label_ = label;
            kelvra2::test::load_arguments(g, args);
            g.call(stub);
        };
    }
    kelvra2::test::Step last() {
        return [this](Guest& g) { g.log(previous_label_ + " -> " + hex(g.v0())); };
    }

    GeHarness h;
    std::uint32_t signal_handler = 0;
    std::uint32_t finish_handler = 0;
    std::uint32_t list_ = 0;
    std::string previous_label_;
};

// A list with a continuing signal, a suspending signal and a finish: the
// enqueue returns once the list is paused; the handlers run on the interrupt
// pseudo-thread with the signal code, the slot's argument, the command's
// address and the registering caller's gp; the paused list resumes when its
// handler returns, and list sync wakes the waiter once the list is done.
TEST_F(GeStories, SignalsPauseAndResumeTheList) {
    list_ = h.list(
        {signal_command(2, 0x11), end(), signal_command(1, 0x22), end(), vertex_type(0x444), finish(0x33), end()});
    const std::uint32_t block = callback_block(signal_handler, finish_handler);
    h.boot(h.function({
        [&](Guest& g) {
            g.ctx.gpr[28] = 0x6000;
            g.call(h.ge_stub(nid::kSetCallback), {block});
        },
        logged("enqueue", h.ge_stub(nid::kEnqueue), {list_, 0, 0, 0}),
        logged("list sync mode 1", h.ge_stub(nid::kListSync), {kFirstListId, 1}),
        logged("list sync mode 0", h.ge_stub(nid::kListSync), {kFirstListId, 0}),
        logged("draw sync mode 1", h.ge_stub(nid::kDrawSync), {1}),
        last(),
    }));
    h.run();
    EXPECT_EQ(h.events(), (Events{
                              "interrupt: signal code=0x00000011 arg=0x0000005A word=+0 gp=0x00006000",
                              "interrupt: signal code=0x00000022 arg=0x0000005A word=+8 gp=0x00006000",
                              "interrupt: finish code=0x00000033 arg=0x000000F1 word=+20 state=0",
                              "main: enqueue -> 0x35000000",
                              "main: list sync mode 1 -> 0x00000000",
                              "main: list sync mode 0 -> 0x00000000",
                              "main: draw sync mode 1 -> 0x00000000",
                          }));
    EXPECT_EQ(h.ge.processor.vertex_type, 0x444u);
    EXPECT_EQ(h.ge.completed_lists, 1u);
}

// List sync and draw sync in mode 0 block until a stall update lets the
// list finish; the waker is the least urgent thread, so both waiters run as
// soon as the list completes.
TEST_F(GeStories, SyncsWaitForAStalledList) {
    list_ = h.list({vertex_type(0x555), finish(), end()});
    const std::uint32_t list_sync = h.ge_stub(nid::kListSync);
    const std::uint32_t draw_sync = h.ge_stub(nid::kDrawSync);
    const std::uint32_t update = h.ge_stub(nid::kUpdateStall);
    h.spawn("drawer", 40,
            h.function({
                [&](Guest& g) {
                    g.log("moves the stall address");
                    g.call(update, {kFirstListId, 0});
                },
                [&](Guest& g) { g.log("stall update -> " + hex(g.v0())); },
            }));
    h.spawn("waiter", 36,
            h.function({
                [&](Guest& g) { g.call(draw_sync, {0}); },
                [&](Guest& g) { g.log("draw sync mode 0 -> " + hex(g.v0())); },
            }));
    h.boot(h.function({
        logged("enqueue", h.ge_stub(nid::kEnqueue), {list_, list_ + 4, 0, 0}),
        logged("list sync mode 1", list_sync, {kFirstListId, 1}),
        logged("draw sync mode 1", draw_sync, {1}),
        logged("list sync mode 0", list_sync, {kFirstListId, 0}),
        logged("draw sync mode 1", draw_sync, {1}),
        last(),
    }));
    h.run();
    EXPECT_EQ(h.events(), (Events{
                              "main: enqueue -> 0x35000000",
                              "main: list sync mode 1 -> 0x00000003",
                              "main: draw sync mode 1 -> 0x00000003",
                              "drawer: moves the stall address",
                              "main: list sync mode 0 -> 0x00000000",
                              "main: draw sync mode 1 -> 0x00000000",
                              "waiter: draw sync mode 0 -> 0x00000000",
                              "drawer: stall update -> 0x00000000",
                          }));
    EXPECT_EQ(h.ge.processor.vertex_type, 0x555u);
}

// A finished list's id goes to the next list; syncs answer bad ids and modes
// with error codes; callback slots are handed out lowest first.
TEST_F(GeStories, IdsModesAndCallbackSlots) {
    const std::uint32_t done = h.list({finish(), end()});
    const std::uint32_t stalled = h.list({finish(), end()});
    const std::uint32_t block = callback_block(signal_handler, finish_handler);
    const std::uint32_t set = h.ge_stub(nid::kSetCallback);
    const std::uint32_t unset = h.ge_stub(nid::kUnsetCallback);
    const std::uint32_t enqueue = h.ge_stub(nid::kEnqueue);
    const std::uint32_t list_sync = h.ge_stub(nid::kListSync);
    const std::uint32_t draw_sync = h.ge_stub(nid::kDrawSync);
    std::vector<kelvra2::test::Call> calls = {
        {"EDRAM address", h.ge_stub(nid::kEdramGetAddr), {}, 0x04000000},
        {"first callback", set, {block}, 0},
        {"second callback", set, {block}, 1},
        {"unaligned block", set, {block + 2}, 0x80000103},
        {"block outside memory", set, {0x0BFFFFF8}, 0x80000103},
        {"unset slot 0", unset, {0}, 0},
        {"unset it again", unset, {0}, 0x80000100},
        {"unset slot 16", unset, {16}, 0x80000100},
        {"slot 0 is free again", set, {block}, 0},
        {"a list that completes", enqueue, {done, 0, 0, 0}, kFirstListId},
        {"its id is still known", list_sync, {kFirstListId, 1}, 0},
        {"a stalled list takes the same slot", enqueue, {stalled, stalled, 0, 0}, kFirstListId},
        {"the id now names the stalled list", list_sync, {kFirstListId, 1}, 3},
        {"a second list queues behind it", enqueue, {done, 0, 0, 0}, kFirstListId ^ 1},
        {"and waits", list_sync, {kFirstListId ^ 1, 1}, 1},
        {"a slot never used", list_sync, {kFirstListId ^ 2, 1}, 0x80000100},
        {"an id of no slot", list_sync, {0x12345678, 1}, 0x80000100},
        {"list sync mode 2", list_sync, {kFirstListId, 2}, 0x80000107},
        {"draw sync mode 2", draw_sync, {2}, 0x80000107},
        {"stall update of an unknown id", h.ge_stub(nid::kUpdateStall), {kFirstListId ^ 5, 0}, 0x80000100},
        {"stall update of the stalled list", h.ge_stub(nid::kUpdateStall), {kFirstListId, 0}, 0},
        {"both ran", draw_sync, {1}, 0},
    };
    // Slots 2 to 15, then none is left.
    std::vector<kelvra2::test::Call> fill;
    for (std::uint32_t slot = 2; slot < 16; ++slot)
        fill.push_back({"slot " + std::to_string(slot), set, {block}, slot});
    fill.push_back({"no free callback slot", set, {block}, 0x80000022});
    calls.insert(calls.begin() + 9, fill.begin(), fill.end());
    kelvra2::test::expect_calls(h, calls);
    EXPECT_EQ(h.ge.completed_lists, 3u);
}

}  // namespace
