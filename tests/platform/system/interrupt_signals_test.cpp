// Ctrl-C and SIGTERM: the first asks, the second ends the process.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>

#include "platform/system/interrupt_signals.hpp"

namespace kelvra2::test {
namespace {

// Atomic because the signal handler changes it while the test reads it.
std::atomic<int> requests{0};
void count_request() noexcept { requests.fetch_add(1); }

// Puts back the default actions so that the handler does not outlast the test that installed it.
void restore_defaults() {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
}

TEST(InterruptSignals, TheFirstSignalOnlyAsks) {
    for (const int first : {SIGINT, SIGTERM}) {
        requests = 0;
        ASSERT_FALSE(platform::install_interrupt_handler(count_request));
        // raise() returns only after the handler has run, so the count can be read at once.
        raise(first);
        EXPECT_EQ(requests.load(), 1) << first;
    }
    restore_defaults();
}

TEST(InterruptSignals, TheSecondEndsTheProcessWithItsOwnSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto twice = [](int first, int second) {
        (void)platform::install_interrupt_handler(count_request);
        raise(first);
        raise(second);
        // Reached only if the process survives both signals; a normal exit then fails the
        // KilledBySignal check.
        std::_Exit(0);
    };
    EXPECT_EXIT(twice(SIGINT, SIGINT), testing::KilledBySignal(SIGINT), "");
    EXPECT_EXIT(twice(SIGINT, SIGTERM), testing::KilledBySignal(SIGTERM), "");
}

TEST(InterruptSignals, InstallingAgainForgetsEarlierSignals) {
    requests = 0;
    ASSERT_FALSE(platform::install_interrupt_handler(count_request));
    raise(SIGTERM);
    // Starts the count of signals afresh. Without that, the next SIGTERM would be the second and
    // end the test process.
    ASSERT_FALSE(platform::install_interrupt_handler(count_request));
    raise(SIGTERM);
    EXPECT_EQ(requests.load(), 2);
    restore_defaults();
}

}  // namespace
}  // namespace kelvra2::test
