// The GE's draw and transfer hooks as start-up fills them.

#include <gtest/gtest.h>

#include <optional>

#include "host/hooks/ge_hooks.hpp"
#include "platform/gpu/headless_context.hpp"

namespace kelvra2::host {
namespace {

constexpr std::uint32_t kFrame = 0x04000000;
// The first address after guest RAM.
constexpr std::uint32_t kRamEnd = quennivar::kRamBase + quennivar::kRamSize32;

class GeHooks : public ::testing::Test {
protected:
    static void SetUpTestSuite() { context_.emplace(true); }
    // The context is static and optional, so it can be created once for the suite before any
    // fixture builds its renderer_, and be released after the last one.
    static void TearDownTestSuite() { context_.reset(); }

    static inline std::optional<gpu::HeadlessContext> context_;
    quennivar::Runtime runtime_{quennivar::kRamSize32};
    gpu::NativeRenderer renderer_;
};

TEST_F(GeHooks, DrawsGoToTheRendererAndTransfersSeeWhatWasDrawn) {
    gpu::DrawCall draw;
    draw.primitive = gpu::DrawCall::kSprites;
    draw.through = true;
    draw.vertex_color = true;
    draw.vertices.resize(2);
    draw.vertices[0].color = draw.vertices[1].color = 0xFF0000FF;
    draw.vertices[1].x = 4;
    draw.vertices[1].y = 1;
    draw.framebuffer.address = kFrame;
    draw.framebuffer.format = 3;
    draw_sink(renderer_, runtime_)(draw);
    EXPECT_EQ(renderer_.draw_count(), 1u);

    // Copy the drawn row into RAM: the target is written back first.
    gpu::BlockTransfer transfer{kFrame, 512, 0, 0, 0x08800000, 4, 0, 0, 4, 1, 4};
    transfer_sink(renderer_, runtime_)(transfer);
    EXPECT_FALSE(runtime_.stop_requested());
    // The row is four pixels of 4 bytes, so offset 12 is its last pixel. Finding the drawn colour
    // there shows that the whole row was copied, and not what RAM held before the draw.
    EXPECT_EQ(runtime_.memory.read32_checked(0x08800000 + 12), 0xFF0000FFu);
}

TEST_F(GeHooks, TransferLeavingMemoryKeepsEarlierRowsAndStops) {
    // The source stride is 4 pixels of 4 bytes, so this marks the first pixel of each row, 16
    // bytes apart, with 0x11111111 to 0x44444444.
    for (std::uint32_t i = 0; i < 4; ++i) runtime_.memory.write32_checked(0x08800000 + 16 * i, 0x11111111u * (i + 1));
    // Destination rows 0 and 1 fit before the end of RAM, row 2 does not.
    gpu::BlockTransfer transfer{0x08800000, 4, 0, 0, kRamEnd - 32, 4, 0, 0, 4, 4, 4};
    transfer_sink(renderer_, runtime_)(transfer);
    EXPECT_TRUE(runtime_.stop_requested());
    EXPECT_EQ(runtime_.stop_message(), "GE transfer outside guest memory");
    // Row 0 goes to kRamEnd - 32 and row 1 to kRamEnd - 16; row 2 would start at kRamEnd itself.
    // The rows before it stay written although the transfer stops the run.
    EXPECT_EQ(runtime_.memory.read32_checked(kRamEnd - 32), 0x11111111u);
    EXPECT_EQ(runtime_.memory.read32_checked(kRamEnd - 16), 0x22222222u);
}

}  // namespace
}  // namespace kelvra2::host
