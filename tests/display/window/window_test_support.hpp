#pragma once
// What the window tests share: a clock that moves only when told (or when
// slept on), the BMP files the captures write read back pixel by pixel, and
// the process's headless GL context with a device on it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "display/window/frame_pacing.hpp"
#include "platform/gpu/device.hpp"
#include "platform/gpu/headless_context.hpp"
#include "platform/system/files.hpp"
#include "runtime/bytes.hpp"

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

// A 32-bit top-down BMP as the captures write it.
struct Bmp {
    std::vector<std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // 0x00RRGGBB of a pixel (alpha left out).
    std::uint32_t rgb(std::uint32_t x, std::uint32_t y) const {
        const std::size_t at = 54 + (std::size_t{y} * width + x) * 4;
        return std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 1]} << 8 | bytes[at];
    }
    std::uint8_t alpha(std::uint32_t x, std::uint32_t y) const {
        return bytes[54 + (std::size_t{y} * width + x) * 4 + 3];
    }
};

inline std::optional<Bmp> read_bmp(const std::filesystem::path& path) {
    Bmp bmp;
    if (platform::read_file(path, bmp.bytes) || bmp.bytes.size() < 54) return std::nullopt;
    bmp.width = quennivar::load_le32(&bmp.bytes[18]);
    const auto height = static_cast<std::int32_t>(quennivar::load_le32(&bmp.bytes[22]));
    if (height >= 0) return std::nullopt;  // the captures run from the top
    bmp.height = static_cast<std::uint32_t>(-height);
    if (bmp.bytes.size() != 54 + std::size_t{bmp.width} * bmp.height * 4) return std::nullopt;
    return bmp;
}

// One headless context and device for a whole test suite.
class GlSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        context().emplace(true);
        device().emplace();
    }
    static void TearDownTestSuite() {
        device().reset();
        context().reset();
    }
    static std::optional<gpu::HeadlessContext>& context() {
        static std::optional<gpu::HeadlessContext> instance;
        return instance;
    }
    static std::optional<gpu::Device>& device() {
        static std::optional<gpu::Device> instance;
        return instance;
    }
};

}  // namespace kelvra2::test
