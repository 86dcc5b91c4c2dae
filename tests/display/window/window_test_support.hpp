#pragma once
// What the window tests share: a clock that moves only when told (or when
// slept on), one that runs the test's script as it is slept on, the
// captures' BMP reader (tests/support/bmp.hpp), and the headless GL suite
// (tests/platform/gpu/gl_suite.hpp).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "display/window/frame_pacing.hpp"
#include "tests/platform/gpu/gl_suite.hpp"
#include "tests/support/bmp.hpp"

namespace kelvra2::test {

// Host time that only moves when the test moves it, or when pacing sleeps
// (a sleep ends exactly at its target). Every sleep is recorded.
class FakeClock final : public display::PacingClock {
public:
    std::uint64_t now_ns() override { return now; }
    void sleep_until(std::uint64_t target_ns) override {
        sleeps.push_back(target_ns);
        if (target_ns > now) now = target_ns + oversleep_ns;
    }
    void advance_us(std::uint64_t us) { now += us * 1000; }

    std::uint64_t now = 1'000'000'000;  // far from zero, as a monotonic clock is
    std::uint64_t oversleep_ns = 0;     // how late every sleep wakes
    std::vector<std::uint64_t> sleeps;
};

// A clock that runs a step of the test's script at every sleep: the
// window's loops (pacing, the held game, the dialog) advance the script.
class ScriptedClock final : public display::PacingClock {
public:
    std::uint64_t now_ns() override { return now; }
    void sleep_until(std::uint64_t target_ns) override {
        if (target_ns > now) now = target_ns;
        ++sleeps;
        if (on_sleep) on_sleep(sleeps);
    }

    std::uint64_t now = 1'000'000'000;
    int sleeps = 0;
    std::function<void(int)> on_sleep;
};

}  // namespace kelvra2::test
