// How many threads the software rasteriser gets for the frames it draws,
// and that a count the user chose stays.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/gpu/software_rasteriser.hpp"
#include "tests/support/scoped_env.hpp"

namespace kelvra2::gpu {
namespace {

TEST(SoftwareRasteriser, ThreadsFollowTheFrameSizeWithinTheHardware) {
    struct Case {
        std::uint64_t pixels;
        std::uint32_t hardware;
        std::uint32_t threads;
    };
    const Case cases[] = {
        {512 * 272, 16, 5},    // 34 tiles at the PSP's own size
        {1024 * 544, 16, 16},  // render scale 2: all the hardware has
        {1024 * 544, 12, 12},  //
        {768 * 408, 32, 11},   // render scale 1.5
        {64 * 64, 16, 2},      // never fewer than two
        {512 * 272, 1, 1},     // nor more than the hardware
        {512 * 272, 0, 1},     // hardware unknown
        {~std::uint64_t{0}, 8, 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(software_rasteriser_threads(c.pixels, c.hardware), c.threads) << c.pixels << " " << c.hardware;
    }
}

TEST(SoftwareRasteriser, AChoiceAlreadyMadeStays) {
    {
        test::ScopedEnv chosen("LP_NUM_THREADS", "3");
        EXPECT_FALSE(size_software_rasteriser(1024 * 544).has_value());
        EXPECT_STREQ(std::getenv("LP_NUM_THREADS"), "3");
    }
    test::ScopedEnv unset("LP_NUM_THREADS", std::nullopt);
    const auto threads = size_software_rasteriser(512 * 272);
    ASSERT_TRUE(threads.has_value());
    EXPECT_EQ(std::getenv("LP_NUM_THREADS"), std::to_string(*threads));
}

}  // namespace
}  // namespace kelvra2::gpu
