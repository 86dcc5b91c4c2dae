/*
 * Tests the crash record on two levels. The CrashLine tests call the formatter directly and
 * compare its text, including how it is cut when it does not fit. The CrashRecord tests run a
 * helper program that announces where it will fault and then does so, because a fatal signal would
 * end the test process itself. They predict the line on standard error from the announcement on
 * standard output and also check which signal the helper died of.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/crash_record.hpp"

extern char** environ;

namespace {

using kelvra2::host::CrashContext;
using kelvra2::host::format_crash_line;
using kelvra2::host::kCrashLineCapacity;
using kelvra2::platform::FaultAccess;
using kelvra2::platform::FaultInfo;

// What the line says when no call is being recorded; with a default CrashContext the formatter
// gives the same text.
const std::string kQuietTail =
    " operation=outside-instrumented-call active_call=outside-instrumented-call call_thread=0x0";
const std::string kZeroDetail = " detail=0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0\n";

// Formats into a buffer full of 'x', so that a byte the formatter leaves alone shows. Beyond the
// terminator after the text, the buffer's last byte must be zero even for a short line.
std::string format(const FaultInfo& fault, const CrashContext& context = {}) {
    char buffer[kCrashLineCapacity];
    std::memset(buffer, 'x', sizeof buffer);
    const std::size_t length = format_crash_line(fault, context, buffer);
    EXPECT_EQ(buffer[length], '\0');
    EXPECT_EQ(buffer[kCrashLineCapacity - 1], '\0');
    return std::string(buffer, length);
}

TEST(CrashLine, PartsInOrder) {
    struct Case {
        FaultInfo fault;
        std::string expected;
    };
    // The second value of a fault never shows in the line. A null module drops both module and
    // offset, and FaultAccess::none drops access and address even when an address is set. Numbers
    // are lowercase hexadecimal without leading zeros.
    const Case cases[] = {
        {{0xC0000005, 0x1234, "kelvra2_probe", 0x1a2b, FaultAccess::write, 0, 0x4d2},
         "[native-crash] code=0xc0000005 module=kelvra2_probe offset=0x1a2b access=write address=0x0" + kQuietTail +
             " fault_thread=0x4d2" + kZeroDetail},
        {{0xC0000005, 0, nullptr, 0, FaultAccess::execute, 0xFFFFFFFFFFFFFFF0, 1},
         "[native-crash] code=0xc0000005 access=execute address=0xfffffffffffffff0" + kQuietTail + " fault_thread=0x1" +
             kZeroDetail},
        {{0xC0000005, 0x10, nullptr, 0, FaultAccess::read, 0x10, 7},
         "[native-crash] code=0xc0000005 access=read address=0x10" + kQuietTail + " fault_thread=0x7" + kZeroDetail},
        // Access parts belong to access violations only.
        {{0xC0000094, 0x1234, "libm.so.6", 0x10, FaultAccess::read, 0x10, 7},
         "[native-crash] code=0xc0000094 module=libm.so.6 offset=0x10" + kQuietTail + " fault_thread=0x7" +
             kZeroDetail},
        {{0xC0000005, 0x1234, nullptr, 0, FaultAccess::none, 0x10, 0},
         "[native-crash] code=0xc0000005" + kQuietTail + " fault_thread=0x0" + kZeroDetail},
    };
    for (const Case& c : cases) EXPECT_EQ(format(c.fault), c.expected);

    CrashContext context;
    context.operation = "read-file";
    context.active_call = "sceIoRead";
    context.call_thread = 0x101;
    context.detail = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xFFFFFFFF};
    EXPECT_EQ(format({0xC000001D, 0, nullptr, 0, FaultAccess::none, 0, 0x2a}, context),
              "[native-crash] code=0xc000001d operation=read-file active_call=sceIoRead call_thread=0x101 "
              "fault_thread=0x2a detail=0x1,0x2,0x3,0x4,0x5,0x6,0x7,0x8,0x9,0xa,0xb,0xffffffff\n");
}

// Both cases are cut inside a field: the first in a text, the second at a number. The cut line
// also loses its newline.
TEST(CrashLine, CutAt1023Characters) {
    const std::string long_text(2000, 'o');
    CrashContext context;
    context.operation = long_text.c_str();
    const std::string line = format({0xC0000005, 0, nullptr, 0, FaultAccess::none, 0, 1}, context);
    // The text before the operation takes 41 characters, which leaves 982 for the operation.
    EXPECT_EQ(line, "[native-crash] code=0xc0000005 operation=" + long_text.substr(0, 1023 - 41));

    // A number whose digits no longer fit leaves its "0x" alone.
    const std::string head = "[native-crash] code=0xc000001d module=";
    // Sized to leave four characters after " offset=". "0x" takes two, the five digits of 12345 do
    // not fit in the other two and are left out whole, and the start of " operation=" fills them:
    // "0x o".
    const std::string module(1023 - head.size() - std::strlen(" offset=") - 4, 'm');
    const std::string cut = format({0xC000001D, 0, module.c_str(), 0x12345, FaultAccess::none, 0, 1});
    EXPECT_EQ(cut, head + module + " offset=0x o");
}

// The helper's announcement: "module=NAME site=0x... thread=0x...\n".
struct Announcement {
    std::string module, site, thread;
};

// Returns nothing unless all three fields are there and a newline follows the thread directly. A
// field ends at white space, so a program name with a space in it would not parse.
std::optional<Announcement> parse_announcement(const std::string& text) {
    char module[4096], site[32], thread[32];
    char end = 0;
    // Each width is one less than its buffer, which leaves room for the terminator.
    if (std::sscanf(text.c_str(), "module=%4095s site=%31s thread=%31s%c", module, site, thread, &end) != 4 ||
        end != '\n')
        return std::nullopt;
    return Announcement{module, site, thread};
}

// Asks for at least one digit after "0x" and accepts lowercase only, as the formatter writes them.
bool is_hex(std::string_view text) {
    return text.size() > 2 && text.starts_with("0x") &&
           text.find_first_not_of("0123456789abcdef", 2) == std::string_view::npos;
}

// One run of the helper program: what it printed and how it ended.
struct HelperRun {
    std::string out;
    std::string err;
    int status = 0;
};

// Spawns the helper with its outputs on two pipes, reads both until they close, then collects its
// status. If a pipe or the spawn fails, the run is empty with status 0, which the tests reject.
HelperRun run_helper(const std::string& fault) {
    // Under AddressSanitizer the helper's faults must reach our handler.
    std::vector<std::string> environment;
    // When a sanitizer option is repeated the last one wins, so inherited options are kept in
    // front and the ones needed here are appended behind a colon.
    std::string asan = "ASAN_OPTIONS=";
    for (char** variable = environ; *variable; ++variable) {
        const std::string text = *variable;
        if (text.starts_with("ASAN_OPTIONS="))
            asan = text + ":";
        else
            environment.push_back(text);
    }
    environment.push_back(asan +
                          "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:allow_user_segv_handler=1");
    // These pointers lead into the strings of environment, which must not be changed until the
    // spawn is done.
    std::vector<char*> envp;
    for (std::string& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::string program = KELVRA2_CRASH_HELPER;
    std::string argument = fault;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
    // The parent must now close its own write ends: while one is open, the reads below never see
    // the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);

    HelperRun run;
    // Both pipes are watched together, since a child blocked on one full pipe would never finish
    // the other.
    pollfd fds[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[] = {&run.out, &run.err};
    int open = spawned == 0 ? 2 : 0;
    // The 20 seconds limit each wait for output, not the whole run.
    while (open > 0 && ::poll(fds, 2, 20000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            // A hang-up also wakes the poll; read then returns 0, and the pipe is closed and
            // counted off.
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can still be waited for.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Closes what a timeout or a failed spawn left open.
    for (const pollfd& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    if (spawned == 0) ::waitpid(child, &run.status, 0);
    return run;
}

TEST(CrashRecord, AFaultingProcessWritesOneLineAndDiesOfItsSignal) {
    struct Case {
        const char* fault;
        int signal;
        std::string code;
        bool in_module;  // the faulting instruction lies in the helper
        std::string access;
    };
    // "execute" jumps to address 0, which lies in no module, so its line has no module or offset.
    // "thread" faults outside the main thread and shows that the line carries the faulting
    // thread's id.
    const Case cases[] = {
        {"write", SIGSEGV, "0xc0000005", true, " access=write address=0x0"},
        {"read", SIGSEGV, "0xc0000005", true, " access=read address=0x10"},
        {"execute", SIGSEGV, "0xc0000005", false, " access=execute address=0x0"},
        {"illegal", SIGILL, "0xc000001d", true, ""},
        {"divide", SIGFPE, "0xc0000094", true, ""},
        {"bus", SIGBUS, "0xc0000006", true, ""},
        {"thread", SIGSEGV, "0xc0000005", true, " access=write address=0x0"},
    };
    for (const Case& c : cases) {
        const HelperRun run = run_helper(c.fault);
        const std::optional<Announcement> helper = parse_announcement(run.out);
        ASSERT_TRUE(helper) << c.fault << ": " << run.out << run.err;
        const std::string module = c.in_module ? " module=" + helper->module + " offset=" + helper->site : "";
        // Comparing all of standard error also proves that nothing else was written there.
        EXPECT_EQ(run.err, "[native-crash] code=" + c.code + module + c.access + kQuietTail +
                               " fault_thread=" + helper->thread + kZeroDetail)
            << c.fault;
        // The process must still die of the original signal, so that its parent sees a crash and
        // not an ordinary exit.
        EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == c.signal) << c.fault << " status " << run.status;
    }
}

TEST(CrashRecord, StackOverflowAndSignalsThatAreNoFault) {
    // Where in the recursion the stack runs out is not known beforehand.
    const HelperRun overflow = run_helper("overflow");
    const std::optional<Announcement> helper = parse_announcement(overflow.out);
    ASSERT_TRUE(helper) << overflow.out << overflow.err;
    // An overflow arrives as SIGSEGV like a bad access but has a code of its own, and its line has
    // no access part.
    const std::string head = "[native-crash] code=0xc00000fd module=" + helper->module + " offset=";
    const std::string tail = kQuietTail + " fault_thread=" + helper->thread + kZeroDetail;
    ASSERT_TRUE(overflow.err.starts_with(head) && overflow.err.ends_with(tail)) << overflow.err;
    // What remains between head and tail is the offset alone, the one part that cannot be
    // predicted.
    EXPECT_TRUE(
        is_hex(std::string_view(overflow.err).substr(head.size(), overflow.err.size() - head.size() - tail.size())))
        << overflow.err;
    EXPECT_TRUE(WIFSIGNALED(overflow.status) && WTERMSIG(overflow.status) == SIGSEGV) << overflow.status;

    // A signal sent with kill is not a fault: no line, the default action.
    const HelperRun killed = run_helper("kill");
    EXPECT_EQ(killed.err, "");
    EXPECT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGSEGV) << killed.status;
}

}  // namespace
