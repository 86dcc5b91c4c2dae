// The texture-decoding check (KELVRA2_CHECK_TEXTURE_DECODE, set for this
// test's process): every decode is compared with the reference decoder and
// a line is printed every 25 comparisons.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graphics/renderer/texture_decoding.hpp"

namespace kelvra2::gpu {
namespace {

TEST(TextureCheck, EveryTwentyFifthComparisonIsReported) {
    quennivar::GuestMemory memory(quennivar::kRamSize32);
    TextureState texture;
    texture.address = 0x08800000;
    texture.width = 8;
    texture.height = 8;
    texture.format = 5;
    texture.clut_address = 0x08900000;
    texture.clut_mask = 0xFF;
    std::vector<std::uint32_t> texels;
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(decode_ge_texture(memory, texture, texels));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[texture-check] 25 textures compared, 0 differed\n"
              "[texture-check] 50 textures compared, 0 differed\n");
}

}  // namespace
}  // namespace kelvra2::gpu
