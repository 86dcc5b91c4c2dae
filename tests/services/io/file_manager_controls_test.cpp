/*
 * Drives the file calls of an emulated PSP from the guest's side: asynchronous opens, reads and
 * closes with their collection, device and file commands, memory-stick callbacks, Shift-JIS text
 * conversion and console writes. Apart from the text conversion, a test builds an IoRig over the
 * standard disc, places strings and buffers in guest memory, issues calls by number and compares
 * returned registers, guest memory and the descriptor table. Calls on one rig share that table, so
 * their order matters within a test. A requested stop also stays with its rig, so checks that
 * expect none come before it or use a fresh rig.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "services/io/file_manager.hpp"
#include "services/io/guest_text.hpp"
#include "tests/services/support/io_rig.hpp"
#include "tests/services/support/test_disc.hpp"

namespace {

namespace nids = kelvra2::test::io_nids;
using namespace kelvra2::test::io_errors;
using kelvra2::test::bytes_of;
using kelvra2::test::CerrCapture;
using kelvra2::test::Events;
using kelvra2::test::Guest;
using kelvra2::test::hex;
using kelvra2::test::IoRig;
using kelvra2::test::kNoMemory;
using kelvra2::test::standard_disc;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kRegisterCallback = 0x02415821;
constexpr std::uint32_t kUnregisterCallback = 0x02415822;
constexpr std::uint32_t kMediumInserted = 0x02425823;

constexpr const char* kTen = "disc0:/PSP_GAME/USRDIR/TEN.BIN";

// Collects the pending result of fd into a fresh 8-byte buffer and returns three words as text:
// the call's own answer, then the low and the high half of the 64-bit result. A count of 10 reads
// "0x00000000 0x0000000A 0x00000000"; an error is sign-extended, so its high half is 0xFFFFFFFF.
std::string collected(IoRig& rig, std::uint32_t fd) {
    const std::uint32_t result = rig.harness.scratch(8);
    const std::uint32_t v0 = rig.io_call(nids::kCollect, {fd, result}).v0;
    return hex(v0) + " " + hex(rig.word(result)) + " " + hex(rig.word(result + 4));
}

TEST(FileManagerAsync, OpensCompleteAtOnceAndWaitToBeCollected) {
    IoRig rig(standard_disc());
    // A failed open still takes a number, which holds its error until collected.
    EXPECT_EQ(rig.io_call(nids::kOpenAsync, {rig.str("disc0:/MISSING"), 1}).v0, 3u);
    EXPECT_TRUE(rig.io.descriptors().at(3).failed_open);
    const std::uint32_t buffer = rig.harness.scratch(16);
    // A failed open leaves nothing to read, seek or control, so these calls find a bad descriptor,
    // whereas a new async read or a close meets the uncollected result first and answers kPending.
    EXPECT_EQ(rig.io_call(nids::kRead, {3, buffer, 4}).v0, kBadDescriptor);
    EXPECT_EQ(rig.io_call(nids::kLseek, {3, 0, 0, 0, 0}).v0, kBadDescriptor);
    EXPECT_EQ(rig.io_call(nids::kIoctl, {3, 0x01020007, 0, 0, buffer, 8}).v0, kBadDescriptor);
    EXPECT_EQ(rig.io_call(nids::kReadAsync, {3, buffer, 4}).v0, kPending);
    EXPECT_EQ(rig.io_call(nids::kClose, {3}).v0, kPending);
    EXPECT_EQ(collected(rig, 3), "0x00000000 " + hex(kNoSuchFile) + " 0xFFFFFFFF");
    // Collecting the error also frees the number, so the next open gets 3 again.
    EXPECT_TRUE(rig.io.descriptors().empty());

    // A read-only refusal is an error like any other.
    EXPECT_EQ(rig.io_call(nids::kOpenAsync, {rig.str(kTen), 0x0602}).v0, 3u);
    EXPECT_EQ(collected(rig, 3), "0x00000000 " + hex(kReadOnly) + " 0xFFFFFFFF");

    // For a successful open the result is the descriptor number itself, and collecting it leaves
    // the file open. A second collection finds kNoResult, and the plain read that was refused
    // before now works.
    EXPECT_EQ(rig.io_call(nids::kOpenAsync, {rig.str(kTen), 1}).v0, 3u);
    EXPECT_EQ(rig.io_call(nids::kRead, {3, buffer, 4}).v0, kPending);
    EXPECT_EQ(collected(rig, 3), "0x00000000 0x00000003 0x00000000");
    EXPECT_EQ(rig.io_call(nids::kCollectToo, {3, 0}).v0, kNoResult);
    EXPECT_EQ(rig.io_call(nids::kRead, {3, buffer, 4}).v0, 4u);

    // With a stop requested nothing is recorded: the run ends anyway.
    EXPECT_EQ(rig.io_call(nids::kOpenAsync, {rig.str("host0:/x"), 1}).v0, kNotModeled);
    EXPECT_EQ(rig.io.descriptors().size(), 1u);
    EXPECT_EQ(rig.io_call(nids::kOpenAsync, {kNoMemory, 1}).v0, kInvalid);
}

TEST(FileManagerAsync, ReadsAndClosesWaitForTheirCollection) {
    IoRig rig(standard_disc());
    const std::uint32_t fd = rig.open(kTen);
    const std::uint32_t buffer = rig.harness.scratch(16);
    // TEN.BIN holds 10 bytes, so asking for 16 queues a result of 10, the 0x0000000A collected
    // further down. The call itself returns 0, not the count.
    EXPECT_EQ(rig.io_call(nids::kReadAsync, {fd, buffer, 16}).v0, 0u);
    EXPECT_EQ(rig.guest_bytes(buffer, 10), bytes_of("0123456789")) << "the data is there at once";
    struct Case {
        std::uint32_t nid;
        std::vector<std::uint32_t> args;
    };
    // None of these refused calls may use up or replace the pending result, since the same result
    // is collected after them.
    const Case refused[] = {
        {nids::kRead, {fd, buffer, 4}},      {nids::kLseek, {fd, 0, 0, 0, 0}}, {nids::kClose, {fd}},
        {nids::kReadAsync, {fd, buffer, 4}}, {nids::kCloseAsync, {fd}},
    };
    for (const Case& c : refused) EXPECT_EQ(rig.io_call(c.nid, c.args).v0, kPending) << hex(c.nid);
    // File controls do not wait for the result.
    EXPECT_EQ(rig.io_call(nids::kIoctl, {fd, 0x01020007, 0, 0, buffer, 8}).v0, 0u);

    // A result address that cannot take 8 bytes is refused before the result is given up:
    // 0x09FFFFFC leaves room for 4 bytes below the end of RAM at 0x0A000000. The guest can then
    // collect again with a good address.
    EXPECT_EQ(rig.io_call(nids::kCollect, {fd, kNoMemory}).v0, kInvalid);
    EXPECT_EQ(rig.io_call(nids::kCollect, {fd, 0x09FFFFFC}).v0, kInvalid);
    EXPECT_TRUE(rig.io.descriptors().at(static_cast<std::int32_t>(fd)).async_pending) << "still pending";
    EXPECT_EQ(collected(rig, fd), "0x00000000 0x0000000A 0x00000000");

    // A failed read is a result too.
    EXPECT_EQ(rig.io_call(nids::kReadAsync, {fd, kNoMemory, 4}).v0, 0u);
    EXPECT_EQ(collected(rig, fd), "0x00000000 " + hex(kInvalid) + " 0xFFFFFFFF");

    // An async close keeps the number in a pending state until it is collected. Collection frees
    // it, which turns the answer from kPending into kBadDescriptor. A result address of 0 is
    // accepted.
    EXPECT_EQ(rig.io_call(nids::kCloseAsync, {fd}).v0, 0u);
    EXPECT_EQ(rig.io_call(nids::kRead, {fd, buffer, 4}).v0, kPending);
    EXPECT_EQ(rig.io_call(nids::kCollectToo, {fd, 0}).v0, 0u);
    EXPECT_EQ(rig.io_call(nids::kRead, {fd, buffer, 4}).v0, kBadDescriptor);
    EXPECT_EQ(rig.io_call(nids::kCollect, {fd, 0}).v0, kBadDescriptor);

    // Directory descriptors take no async file calls. Collecting on one answers kNoResult, because
    // the number exists but has nothing pending, while reading from an unknown number such as 40
    // finds a bad descriptor.
    const std::int32_t directory = rig.io.dopen("disc0:/PSP_GAME");
    const auto dir = static_cast<std::uint32_t>(directory);
    EXPECT_EQ(rig.io_call(nids::kReadAsync, {dir, buffer, 4}).v0, kBadDescriptor);
    EXPECT_EQ(rig.io_call(nids::kCloseAsync, {dir}).v0, kBadDescriptor);
    EXPECT_EQ(rig.io_call(nids::kCollect, {dir, 0}).v0, kNoResult);
    EXPECT_EQ(rig.io_call(nids::kReadAsync, {40, buffer, 4}).v0, kBadDescriptor);
}

// The game registers a memory-stick callback, queues a read and waits with
// callbacks allowed: the callback runs first and says the stick is inserted,
// and the read's result is waiting when the thread collects it.
TEST(FileManagerAsync, ReadCompletionAndTheMemoryStickCallback) {
    IoRig rig(standard_disc());
    auto& h = rig.harness;
    auto& k = h.kernel();
    const auto& calls = h.kernel_calls();
    const std::uint32_t devctl = h.stub("IoFileMgrForUser", nids::kDevctl);
    const std::uint32_t open = h.stub("IoFileMgrForUser", nids::kOpen);
    const std::uint32_t read_async = h.stub("IoFileMgrForUser", nids::kReadAsync);
    const std::uint32_t collect = h.stub("IoFileMgrForUser", nids::kCollect);
    const std::uint32_t device = rig.str("fatms0:");
    const std::uint32_t path = rig.str(kTen);
    // The word is filled in by the first step, because a callback belongs to a thread and no
    // thread runs yet.
    const std::uint32_t id_word = h.word(0);
    const std::uint32_t buffer = h.scratch(16);
    const std::uint32_t result = h.scratch(8);
    const std::uint32_t callback = h.function({[&](Guest& g) {
        g.log("stick callback count=" + std::to_string(g.arg(0)) + " arg=" + hex(g.arg(1)) +
              " common=" + hex(g.arg(2)));
        g.ret(0);
    }});
    std::uint32_t fd = 0;
    // Each step ends with at most one guest call, and the next step runs when that call has
    // returned, reading its answer from v0. The locals are captured by reference and have to
    // outlive h.run().
    h.boot(h.function({
        [&](Guest& g) {
            g.memory().write32_checked(id_word, static_cast<std::uint32_t>(k.create_callback("stick", callback, 0x77)));
            g.call(devctl, {device, kRegisterCallback, id_word, 4, 0, 0});
        },
        [&](Guest& g) {
            g.log("registered v0=" + hex(g.v0()));
            g.call(open, {path, 1});
        },
        [&](Guest& g) {
            fd = g.v0();
            g.call(read_async, {fd, buffer, 16});
        },
        [&](Guest& g) {
            const Bytes data = rig.guest_bytes(buffer, 10);
            g.log("read queued v0=" + hex(g.v0()) + " data=" + std::string(data.begin(), data.end()));
            // The registration has already notified the callback, but it does not run during the
            // open or the read. This delay is the wait that lets it in, which puts its event ahead
            // of "delayed" in the log.
            g.call(calls.delay, {100, 1});
        },
        [&](Guest& g) {
            g.log("delayed v0=" + hex(g.v0()) + " at " + std::to_string(g.now()));
            g.call(collect, {fd, result});
        },
        [&](Guest& g) {
            g.log("collected v0=" + hex(g.v0()) + " result=" + hex(rig.word(result)) + " " + hex(rig.word(result + 4)));
        },
    }));
    h.run();
    EXPECT_EQ(h.events(), (Events{
                              "main: registered v0=0x00000000",
                              "main: read queued v0=0x00000000 data=0123456789",
                              "main: stick callback count=1 arg=0x00000001 common=0x00000077",
                              "main: delayed v0=0x00000000 at 100",
                              "main: collected v0=0x00000000 result=0x0000000A 0x00000000",
                          }));
}

TEST(FileManagerControls, FileControls) {
    IoRig rig(standard_disc());
    const std::uint32_t fd = rig.open(kTen);
    const std::uint32_t extent = rig.io.descriptors().at(static_cast<std::int32_t>(fd)).entry.extent;
    struct Case {
        std::uint32_t fd, command, output, length, result;
        Bytes written;  // at output
    };
    const std::uint32_t out = rig.harness.scratch(8);
    // Filling the output with 0xCC before each call shows which bytes were written. Command
    // 0x01020006 writes the 4-byte extent and leaves bytes 4 to 7 at 0xCC; 0x01020007 writes the
    // size as 8 bytes, so 10 becomes 0A followed by seven zeros.
    const Bytes untouched(8, 0xCC);
    Bytes block(8, 0xCC);
    std::memcpy(block.data(), &extent, 4);
    const Case cases[] = {
        {fd, 0x01020006, out, 4, 0, block},
        {fd, 0x01020006, out, 3, kInvalid, untouched},
        {fd, 0x01020006, kNoMemory, 4, kInvalid, untouched},
        {fd, 0x01020007, out, 8, 0, {10, 0, 0, 0, 0, 0, 0, 0}},
        {fd, 0x01020007, out, 4, kInvalid, untouched},
        {fd, 0x01020007, 0x09FFFFFC, 8, kInvalid, untouched},
        {0, 0x01020007, out, 8, kBadDescriptor, untouched},
        {1, 0x01020007, out, 8, kBadDescriptor, untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.command) + " length " + std::to_string(c.length));
        rig.harness.memory().copy_in(out, untouched);
        EXPECT_EQ(hex(rig.io_call(nids::kIoctl, {c.fd, c.command, 0, 0, c.output, c.length}).v0), hex(c.result));
        EXPECT_EQ(rig.guest_bytes(out, 8), c.written);
    }
    const std::uint32_t dir = static_cast<std::uint32_t>(rig.io.dopen("disc0:/PSP_GAME"));
    EXPECT_EQ(rig.io_call(nids::kIoctl, {dir, 0x01020007, 0, 0, out, 8}).v0, kBadDescriptor);
    // An unknown command requests a stop, so the earlier refusals are checked first to have left
    // the run going.
    EXPECT_FALSE(rig.runtime().stop_requested());
    EXPECT_EQ(rig.io_call(nids::kIoctl, {fd, 0x01F30003, 0, 0, out, 8}).v0, kInvalid);
    EXPECT_EQ(rig.runtime().stop_message(), "sceIoIoctl command 0x01F30003 is not modeled yet");
}

TEST(FileManagerControls, DeviceControls) {
    struct Case {
        const char* device;
        std::uint32_t command;
        std::uint32_t output_length;
        bool valid_output;
        std::uint32_t result;
        std::uint32_t written;
        std::string stop;
    };
    // Device names match in any letter case, and an output longer than 4 bytes is accepted. The
    // callback command is known for fatms0: but not for ms0:. Stop messages keep the guest's
    // spelling of the device, as in Disc0:.
    const Case cases[] = {
        {"ms0:", kMediumInserted, 4, true, 0, 1, ""},
        {"MS0:", kMediumInserted, 4, true, 0, 1, ""},
        {"fatms0:", kMediumInserted, 8, true, 0, 1, ""},
        {"ms0:", kMediumInserted, 3, true, kInvalid, 0xCCCCCCCC, ""},
        {"ms0:", kMediumInserted, 4, false, kInvalid, 0xCCCCCCCC, ""},
        {"ms0:", kRegisterCallback, 4, true, kNotModeled, 0xCCCCCCCC,
         "sceIoDevctl ms0: command 0x02415821 is not modeled yet"},
        {"Disc0:", 0x01E28035, 4, true, kNotModeled, 0xCCCCCCCC,
         "sceIoDevctl Disc0: command 0x01E28035 is not modeled yet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + hex(c.command));
        // A fresh rig per case keeps one case's stop message from showing up in the next.
        IoRig rig(standard_disc());
        const std::uint32_t out = rig.harness.word(0xCCCCCCCC);
        const auto r = rig.io_call(
            nids::kDevctl, {rig.str(c.device), c.command, 0, 0, c.valid_output ? out : kNoMemory, c.output_length});
        EXPECT_EQ(hex(r.v0), hex(c.result));
        EXPECT_EQ(hex(rig.word(out)), hex(c.written));
        EXPECT_EQ(rig.runtime().stop_message(), c.stop);
    }
    IoRig rig(standard_disc());
    EXPECT_EQ(rig.io_call(nids::kDevctl, {kNoMemory, kMediumInserted, 0, 0, rig.harness.word(0), 4}).v0, kInvalid);
}

TEST(FileManagerControls, MemoryStickCallbackRegistrations) {
    IoRig rig(standard_disc());
    auto& k = rig.harness.kernel();
    rig.harness.boot(rig.harness.function({}));  // callbacks belong to a thread
    const std::int32_t first = k.create_callback("first", rig.harness.function({}), 0);
    const std::int32_t second = k.create_callback("second", rig.harness.function({}), 0);
    const std::uint32_t device = rig.str("fatMS0:");
    const auto devctl = [&](std::uint32_t command, std::uint32_t input, std::uint32_t length) {
        return rig.io_call(nids::kDevctl, {device, command, input, length, 0, 0}).v0;
    };
    const auto id = [&](std::int32_t value) { return rig.harness.word(static_cast<std::uint32_t>(value)); };

    EXPECT_EQ(devctl(kRegisterCallback, id(first), 4), 0u);
    EXPECT_EQ(devctl(kRegisterCallback, id(first), 8), 0u);
    EXPECT_EQ(devctl(kRegisterCallback, id(second), 4), 0u);
    EXPECT_EQ(rig.io.ms_callbacks(), (std::vector<std::int32_t>{first, first, second}));
    // The guest is booted but not run here, so the notifications pile up instead of being
    // delivered: two registrations make a count of 2.
    EXPECT_EQ(k.find_callback(first)->notify_count, 2) << "notified at each registration";
    EXPECT_EQ(k.find_callback(first)->notify_argument, 1u);

    struct Case {
        const char* what;
        std::uint32_t command, input, length;
    };
    const Case refused[] = {
        {"no such callback", kRegisterCallback, id(999), 4},
        {"input too short", kRegisterCallback, id(first), 3},
        {"input outside memory", kRegisterCallback, kNoMemory, 4},
        {"never registered", kUnregisterCallback, id(999), 4},
        {"unregister input too short", kUnregisterCallback, id(first), 0},
    };
    for (const Case& c : refused) EXPECT_EQ(hex(devctl(c.command, c.input, c.length)), hex(kInvalid)) << c.what;

    // Unregistering removes one entry, not every entry with that id, so first stays listed once.
    EXPECT_EQ(devctl(kUnregisterCallback, id(first), 4), 0u);
    EXPECT_EQ(rig.io.ms_callbacks(), (std::vector<std::int32_t>{first, second}));
    // Two entries are listed at this point, and 30 more fill the list to its limit of 32. The
    // refused 33rd leaves it at 32.
    for (int i = 2; i < 32; ++i) ASSERT_EQ(devctl(kRegisterCallback, id(second), 4), 0u);
    EXPECT_EQ(devctl(kRegisterCallback, id(second), 4), kInvalid) << "the 33rd";
    EXPECT_EQ(rig.io.ms_callbacks().size(), 32u);
}

TEST(FileManagerControls, MemoryStickCallbacksNeedAKernel) {
    // The second argument false builds the rig without a kernel. There is nothing to look the id
    // up in, so both commands answer kInvalid without stopping the run.
    IoRig rig(standard_disc(), false);
    const std::uint32_t id = rig.harness.word(256);
    EXPECT_EQ(rig.io_call(nids::kDevctl, {rig.str("fatms0:"), kRegisterCallback, id, 4, 0, 0}).v0, kInvalid);
    EXPECT_EQ(rig.io_call(nids::kDevctl, {rig.str("fatms0:"), kUnregisterCallback, id, 4, 0, 0}).v0, kInvalid);
    EXPECT_FALSE(rig.runtime().stop_requested());
}

TEST(GuestText, ShiftJisBecomesUtf8) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::string text;
    };
    // A byte that cannot be decoded becomes a backslash, an x and two hex digits, and decoding
    // resumes at the very next byte. In 82 20 41 the 82 is escaped while the space and the A
    // survive; in 85 40 the second byte comes out as @. Control characters pass through here
    // unchanged.
    const Case cases[] = {
        {"ASCII", bytes_of("Hello, PSP!"), "Hello, PSP!"},
        {"control characters and zero bytes", {'A', 0x00, 'B', 0x1B, '\n'}, std::string("A\0B\x1B\n", 5)},
        {"hiragana", {0x82, 0xA0, 0x82, 0xA2}, "\u3042\u3044"},
        {"katakana", {0x83, 0x4C}, "\u30AD"},
        {"half-width katakana", {0xB1, 0xDD}, "\uFF71\uFF9D"},
        {"kanji", {0x8A, 0xBF, 0x8E, 0x9A}, "\u6F22\u5B57"},
        {"Windows extension: circled digit", {0x87, 0x40}, "\u2460"},
        {"yen sign byte stays a backslash", {0x5C}, "\\"},
        {"lone lead byte", {0x82}, "\\x82"},
        {"lead byte before a bad trail byte", {0x82, 0x20, 'A'}, "\\x82 A"},
        {"unassigned single byte", {0x80, 'A'}, "\\x80A"},
        {"unassigned pair", {0x85, 0x40}, "\\x85@"},
        {"invalid bytes at the top", {0xFD, 0xFE, 0xFF}, "\\xFD\\xFE\\xFF"},
    };
    for (const Case& c : cases) EXPECT_EQ(kelvra2::io::guest_text_to_utf8(c.bytes), c.text) << c.what;
}

TEST(FileManagerConsole, WritesLinesOnStandardError) {
    struct Case {
        const char* what;
        std::uint32_t fd;
        Bytes bytes;
        std::string line;
    };
    // A missing line end is added and an existing one is not doubled. The prefix appears once per
    // write, even when the text holds two lines.
    const Case cases[] = {
        {"plain", 1, bytes_of("ready"), "[guest stdout] ready\n"},
        {"own line end", 1, bytes_of("ready\n"), "[guest stdout] ready\n"},
        {"error stream", 2, bytes_of("oops"), "[guest stderr] oops\n"},
        {"hiragana A", 1, {0x82, 0xA0, 0x0A}, "[guest stdout] \u3042\n"},
        {"lone lead byte", 1, {0x82}, "[guest stdout] \\x82\n"},
        {"empty", 1, {}, "[guest stdout] \n"},
        // The game's control characters are shown, never obeyed.
        {"zero byte", 1, {0x41, 0x00, 0x42}, "[guest stdout] A\\x00B\n"},
        {"escape sequence", 1, bytes_of("\x1B[2J\x1B]0;title\x07"), "[guest stdout] \\x1B[2J\\x1B]0;title\\x07\n"},
        {"carriage return, tab and delete", 2, bytes_of("a\rb\tc\x7F"), "[guest stderr] a\\x0Db\tc\\x7F\n"},
        {"lines within one write", 1, bytes_of("one\ntwo"), "[guest stdout] one\ntwo\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IoRig rig(standard_disc());
        const std::uint32_t buffer = rig.harness.scratch(static_cast<std::uint32_t>(c.bytes.size() + 1));
        rig.harness.memory().copy_in(buffer, c.bytes);
        CerrCapture cerr;
        // The answer counts the guest's bytes, not the characters printed: the lone 0x82 returns 1
        // although it prints as four.
        EXPECT_EQ(rig.io_call(nids::kWrite, {c.fd, buffer, static_cast<std::uint32_t>(c.bytes.size())}).v0,
                  c.bytes.size());
        EXPECT_EQ(cerr.text(), c.line);
    }

    IoRig rig(standard_disc());
    const std::uint32_t fd = rig.open(kTen);
    const std::uint32_t buffer = rig.harness.word(0x41414141);
    CerrCapture cerr;
    // One capture spans all five refused writes, so nothing may be printed for any of them. Number
    // 0 is no output and 9 was never opened; an open disc file answers kReadOnly; 0x09FFFFFE has
    // room for 2 of the 4 bytes.
    EXPECT_EQ(rig.io_call(nids::kWrite, {0, buffer, 4}).v0, kBadDescriptor);
    EXPECT_EQ(rig.io_call(nids::kWrite, {9, buffer, 4}).v0, kBadDescriptor);
    EXPECT_EQ(rig.io_call(nids::kWrite, {fd, buffer, 4}).v0, kReadOnly);
    EXPECT_EQ(rig.io_call(nids::kWrite, {1, kNoMemory, 4}).v0, kInvalid);
    EXPECT_EQ(rig.io_call(nids::kWrite, {2, 0x09FFFFFE, 4}).v0, kInvalid);
    EXPECT_EQ(cerr.text(), "");

    // The three functions answer 0, 1 and 2, the last two being the numbers that the console
    // writes above use.
    const std::uint32_t stdio[][2] = {{0x172D316E, 0}, {0xA6BAB2E9, 1}, {0xF78BA90A, 2}};
    for (const auto& [nid, number] : stdio) EXPECT_EQ(rig.call("StdioForUser", nid).v0, number);
}

}  // namespace
