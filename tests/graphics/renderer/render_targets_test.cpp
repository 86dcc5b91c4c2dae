// Render targets on the headless context: what a draw leaves in guest
// memory, when targets are written back, and how CPU writes to a frame
// buffer survive the renderer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "graphics/renderer/draw_submission.hpp"
#include "graphics/renderer/native_renderer.hpp"
#include "graphics/renderer/pixel_formats.hpp"
#include "platform/gpu/headless_context.hpp"
#include "runtime/guest_memory.hpp"

namespace kelvra2::gpu {
namespace {

// The two frames are 1 MiB apart and a 512 x 272 frame of 32-bit pixels takes 0x88000 bytes, so
// they do not overlap. Colours have red in the lowest byte and alpha in the highest.
constexpr std::uint32_t kFrame = 0x04000000;
constexpr std::uint32_t kOtherFrame = 0x04100000;
constexpr std::uint32_t kRed = 0xFF0000FF;
constexpr std::uint32_t kGreen = 0xFF00FF00;
constexpr std::uint32_t kBlue = 0xFFFF0000;

DrawCall::Vertex corner(float x, float y, std::uint32_t color, float u = 0, float v = 0) {
    DrawCall::Vertex vertex;
    vertex.x = x;
    vertex.y = y;
    vertex.u = u;
    vertex.v = v;
    vertex.color = color;
    return vertex;
}

// A through-mode rectangle from (x0, y0) to (x1, y1), right and bottom
// excluded.
DrawCall rectangle(float x0, float y0, float x1, float y1, std::uint32_t color, std::uint32_t frame = kFrame,
                   std::uint32_t format = kPixelFormat8888, std::uint32_t stride = 512) {
    // Leaves the viewport at its default, whose scissor ends at 480 x 272. A rectangle drawn to x
    // = 512 therefore stops at column 479 unless the test raises scissor_x2.
    DrawCall draw;
    draw.primitive = DrawCall::kSprites;
    draw.through = true;
    draw.vertex_color = true;
    draw.vertices = {corner(x0, y0, color), corner(x1, y1, color)};
    draw.framebuffer.address = frame;
    draw.framebuffer.format = format;
    draw.framebuffer.stride = stride;
    return draw;
}

// The guest bytes of the 512 x 272 frame buffer at kFrame.
std::vector<std::uint8_t> frame_bytes(const quennivar::GuestMemory& memory) {
    // Includes the 32 columns right of the screen, so a comparison also notices writes beyond the
    // scissor.
    std::vector<std::uint8_t> bytes(512 * 272 * 4);
    memory.copy_out(kFrame, bytes);
    return bytes;
}

class RenderTargets : public ::testing::Test {
protected:
    static void SetUpTestSuite() { context_.emplace(true); }
    static void TearDownTestSuite() { context_.reset(); }

    // Reads guest memory and not the target, so it shows a draw only after a write-back. The
    // stride is in pixels and the format must be 32 bits wide.
    std::uint32_t pixel(std::uint32_t x, std::uint32_t y, std::uint32_t frame = kFrame, std::uint32_t stride = 512) {
        return memory_.read32_checked(frame + 4 * (x + y * stride));
    }

    static inline std::optional<HeadlessContext> context_;
    // Memory and renderer are new for each test and the memory starts as zeros, which the checks
    // for untouched pixels rely on. The context is shared and outlives them.
    quennivar::GuestMemory memory_{quennivar::kRamSize32};
    NativeRenderer renderer_;
};

TEST_F(RenderTargets, ThroughModeSpriteCoversExactlyItsPixelsInGuestMemory) {
    renderer_.draw(memory_, rectangle(10, 20, 30, 40, kRed));
    renderer_.flush_framebuffers(memory_);
    std::uint32_t covered = 0;
    for (std::uint32_t y = 0; y < 272; ++y) {
        for (std::uint32_t x = 0; x < 512; ++x) {
            const bool inside = x >= 10 && x < 30 && y >= 20 && y < 40;
            ASSERT_EQ(pixel(x, y), inside ? kRed : 0u) << x << "," << y;
            covered += inside;
        }
    }
    // 20 x 20 pixels. Counting them as well as comparing shows that the inside of the rectangle
    // was really visited.
    EXPECT_EQ(covered, 400u);
    EXPECT_EQ(renderer_.draw_count(), 1u);
    // One target was drawn into, so the flush needs one read-back.
    EXPECT_EQ(renderer_.readback_count(), 1u);
}

TEST_F(RenderTargets, SixteenBitTargetsArePackedOnWriteBack) {
    renderer_.draw(memory_, rectangle(0, 0, 2, 1, 0xFF204080, kFrame, kPixelFormat565));
    renderer_.flush_framebuffers(memory_);
    EXPECT_EQ(memory_.read16_checked(kFrame), pack_ge_pixel(0xFF204080, kPixelFormat565));
    // Two 16-bit pixels fill the first four bytes. This is the third pixel, which the rectangle
    // excludes and the write-back must leave at zero.
    EXPECT_EQ(memory_.read16_checked(kFrame + 4), 0u);
}

TEST_F(RenderTargets, IntegerThroughModeGivesTheSameBytesAtScaleTwo) {
    auto render = [&](float scale) {
        quennivar::GuestMemory memory(quennivar::kRamSize32);
        NativeRenderer renderer;
        renderer.set_render_scale(scale);
        renderer.draw(memory, rectangle(0, 0, 480, 272, kBlue));
        renderer.draw(memory, rectangle(3, 5, 101, 77, kRed));
        renderer.draw(memory, rectangle(100, 70, 301, 203, kGreen));
        // A single pixel in the far corner of the screen. Integer edges stay integers when
        // doubled, so at scale 2 it covers a full 2 x 2 block and reduces to the same colour.
        renderer.draw(memory, rectangle(479, 271, 480, 272, kRed));
        renderer.flush_framebuffers(memory);
        return frame_bytes(memory);
    };
    EXPECT_EQ(render(2.0f), render(1.0f));
}

TEST_F(RenderTargets, CpuWritesBetweenTwoDrawsSurviveWriteBack) {
    renderer_.draw(memory_, rectangle(0, 0, 10, 10, kRed));
    // The first draw exists only in the target at this point, while this pixel exists only in
    // guest memory. The second draw must bring the two together, or the write-back would put the
    // target's old pixel over the CPU's.
    memory_.write32_checked(kFrame + 4 * (100 + 100 * 512), kGreen);
    renderer_.draw(memory_, rectangle(20, 0, 30, 10, kBlue));
    renderer_.flush_framebuffers(memory_);
    EXPECT_EQ(pixel(100, 100), kGreen);
    EXPECT_EQ(pixel(5, 5), kRed);
    EXPECT_EQ(pixel(25, 5), kBlue);
}

TEST_F(RenderTargets, CpuWritesAfterADrawThatExpandedToNothingSurvive) {
    DrawCall nothing = rectangle(0, 0, 10, 10, kRed);
    nothing.vertices.pop_back();  // one corner: no sprite
    renderer_.draw(memory_, nothing);
    EXPECT_EQ(renderer_.draw_count(), 0u);
    // The empty draw must not make the renderer treat guest memory as already seen: this later
    // write has to count as new when the next draw comes.
    memory_.write32_checked(kFrame + 4 * (50 + 60 * 512), kGreen);
    renderer_.draw(memory_, rectangle(20, 0, 30, 10, kBlue));
    renderer_.flush_framebuffers(memory_);
    EXPECT_EQ(pixel(50, 60), kGreen);
    EXPECT_EQ(pixel(25, 5), kBlue);
}

TEST_F(RenderTargets, CpuWriteAfterTheCopyWinsAndForcesAFreshUpload) {
    renderer_.draw(memory_, rectangle(0, 0, 64, 64, kRed));
    // Starts the copy for display. The target and guest memory then belong together, and the
    // scaled view may stand in for the guest bytes.
    renderer_.flush_framebuffer(memory_, kFrame, 512, kPixelFormat8888);
    EXPECT_NE(renderer_.scaled_view_for(memory_, kFrame, 512, kPixelFormat8888), nullptr);
    memory_.write32_checked(kFrame + 4 * (10 + 10 * 512), kGreen);
    // One changed word is enough to withdraw the view, because the target no longer shows what
    // guest memory holds.
    EXPECT_EQ(renderer_.scaled_view_for(memory_, kFrame, 512, kPixelFormat8888), nullptr);
    // A copy of the red square may still be under way. Finishing it must keep the word written
    // since, while its untouched neighbour at (11, 10) still turns red.
    renderer_.flush_framebuffers(memory_);
    EXPECT_EQ(pixel(10, 10), kGreen);
    EXPECT_EQ(pixel(11, 10), kRed);
    EXPECT_EQ(renderer_.scaled_view_for(memory_, kFrame, 512, kPixelFormat8888), nullptr);
    // The next draw starts from guest memory, so the CPU's pixel stays.
    renderer_.draw(memory_, rectangle(100, 100, 110, 110, kBlue));
    renderer_.flush_framebuffers(memory_);
    EXPECT_EQ(pixel(10, 10), kGreen);
    EXPECT_EQ(pixel(105, 105), kBlue);
}

TEST_F(RenderTargets, DisplayedTargetStaysPendingUntilItsCopyCompletes) {
    renderer_.draw(memory_, rectangle(0, 0, 8, 8, kRed));
    renderer_.flush_framebuffer(memory_, kFrame, 512, kPixelFormat8888);
    // Nothing waited for the copy: guest memory may still be old, but a
    // texture use or a later presentation completes it.
    for (int frame = 0; frame < 1000 && pixel(0, 0) != kRed; ++frame) {
        renderer_.flush_framebuffer(memory_, kFrame, 512, kPixelFormat8888);
    }
    // The loop is bounded and may end with the old pixel still there, which is no failure. This
    // call completes the copy, so the check after it does not depend on timing.
    renderer_.flush_framebuffers(memory_);
    EXPECT_EQ(pixel(0, 0), kRed);
    EXPECT_EQ(renderer_.profile_totals().draw_ns > 0, true);
}

TEST_F(RenderTargets, FailedTargetCreationLeavesNoTargetBehind) {
    // Makes the named step fail once, in the middle of building a target.
    renderer_.device().fail_next_step("Create depth buffer");
    try {
        renderer_.draw(memory_, rectangle(0, 0, 8, 8, kRed));
        FAIL() << "the draw succeeded";
    } catch (const quennivar::Error& error) {
        EXPECT_STREQ(error.what(), "Create depth buffer: 0x00000505");
    }
    // A half-built target left in the set would be found by the next draw at the same address.
    // With none left, the same draw builds a whole one and succeeds.
    EXPECT_EQ(renderer_.target_count(), 0u);
    renderer_.draw(memory_, rectangle(0, 0, 8, 8, kRed));
    renderer_.flush_framebuffers(memory_);
    EXPECT_EQ(pixel(0, 0), kRed);
}

TEST_F(RenderTargets, ScaleChangeWritesBackDirtyTargetsAndKeepsHandedOutViews) {
    renderer_.draw(memory_, rectangle(0, 0, 8, 8, kRed));
    renderer_.flush_framebuffers(memory_);
    // The caller shares ownership of the texture, so it can outlive the target it came from.
    std::shared_ptr<const Texture> view = renderer_.scaled_view_for(memory_, kFrame, 512, kPixelFormat8888);
    ASSERT_NE(view, nullptr);
    renderer_.draw(memory_, rectangle(8, 0, 16, 8, kGreen));
    // No flush comes before this. The green pixels exist only in the target, so the scale change
    // has to write them back before it drops the targets, which no longer have the right size.
    renderer_.set_render_scale(2.0f);
    EXPECT_EQ(pixel(10, 0), kGreen);
    EXPECT_EQ(renderer_.target_count(), 0u);
    // The view handed out earlier keeps its size at scale 1 and its texture name even though its
    // target is gone.
    EXPECT_EQ(view->width(), 512u);
    EXPECT_NE(view->name(), 0u);
    // The same scale again does nothing, even with a dirty target.
    renderer_.draw(memory_, rectangle(16, 0, 24, 8, kBlue));
    renderer_.set_render_scale(2.0f);
    // The target still exists, so setting the same scale did not drop it; a real change would have
    // left none.
    EXPECT_EQ(renderer_.target_count(), 1u);
    EXPECT_THROW(renderer_.set_render_scale(0.25f), quennivar::Error);
    EXPECT_THROW(renderer_.set_render_scale(std::numeric_limits<float>::infinity()), quennivar::Error);
}

TEST_F(RenderTargets, TransfersWriteBackOnlyTheTargetsTheyTouch) {
    renderer_.draw(memory_, rectangle(0, 0, 4, 4, kRed, kFrame, kPixelFormat5551));
    renderer_.draw(memory_, rectangle(0, 0, 4, 4, kRed, kOtherFrame, kPixelFormat5551));
    BlockTransfer transfer;
    transfer.src_address = kFrame;
    transfer.src_stride = 512;
    transfer.dst_address = kFrame + 0x20000;
    transfer.dst_stride = 512;
    // Both ends of this transfer lie inside the first frame: it spans 0x44000 bytes at 16 bits a
    // pixel and the destination starts 0x20000 into it. The second frame is touched by neither and
    // must stay unwritten.
    transfer.width = 4;
    transfer.height = 4;
    transfer.bytes_per_pixel = 2;
    renderer_.flush_for_transfer(memory_, transfer);
    EXPECT_EQ(memory_.read16_checked(kFrame), 0x801Fu);
    EXPECT_EQ(memory_.read16_checked(kOtherFrame), 0u);
    // With a width of zero the transfer describes no range to compare targets with, and the other
    // target is then written back as well.
    transfer.width = 0;
    renderer_.flush_for_transfer(memory_, transfer);
    EXPECT_EQ(memory_.read16_checked(kOtherFrame), 0x801Fu);
}

// A list that walks the frame-buffer address makes a target at each step.
// Only a bounded set stays: by count at scale 1, by bytes at scale 4. The
// target drawn into at every step stays, and every target that went left
// what was drawn into it in guest memory, although none was written back
// before it had to go.
TEST_F(RenderTargets, WalkingTheFrameBufferAddressKeepsABoundedSet) {
    constexpr std::uint32_t kWalkBase = 0x08000000;
    constexpr std::uint32_t kStride = 16;
    constexpr std::uint32_t kFrameBytes = 272 * kStride * 2;  // 5:5:5:1, one after another
    // The multiplier spreads neighbouring steps over different colours, so a frame written to the
    // wrong address is noticed. The mask keeps only the five bits per channel that the format
    // stores, and full alpha makes even a black pixel differ from zeroed memory.
    auto color_of = [](std::uint32_t step) { return 0xFF000000u | (step * 0x9E3779B9u & 0xF8F8F8u); };
    struct Walk {
        float scale;
        std::uint32_t steps;
    };
    for (const Walk walk : {Walk{1.0f, 2000}, Walk{4.0f, 32}}) {
        SCOPED_TRACE(walk.scale);
        quennivar::GuestMemory memory(quennivar::kRamSize32);
        NativeRenderer renderer;
        renderer.set_render_scale(walk.scale);
        std::size_t most_targets = 0;
        std::uint64_t most_bytes = 0;
        for (std::uint32_t step = 0; step < walk.steps; ++step) {
            // The row moves with the step, so the place of the pixels also tells which step drew
            // them.
            const auto row = static_cast<float>(step % 272);
            renderer.draw(memory, rectangle(0, row, 16, row + 1, color_of(step), kWalkBase + step * kFrameBytes,
                                            kPixelFormat5551, kStride));
            // Drawing into kFrame every 16 steps keeps it recently used. It moves one pixel to the
            // right each time, and x reaches 124 in the long walk, well inside the scissor.
            if (step % 16 == 0) {
                const auto x = static_cast<float>(step / 16);
                renderer.draw(memory, rectangle(x, 0, x + 1, 1, kGreen));
            }
            // The bounds hold at every moment and not only at the end, so the peaks are taken
            // after each step.
            most_targets = std::max(most_targets, renderer.target_count());
            most_bytes = std::max(most_bytes, renderer.target_bytes());
        }
        EXPECT_TRUE(renderer.has_target({kFrame, 512, kPixelFormat8888}));
        // At scale 1 the targets are small and the count is the limit that is reached. At scale 4
        // each takes sixteen times the pixels, so the byte limit stops the set earlier, though not
        // below the number that is always kept.
        if (walk.scale == 1.0f) {
            EXPECT_EQ(most_targets, kMaxRenderTargets);
        } else {
            EXPECT_LT(most_targets, kMaxRenderTargets);
            EXPECT_GE(most_targets, kRenderTargetsAlwaysKept);
        }
        EXPECT_LE(most_bytes, kRenderTargetBytes);

        // Writes back the targets that are still present. The frames of those already evicted must
        // have reached guest memory by then.
        renderer.flush_framebuffers(memory);
        for (std::uint32_t step = 0; step < walk.steps; ++step) {
            std::vector<std::uint8_t> expected(kFrameBytes, 0);
            const std::uint16_t packed = pack_ge_pixel(color_of(step), kPixelFormat5551);
            for (std::uint32_t column = 0; column < kStride; ++column) {
                // The row is multiplied by the stride in pixels, then doubled to bytes: step 273
                // draws row 1, so its first byte is at 32. The rest of the frame must be zero.
                const std::uint32_t at = 2 * (column + step % 272 * kStride);
                expected[at] = static_cast<std::uint8_t>(packed);
                expected[at + 1] = static_cast<std::uint8_t>(packed >> 8);
            }
            std::vector<std::uint8_t> bytes(kFrameBytes);
            memory.copy_out(kWalkBase + step * kFrameBytes, bytes);
            ASSERT_EQ(bytes, expected) << "step " << step;
        }
        // The last green pixel of the walk: x is 124 after 2000 steps and 1 after 32.
        EXPECT_EQ(memory.read32_checked(kFrame + 4 * ((walk.steps - 1) / 16)), kGreen);
    }
}

// Past the bound the least recently used target goes, unless a later one
// holds nothing unwritten: that one goes instead, without a read-back.
TEST_F(RenderTargets, EvictionPrefersATargetWhosePixelsAreInGuestMemory) {
    constexpr std::uint32_t kWalkBase = 0x08000000;
    constexpr std::uint32_t kFrameBytes = 272 * 16 * 2;
    auto frame = [](std::uint32_t i) { return kWalkBase + i * kFrameBytes; };
    // Fills the set to its bound. Each target holds unwritten pixels, and frame(0) is the least
    // recently used.
    for (std::uint32_t i = 0; i < kMaxRenderTargets; ++i) {
        renderer_.draw(memory_, rectangle(0, 0, 16, 1, kRed, frame(i), kPixelFormat5551, 16));
    }
    // Writes back every target but the first, the least recently used.
    BlockTransfer transfer;
    // The destination starts at the second frame and covers 4 MiB, far enough to reach the last
    // one, as the read-back count below confirms. It begins just past frame(0), which stays dirty.
    transfer.dst_address = frame(1);
    transfer.dst_stride = 1024;
    transfer.width = 1024;
    transfer.height = 1024;
    transfer.bytes_per_pixel = 4;
    renderer_.flush_for_transfer(memory_, transfer);
    const std::uint64_t readbacks = renderer_.readback_count();
    EXPECT_EQ(readbacks, kMaxRenderTargets - 1);
    EXPECT_EQ(memory_.read16_checked(frame(0)), 0u);

    // One target more than the bound. By age frame(0) would go, but that would need a read-back.
    // frame(1) is the oldest whose pixels are already in guest memory, so it goes and the count of
    // read-backs stays the same.
    renderer_.draw(memory_, rectangle(0, 0, 16, 1, kRed, frame(kMaxRenderTargets), kPixelFormat5551, 16));
    EXPECT_TRUE(renderer_.has_target({frame(0), 16, kPixelFormat5551}));
    EXPECT_FALSE(renderer_.has_target({frame(1), 16, kPixelFormat5551}));
    EXPECT_EQ(renderer_.readback_count(), readbacks);
    EXPECT_EQ(renderer_.target_count(), kMaxRenderTargets);
}

// Within one guest-write epoch, a write-back of one target into bytes that
// another covers is seen by the other's next draw, which must land over it.
TEST_F(RenderTargets, AWriteBackIntoAnotherTargetsBytesIsSeenInTheSameEpoch) {
    // The epoch never moves, so the renderer is told that guest code wrote nothing. It has to
    // notice its own write-backs into shared bytes by itself.
    renderer_.set_guest_write_epoch([] { return std::uint64_t{0}; });
    renderer_.draw(memory_, rectangle(0, 0, 16, 16, kRed));
    renderer_.flush_framebuffers(memory_);
    // Stride 256 over the same bytes: its row 0 is row 0 of the other.
    renderer_.draw(memory_, rectangle(0, 0, 16, 1, kGreen, kFrame, kPixelFormat8888, 256));
    renderer_.flush_framebuffers(memory_);
    // The first target still holds red in row 0, while guest memory has green from the second. It
    // must take up the green before the blue lands, or the write-back would bring the red back at
    // x = 8.
    renderer_.draw(memory_, rectangle(0, 0, 4, 1, kBlue));
    renderer_.flush_framebuffers(memory_);
    EXPECT_EQ(pixel(0, 0), kBlue);
    EXPECT_EQ(pixel(8, 0), kGreen);
    // Row 8 of the first frame lies outside the one row drawn with stride 256, so it keeps its
    // red.
    EXPECT_EQ(pixel(8, 8), kRed);
}

TEST_F(RenderTargets, StridesWiderOrNarrowerThanTheGrid) {
    constexpr std::uint32_t kWide = 640;
    // Puts a mark in each row at column 600, beyond the 512 columns of a target but inside the
    // guest's stride.
    for (std::uint32_t y = 0; y < 272; ++y) memory_.write32_checked(kFrame + 4 * (600 + y * kWide), kGreen);
    renderer_.draw(memory_, rectangle(0, 0, 480, 272, kRed, kFrame, kPixelFormat8888, kWide));
    renderer_.flush_framebuffers(memory_);
    EXPECT_EQ(pixel(479, 271, kFrame, kWide), kRed);
    EXPECT_EQ(pixel(600, 100, kFrame, kWide), kGreen);
    // Between the scissor's end at 480 and the target's edge at 512 nothing was drawn, so the
    // guest's zero stays.
    EXPECT_EQ(pixel(511, 100, kFrame, kWide), 0u);

    constexpr std::uint32_t kNarrow = 256;
    const std::uint32_t end = kOtherFrame + 4 * kNarrow * 272;
    // The first word after the narrow frame. The rectangle is 300 pixels wide, so copying more
    // than 256 columns of the last row would run over it.
    memory_.write32_checked(end, kGreen);
    renderer_.draw(memory_, rectangle(0, 0, 300, 272, kRed, kOtherFrame, kPixelFormat8888, kNarrow));
    renderer_.flush_framebuffers(memory_);
    EXPECT_EQ(pixel(255, 271, kOtherFrame, kNarrow), kRed);
    EXPECT_EQ(memory_.read32_checked(end), kGreen);
}

TEST_F(RenderTargets, UnsupportedFrameBuffersAndFeaturesThrow) {
    struct Case {
        std::uint32_t stride;
        std::uint32_t format;
        std::uint32_t address;
    };
    // A stride of zero, a stride one above 2048, a format beyond the four known ones and an
    // address without a mapped frame. All are refused with the same message, which names the
    // address.
    const Case cases[] = {{0, 3, kFrame}, {2049, 3, kFrame}, {512, 4, kFrame}, {512, 3, 0x0BFFFF00}};
    for (const Case& c : cases) {
        DrawCall draw = rectangle(0, 0, 4, 4, kRed, c.address, c.format, c.stride);
        try {
            renderer_.draw(memory_, draw);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "stride " << c.stride << " format " << c.format;
        } catch (const quennivar::Error& error) {
            EXPECT_EQ(std::string(error.what()), "Unmapped GE render target " + quennivar::format_hex32(c.address));
        }
    }
    DrawCall stencil = rectangle(0, 0, 4, 4, kRed);
    stencil.stencil.enabled = true;
    EXPECT_THROW(renderer_.draw(memory_, stencil), quennivar::Error);
    // Clear mode bypasses the stencil test, so the draw that was refused a moment ago is now
    // accepted with the stencil still enabled.
    stencil.raster.clear_mode = true;
    stencil.raster.clear_flags = 1;
    renderer_.draw(memory_, stencil);
    DrawCall blended = rectangle(0, 0, 4, 4, kRed);
    blended.blend_depth.blend_enabled = true;
    // Equation 5 is refused in combination with these alpha factors.
    blended.blend_depth.equation = 5;
    blended.blend_depth.src_factor = 2;
    blended.blend_depth.dst_factor = 3;
    EXPECT_THROW(renderer_.draw(memory_, blended), quennivar::Error);
    // Only the clear-mode draw got through. A draw that throws must not be counted.
    EXPECT_EQ(renderer_.draw_count(), 1u);
}

TEST_F(RenderTargets, TextureInsideADirtyTargetIsWrittenBackBeforeSampling) {
    renderer_.draw(memory_, rectangle(0, 0, 16, 16, kGreen));
    DrawCall textured = rectangle(0, 0, 16, 16, 0xFFFFFFFF, kOtherFrame);
    textured.vertices = {corner(0, 0, 0xFFFFFFFF, 0, 0), corner(16, 16, 0xFFFFFFFF, 16, 16)};
    textured.texture.enabled = true;
    textured.texture.address = kFrame;
    textured.texture.buffer_width = 512;
    textured.texture.width = 16;
    textured.texture.height = 16;
    textured.texture.format = 3;
    // The texture is read from guest memory, but the green exists only in the first target. The
    // draw has to write that target back before it decodes the texture, as the next check shows
    // without any flush in between.
    renderer_.draw(memory_, textured);
    EXPECT_EQ(pixel(0, 0), kGreen);
    renderer_.flush_framebuffers(memory_);
    EXPECT_EQ(pixel(8, 8, kOtherFrame), kGreen);
    EXPECT_EQ(renderer_.texture_misses(), 1u);
    // One miss for the one texture, cached as 16 x 16 texels of four bytes.
    EXPECT_EQ(renderer_.texture_cache_bytes(), 16u * 16 * 4);
}

// A clear-mode sprite goes to the device's clear of its rectangle; the guest
// bytes and the depth a later EQUAL test sees must be those the rasteriser
// gives for the same clear drawn as two sprites, at scales 1 and 2.
TEST_F(RenderTargets, ClearRectangleStoresWhatTheRasteriserWould) {
    // Flag bit 0 clears colour, bit 1 alpha and bit 2 depth. The depths are on the 16-bit scale,
    // from 0 to 65535.
    struct Case {
        std::uint32_t flags;
        std::uint32_t color;
        float z;
        float x0, y0, x1, y1;
    };
    // The cases leave out single channels, reach past all four edges, use fractional edges and
    // clear one pixel. They also use a depth in the middle of the range, which need not round
    // alike on both paths.
    const Case cases[] = {
        {7, 0x80302010, 0, 0, 0, 480, 272},       {1, 0x80302010, 0, 0, 0, 480, 272},
        {2, 0x7F000000, 65535, 0, 0, 480, 272},   {4, 0x12345678, 65535, 0, 0, 480, 272},
        {5, 0xFFC0A080, 0, -20, -8, 600, 300},    {7, 0x00FFFFFF, 30000, 0, 0, 480, 272},
        {3, 0x01020304, 30000, 0, 0, 480, 272},   {7, 0xFF00FF00, 0, 10.25f, 3.5f, 200.75f, 100.1f},
        {6, 0x55AA55AA, 65535, 100, 60, 101, 61},
    };
    auto render = [&](const Case& c, bool one_sprite, float scale) {
        quennivar::GuestMemory memory(quennivar::kRamSize32);
        NativeRenderer renderer;
        renderer.set_render_scale(scale);
        // Gives colour and alpha known values that differ from the clears, so a channel the flags
        // leave out can be told from one that was cleared.
        renderer.draw(memory, rectangle(0, 0, 512, 272, 0xC0408020));
        DrawCall clear = rectangle(c.x0, c.y0, c.x1, c.y1, c.color);
        clear.raster.clear_mode = true;
        clear.raster.clear_flags = c.flags;
        if (!one_sprite) {
            // The split lies on a whole row, so the two sprites share an edge without a gap or
            // overlap. For 3.5 to 100.1 it falls at 51. Two sprites are not a single rectangle and
            // so go through the rasteriser.
            const float middle = std::floor((c.y0 + c.y1) / 2);
            clear.vertices = {corner(c.x0, c.y0, c.color), corner(c.x1, middle, c.color), corner(c.x0, middle, c.color),
                              corner(c.x1, c.y1, c.color)};
        }
        for (DrawCall::Vertex& v : clear.vertices) v.z = c.z;
        renderer.draw(memory, clear);
        // The left half shows where the depth equals the clear's.
        DrawCall probe = rectangle(0, 0, 240, 272, kGreen);
        // The probe has the clear's depth and an equal test, which turns a depth difference into a
        // difference in colour that the guest bytes can show.
        for (DrawCall::Vertex& v : probe.vertices) v.z = c.z;
        probe.blend_depth.depth_test = true;
        probe.blend_depth.depth_func = 2;
        renderer.draw(memory, probe);
        renderer.flush_framebuffers(memory);
        return frame_bytes(memory);
    };
    for (const Case& c : cases) {
        for (const float scale : {1.0f, 2.0f}) {
            const std::vector<std::uint8_t> cleared = render(c, true, scale);
            EXPECT_EQ(cleared, render(c, false, scale)) << "flags " << c.flags << " z " << c.z << " x " << c.x0;
        }
    }
    // What the first case leaves outside the probe: the clear's colour and
    // alpha, and the 32 columns right of the scissor untouched.
    const std::vector<std::uint8_t> first = render(cases[0], true, 1.0f);
    // Equal results could still both be wrong, so the first case is also checked against known
    // values.
    auto pixel_of = [&](std::uint32_t x, std::uint32_t y) {
        std::uint32_t value;
        std::memcpy(&value, &first[4 * (x + y * 512)], 4);
        return value;
    };
    EXPECT_EQ(pixel_of(300, 100), 0x80302010u);
    EXPECT_EQ(pixel_of(479, 271), 0x80302010u);
    // Neither the background nor the clear reaches column 480, because the default scissor ends
    // before it.
    EXPECT_EQ(pixel_of(480, 0), 0u);
    EXPECT_EQ(pixel_of(100, 100), kGreen);
}

// As start-up wires it: guest memory is compared only once guest code may
// have written it. A CPU write in a later epoch survives whether the
// write-back before it covered every row or only some.
TEST_F(RenderTargets, CpuWritesInALaterEpochSurviveRowWriteBacks) {
    std::uint64_t epoch = 0;
    // The renderer asks for the current value through this function, so a test moves time on just
    // by raising epoch.
    renderer_.set_guest_write_epoch([&epoch] { return epoch; });
    DrawCall clear = rectangle(0, 0, 480, 272, kBlue);
    clear.raster.clear_mode = true;
    clear.raster.clear_flags = 7;
    // One frame is a draw and its presentation. The epoch rises afterwards, so a CPU write that
    // follows a frame is in a later epoch than that frame's write-back.
    auto frame = [&](const DrawCall& draw) {
        renderer_.draw(memory_, draw);
        renderer_.flush_framebuffer(memory_, kFrame, 512, kPixelFormat8888);
        ++epoch;
    };
    frame(clear);
    memory_.write32_checked(kFrame + 4 * (200 + 100 * 512), kGreen);
    frame(rectangle(0, 0, 10, 10, kRed));  // the whole-row write-back is compared
    frame(rectangle(0, 20, 10, 30, kRed));
    memory_.write32_checked(kFrame + 4 * (300 + 150 * 512), kGreen);
    // Only rows 19-31 are written back first; then red is blended over the
    // CPU's pixel, which the target must hold by then.
    DrawCall blended = rectangle(300, 150, 301, 151, 0x800000FF);
    blended.blend_depth.blend_enabled = true;
    blended.blend_depth.src_factor = 2;
    blended.blend_depth.dst_factor = 3;
    frame(blended);
    // Covers row 100 at columns 0 to 9 only. The row is written back, so the CPU's pixel at column
    // 200 of the same row must already be in the target.
    frame(rectangle(0, 95, 10, 105, kRed));  // the row of the first CPU pixel
    renderer_.flush_framebuffers(memory_);
    EXPECT_EQ(pixel(200, 100), kGreen);
    const std::uint32_t mixed = pixel(300, 150);
    // A range and not a value, since the rounding of the blend is not what is tested. Blue must be
    // exactly zero, as any of it would come from the clear.
    EXPECT_TRUE((mixed & 0xFF) > 0x70 && ((mixed >> 8) & 0xFF) > 0x70 && ((mixed >> 16) & 0xFF) == 0)
        << std::hex << mixed;
    EXPECT_EQ(pixel(5, 100), kRed);
    EXPECT_EQ(pixel(5, 25), kRed);
    EXPECT_EQ(pixel(100, 200), kBlue);
}

// A clear over the displayed columns clears whole rows; the columns to
// the right of it hold the guest's pixels and the initial depth again once a
// draw reaches them, and are never written back meanwhile.
TEST_F(RenderTargets, WholeRowClearsKeepTheColumnsTheyDoNotCover) {
    auto render = [&](float scale, bool one_sprite, std::uint32_t flags, float z) {
        quennivar::GuestMemory memory(quennivar::kRamSize32);
        // A different value for each pixel, so a shifted or repeated column is noticed. The
        // largest, 139263 * 77, stays below 24 bits and leaves the alpha at 0x40.
        for (std::uint32_t i = 0; i < 512 * 272; ++i) memory.write32_checked(kFrame + 4 * i, 0x40000000u | i * 77);
        NativeRenderer renderer;
        renderer.set_render_scale(scale);
        DrawCall clear = rectangle(0, 0, 480, 272, 0x80302010);
        if (!one_sprite) {
            clear.vertices = {corner(0, 0, 0x80302010), corner(480, 100, 0x80302010), corner(0, 100, 0x80302010),
                              corner(480, 272, 0x80302010)};
        }
        clear.raster.clear_mode = true;
        clear.raster.clear_flags = flags;
        for (DrawCall::Vertex& v : clear.vertices) v.z = z;
        // The second round clears a target that has already been written back once, so the columns
        // on the right must survive both the first write-back and a repeated one.
        for (int frame = 0; frame < 2; ++frame) {
            renderer.draw(memory, clear);
            renderer.flush_framebuffers(memory);
        }
        std::vector<std::uint8_t> bytes = frame_bytes(memory);
        // Reaching past the clear: blended over the guest's pixels where the
        // depth is still the initial one.
        DrawCall probe = rectangle(400, 10, 512, 200, 0x8000FF00);
        // The default scissor would stop the probe at column 479. Raised to 511, it lets the draw
        // reach the columns that the clear left out.
        probe.viewport.scissor_x2 = 511;
        // The probe is at depth 0, the initial value. After a clear that wrote depth 65535 it
        // passes only right of column 480; after one that left depth alone it passes over its
        // whole area.
        probe.blend_depth.depth_test = true;
        probe.blend_depth.depth_func = 2;
        probe.blend_depth.blend_enabled = true;
        probe.blend_depth.src_factor = 2;
        probe.blend_depth.dst_factor = 3;
        renderer.draw(memory, probe);
        // Another clear after the right columns were drawn into: it must cover the probe up to
        // column 479 and keep its blended pixels beyond.
        renderer.draw(memory, clear);
        renderer.flush_framebuffers(memory);
        const std::vector<std::uint8_t> after = frame_bytes(memory);
        // Joins the bytes from before and after the probe, so one comparison covers both moments.
        bytes.insert(bytes.end(), after.begin(), after.end());
        return bytes;
    };
    // Scale 1.5 does not map each guest pixel to a whole number of target pixels, unlike the other
    // two.
    for (const float scale : {1.0f, 2.0f, 1.5f}) {
        for (const std::uint32_t flags : {7u, 3u, 4u}) {
            const std::vector<std::uint8_t> whole = render(scale, true, flags, 65535);
            EXPECT_EQ(whole, render(scale, false, flags, 65535)) << "scale " << scale << " flags " << flags;
        }
    }
}

// A depth clear is left out only where the whole buffer already holds its
// value: after depth writes, a partial clear or restored columns, the clear
// must happen. The result must match the same clears drawn as two sprites.
TEST_F(RenderTargets, DepthClearsLeftOutOnlyWhereTheBufferHoldsTheValue) {
    auto render = [&](bool one_sprite) {
        quennivar::GuestMemory memory(quennivar::kRamSize32);
        NativeRenderer renderer;
        auto clear = [&](float x0, float y0, float x1, float y1, float z) {
            DrawCall draw = rectangle(x0, y0, x1, y1, 0xFF000000);
            draw.raster.clear_mode = true;
            draw.raster.clear_flags = 4;
            if (!one_sprite) {
                // The same split on a whole row as in the rectangle test. The vertex colours
                // differ between the two forms, which has no effect because flag 4 writes depth
                // alone.
                const float middle = std::floor((y0 + y1) / 2);
                draw.vertices = {corner(x0, y0, 0), corner(x1, middle, 0), corner(x0, middle, 0), corner(x1, y1, 0)};
            }
            for (DrawCall::Vertex& v : draw.vertices) v.z = z;
            // The scissor's right edge is inclusive, so a clear to 480 ends at 479 and one to 512
            // reaches the last column.
            draw.viewport.scissor_x2 = static_cast<std::uint32_t>(x1) - 1;
            renderer.draw(memory, draw);
        };
        // Function 1 always passes and 2 passes on equal depth. With write off, the draw looks at
        // the depth buffer without changing it.
        auto depth_draw = [&](float x0, float x1, float z, std::uint32_t function, bool write, std::uint32_t color) {
            DrawCall draw = rectangle(x0, 0, x1, 272, color);
            for (DrawCall::Vertex& v : draw.vertices) v.z = z;
            draw.viewport.scissor_x2 = 511;
            draw.blend_depth.depth_test = true;
            draw.blend_depth.depth_func = function;
            draw.blend_depth.depth_write = write;
            renderer.draw(memory, draw);
        };
        // Blue where the depth is 1 after each step, read back at once.
        std::vector<std::uint8_t> frames;
        auto show_depth_one = [&](float right = 480) {
            // Depth 65535 is the 1 in the name. No depth is written, so looking does not disturb
            // what the next step starts from.
            depth_draw(0, right, 65535, 2, false, kBlue);
            renderer.flush_framebuffers(memory);
            const std::vector<std::uint8_t> frame = frame_bytes(memory);
            frames.insert(frames.end(), frame.begin(), frame.end());
            // Paints the area black again. Otherwise blue from this step would hide a missing
            // clear in the next one.
            depth_draw(0, right, 0, 1, false, 0xFF000000);
        };
        clear(0, 0, 480, 272, 0);  // what the buffer holds already
        clear(0, 0, 480, 272, 65535);
        show_depth_one();
        // Makes the depth differ in ten columns only. If the buffer were still taken to hold one
        // value, the clear after it would be left out and these columns would not turn blue.
        depth_draw(10, 20, 0, 1, true, kRed);  // depth 0 written there
        clear(0, 0, 480, 272, 65535);          // needed again
        show_depth_one();
        // After this the buffer holds two values, so neither the old value nor the new one
        // describes all of it, and the full clear to 0 that follows must be done.
        clear(100, 0, 200, 272, 0);  // partial
        clear(0, 0, 480, 272, 0);    // needed again
        show_depth_one();
        clear(0, 0, 480, 272, 65535);
        // Reaching past column 479 brings back the initial depth in the columns on the right, so
        // the buffer no longer holds 65535 everywhere although the last clear set it.
        depth_draw(470, 500, 0, 1, false, kRed);  // restores the columns past the screen
        clear(0, 0, 512, 272, 65535);             // needed there
        show_depth_one(512);
        return frames;
    };
    const std::vector<std::uint8_t> cleared = render(true);
    EXPECT_TRUE(cleared == render(false));
    std::uint32_t probe;
    // Reads the first of the four frames, taken just after a clear to depth 1, where blue must
    // show. Without this, two runs that drew nothing would also be equal.
    std::memcpy(&probe, &cleared[4 * (15 + 10 * 512)], 4);
    EXPECT_EQ(probe, kBlue);
}

// Only the rows a draw may change are read back. Whatever the primitive,
// edge or scale, the guest bytes must be those of a write-back of every row,
// which a full-screen draw that writes no channel forces.
TEST_F(RenderTargets, RowsReadBackHoldEveryDrawnPixel) {
    // Starts from a rectangle for its frame buffer and through-mode settings, then replaces the
    // primitive and the corners.
    auto shapes = [](std::uint8_t primitive, std::vector<DrawCall::Vertex> corners) {
        DrawCall draw = rectangle(0, 0, 1, 1, 0);
        draw.primitive = primitive;
        draw.vertices = std::move(corners);
        return draw;
    };
    // Includes the first and the last row, edges between pixels, and lines and points, whose
    // pixels can lie just outside the box around their corners.
    const std::vector<DrawCall> draws = {
        rectangle(5, 0, 40, 1, kRed),
        rectangle(60, 271, 90, 272, kGreen),
        rectangle(100.5f, 20.5f, 130.25f, 21.75f, kBlue),
        shapes(DrawCall::kTriangles, {corner(200, 30.5f, kRed), corner(260, 90.2f, kGreen), corner(190, 140, kBlue)}),
        shapes(DrawCall::kLines,
               {corner(300, 100, kRed), corner(420, 101, kRed), corner(310, 150, kGreen), corner(311, 200, kGreen)}),
        shapes(DrawCall::kPoints, {corner(450, 230, kBlue), corner(470.5f, 250.5f, kBlue)}),
        shapes(DrawCall::kTriangleStrip,
               {corner(10, 180, kRed), corner(30, 260, kGreen), corner(50, 175, kBlue), corner(70, 262, kRed)}),
    };
    auto render = [&](float scale, bool every_row) {
        quennivar::GuestMemory memory(quennivar::kRamSize32);
        NativeRenderer renderer;
        renderer.set_render_scale(scale);
        for (const DrawCall& draw : draws) {
            renderer.draw(memory, draw);
            // A flush after every draw makes each one read back its own rows. One flush at the end
            // would join the ranges and could hide a row missing from one of them.
            renderer.flush_framebuffers(memory);
        }
        if (every_row) {
            DrawCall nothing = rectangle(0, 0, 512, 272, kRed);
            // Set mask bits protect a channel, so this draw changes no pixel but still marks all
            // rows as possibly changed. A row that the earlier flushes missed reaches guest memory
            // here and makes the two results differ.
            nothing.stencil.color_mask = 0xFFFFFF;
            nothing.stencil.alpha_mask = 0xFF;
            renderer.draw(memory, nothing);
            renderer.flush_framebuffers(memory);
        }
        return frame_bytes(memory);
    };
    for (const float scale : {1.0f, 2.0f, 1.5f}) {
        const std::vector<std::uint8_t> rows = render(scale, false);
        EXPECT_EQ(rows, render(scale, true)) << "scale " << scale;
        // At least one byte is not zero, so the equality above does not compare two blank frames.
        EXPECT_NE(std::count(rows.begin(), rows.end(), 0), static_cast<std::ptrdiff_t>(rows.size()));
    }
}

TEST(PipelineStates, AreaTouchedCoversTheShapeWithinTheScissor) {
    // Multiplies the position by w in advance, so after the division by w the point is at the same
    // pixel whatever w is.
    auto at = [](float x, float y, float w = 1.0f) {
        ShaderVertex v;
        v.p = {x * w, y * w, 0, w};
        return v;
    };
    // Turn a pixel edge of the 512 x 272 target into clip coordinates: column 0 is -1 and 512 is
    // 1, while row 0 is 1 and 272 is -1.
    auto column = [](float pixel) { return pixel * 2.0f / 512 - 1; };
    auto row = [](float pixel) { return 1 - pixel * 2.0f / 272; };
    // The pixels the shape covers; the spans may add up to two pixels each
    // way but never leave the target or the scissor.
    struct Case {
        std::vector<ShaderVertex> vertices;
        Rect scissor;
        float scale;
        PixelSpan columns, rows;
    };
    const Rect full{0, 0, 512, 272};
    // The scissor is in target pixels and the spans in guest pixels. At scale 2 the scissor from
    // (40, 300) to (100, 400) limits the spans to columns 20 to 50 and rows 150 to 200. With a w
    // below zero the projection says nothing about the place, so the whole target counts.
    const Case cases[] = {
        {{at(column(0), row(0)), at(column(30), row(10))}, full, 1, {0, 30}, {0, 10}},
        {{at(column(200), row(100)), at(column(100), row(120))}, full, 1, {100, 200}, {100, 120}},
        {{at(column(10), row(100), 4), at(1, -1, 4)}, full, 1, {10, 512}, {100, 272}},  // divided by w
        {{at(column(10), row(100)), at(1, -1)}, Rect{40, 300, 100, 400}, 2, {20, 50}, {150, 200}},
        {{at(column(10), row(100)), at(1, -1, -1)}, full, 1, {0, 512}, {0, 272}},  // behind the eye: all
    };
    // The allowance of two is added to the span's start and not taken from the shape's, as the
    // values are unsigned and would wrap below zero.
    auto within = [](const PixelSpan& span, const PixelSpan& shape, std::uint32_t limit) {
        return span.first <= shape.first && span.first + 2 >= shape.first && span.end >= shape.end &&
               span.end <= std::min(shape.end + 2, limit);
    };
    for (const Case& c : cases) {
        const TouchedArea area = area_touched(c.vertices, Topology::lines, c.scissor, c.scale, 512, 272);
        EXPECT_TRUE(within(area.columns, c.columns, static_cast<std::uint32_t>(c.scissor.right / c.scale)))
            << c.columns.first << " got " << area.columns.first << ".." << area.columns.end;
        EXPECT_TRUE(within(area.rows, c.rows, static_cast<std::uint32_t>(c.scissor.bottom / c.scale)))
            << c.rows.first << " got " << area.rows.first << ".." << area.rows.end;
    }
    // Triangles: exactly the pixels whose centres they hold at the scale.
    struct Exact {
        float left, right, scale;
        PixelSpan columns;
    };
    // For 10.6 to 100.4 at scale 2 the edges are 21.2 and 200.8. The centres inside run from 21.5
    // to 200.5, so target pixels 21 to 200 are touched, which are guest columns 10 to 100, and the
    // end is 101. From 10.8 the first centre is 22.5, column 11.
    const Exact exact[] = {
        {0, 480, 1, {0, 480}},         {0, 480, 2, {0, 480}},         {0, 480, 1.5f, {0, 480}},
        {10.5f, 100.4f, 1, {10, 100}}, {10.6f, 100.4f, 2, {10, 101}}, {10.8f, 100.2f, 2, {11, 100}},
    };
    for (const Exact& e : exact) {
        const std::vector<ShaderVertex> triangle = {at(column(e.left), row(0)), at(column(e.right), row(0)),
                                                    at(column(e.left), row(272))};
        // The scissor grows with the scale so that it covers the whole target and does not limit
        // the result.
        const Rect scissor{0, 0, static_cast<std::int32_t>(512 * e.scale), static_cast<std::int32_t>(272 * e.scale)};
        const PixelSpan columns = area_touched(triangle, Topology::triangles, scissor, e.scale, 512, 272).columns;
        EXPECT_EQ(columns.first, e.columns.first) << e.left << " at " << e.scale;
        EXPECT_EQ(columns.end, e.columns.end) << e.right << " at " << e.scale;
    }
    // The only vertex is at row 100 and the scissor ends at row 50, so no row remains to be read
    // back.
    const TouchedArea away =
        area_touched({at(column(10), row(100))}, Topology::triangles, Rect{0, 0, 512, 50}, 1, 512, 272);
    EXPECT_TRUE(away.rows.empty());  // scissored away
}

// Which clear-mode draws the device's clear stores bit for bit, and where.
TEST(PipelineStates, ClearRectangleOnlyWhereItStoresTheSameBits) {
    // Builds the six vertices of an expanded sprite, two triangles in clip coordinates with w = 1,
    // all with the same colour and depth.
    auto sprite = [](float left, float top, float right, float bottom, float z) {
        auto at = [&](float x, float y) {
            ShaderVertex v;
            v.p = {x, y, z, 1.0f};
            v.color = color_to_floats(0x80302010);
            v.extra = {0, 0, 0, 1};
            return v;
        };
        return std::vector<ShaderVertex>{at(left, top), at(right, top),    at(right, bottom),
                                         at(left, top), at(right, bottom), at(left, bottom)};
    };
    // Turns the result into a list that can be compared directly; no clear gives an empty list.
    auto area = [](const std::optional<ClearRectangle>& clear) {
        return clear
                   ? std::vector<std::int32_t>{clear->area.left, clear->area.top, clear->area.right, clear->area.bottom}
                   : std::vector<std::int32_t>{};
    };
    DrawCall draw;
    draw.primitive = DrawCall::kSprites;
    draw.raster.clear_mode = true;
    // Flags 5 ask for colour and depth. The expected mask is therefore 0x7, the three colour
    // channels without alpha at 0x8, and a depth is returned.
    draw.raster.clear_flags = 5;
    const Rect full{0, 0, 512, 272};

    const auto whole = clear_rectangle(draw, sprite(-1, 1, 1, -1, 1), full, 512, 272);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(area(whole), (std::vector<std::int32_t>{0, 0, 512, 272}));
    EXPECT_EQ(whole->rgba, 0x80302010u);
    EXPECT_EQ(whole->write_mask, 0x7u);
    EXPECT_EQ(whole->depth, 1.0f);
    // Clipped to the target and the scissor; edges between pixel centres.
    EXPECT_EQ(area(clear_rectangle(draw, sprite(-2, 2, 2, -2, 0), Rect{8, 4, 100, 50}, 512, 272)),
              (std::vector<std::int32_t>{8, 4, 100, 50}));
    // The left edge is at pixel 10.3, before the centre of pixel 10, so that column is covered and
    // the area starts at 10. The right edge, clip 0, is column 256, and the bottom is row 2.
    EXPECT_EQ(area(clear_rectangle(draw, sprite(-1 + 10.3f / 256, 1, 0, 1 - 2.0f / 136, 0), full, 512, 272)),
              (std::vector<std::int32_t>{10, 0, 256, 2}));
    // An edge on a pixel centre is the rasteriser's to decide.
    EXPECT_FALSE(clear_rectangle(draw, sprite(-1 + 10.5f / 256, 1, 1, -1, 0), full, 512, 272));
    EXPECT_FALSE(clear_rectangle(draw, sprite(-1, 1, 1, -1, 0), Rect{0, 0, 0, 272}, 512, 272));  // nothing
    EXPECT_FALSE(clear_rectangle(draw, sprite(-1, 1, 1, -1, 0.5f), full, 512, 272));             // depths round apart
    EXPECT_FALSE(clear_rectangle(draw, sprite(-1, 1, 1, -1, 1.5f), full, 512, 272));             // clipped away
    EXPECT_FALSE(clear_rectangle(draw, sprite(-1, 1, NAN, -1, 0), full, 512, 272));
    std::vector<ShaderVertex> two = sprite(-1, 1, 1, -1, 0);
    two.insert(two.end(), two.begin(), two.end());
    EXPECT_FALSE(clear_rectangle(draw, two, full, 512, 272));
    std::vector<ShaderVertex> fogged = sprite(-1, 1, 1, -1, 0);
    for (ShaderVertex& v : fogged) v.extra[3] = 0.5f;
    EXPECT_FALSE(clear_rectangle(draw, fogged, full, 512, 272));

    // Flags 3 write colour and alpha, so all four mask bits are set and no depth is returned. A
    // middle depth, refused above, is fine here because it is never stored.
    draw.raster.clear_flags = 3;  // no depth written: any depth the sprite is not clipped at
    const auto colour_only = clear_rectangle(draw, sprite(-1, 1, 1, -1, 0.5f), full, 512, 272);
    ASSERT_TRUE(colour_only.has_value());
    EXPECT_EQ(colour_only->write_mask, 0xFu);
    EXPECT_FALSE(colour_only->depth.has_value());
    // The same shape drawn outside clear mode is an ordinary draw and must not become a clear.
    draw.raster.clear_mode = false;
    EXPECT_FALSE(clear_rectangle(draw, sprite(-1, 1, 1, -1, 0), full, 512, 272));
}

TEST(PipelineStates, WriteMasksBlendFactorsAndScissor) {
    DrawCall draw;
    // A set mask bit protects the guest's bit. A fully protected green takes away 0x2 from red
    // 0x1, green 0x2, blue 0x4 and alpha 0x8, which leaves 0xD.
    draw.stencil.color_mask = 0x00FF00;
    EXPECT_EQ(blend_state_for(draw).write_mask, 0xDu);
    // Protects a single bit of red. Write masks switch whole channels only, so this cannot be
    // expressed and has to throw.
    draw.stencil.color_mask = 0x000080;
    EXPECT_THROW(blend_state_for(draw), quennivar::Error);
    draw.stencil.color_mask = 0;
    draw.raster.clear_mode = true;
    // In clear mode the flags decide the channels: 2 gives alpha alone.
    draw.raster.clear_flags = 2;
    EXPECT_EQ(blend_state_for(draw).write_mask, 0x8u);

    // Factor 10 takes a fixed colour, for which only all ones and all zeros have a counterpart
    // here; the grey further down throws. The last argument tells the source side from the
    // destination side, and factor 0 means the colour of the other side.
    EXPECT_EQ(blend_factor(10, 0xFFFFFF, true), BlendFactor::one);
    EXPECT_EQ(blend_factor(10, 0, false), BlendFactor::zero);
    EXPECT_EQ(blend_factor(0, 0, true), BlendFactor::destination_color);
    EXPECT_EQ(blend_factor(0, 0, false), BlendFactor::source_color);
    try {
        blend_factor(10, 0x808080, true);
        FAIL();
    } catch (const quennivar::Error& error) {
        EXPECT_STREQ(error.what(), "Unsupported GE blend factor 10");
    }

    ViewportState viewport;
    // The default viewport is the 480 x 272 screen, doubled to 960 x 544 by the scale.
    const Rect scaled = scissor_rect(viewport, 2.0f, false, 1.0f);
    EXPECT_EQ(scaled.left, 0);
    EXPECT_EQ(scaled.top, 0);
    EXPECT_EQ(scaled.right, 960);
    EXPECT_EQ(scaled.bottom, 544);

    DrawCall depth;
    depth.raster.clear_mode = true;
    depth.raster.clear_flags = 4;
    const DepthState cleared = depth_state_for(depth);
    // The depth test has to be on for depth to be written at all, so the clear enables it with a
    // function that always passes.
    EXPECT_TRUE(cleared.enable && cleared.write);
    EXPECT_EQ(cleared.function, CompareFunction::always);
}

}  // namespace
}  // namespace kelvra2::gpu

namespace kelvra2::gpu {
namespace {

// Takes over the context, memory and renderer of RenderTargets under a suite name of its own; the
// context is set up again for it.
class RendererSwitches : public RenderTargets {};

TEST_F(RendererSwitches, ProfileLineOnlyWhenAskedForEvenWithoutDraws) {
    ::unsetenv("KELVRA2_PROFILE");
    ::unsetenv("KELVRA2_FRAME_CSV");
    ::testing::internal::CaptureStderr();
    { NativeRenderer quiet; }
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[profile]"), std::string::npos);
    ::setenv("KELVRA2_FRAME_CSV", "", 1);
    ::testing::internal::CaptureStderr();
    { NativeRenderer profiled; }
    ::unsetenv("KELVRA2_FRAME_CSV");
    // The renderer reports at the end of its life, so it lives in a block of its own between the
    // start and the end of the capture. No draw was made, so the times and counts are all zero.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("[profile] renderer_draw_ms=0 vertex_conversion_ms=0 texture_hash_ms=0 "
                                     "texture_upload_ms=0 framebuffer_flush_ms=0 texture_misses=0 "
                                     "framebuffer_readbacks=0\n"));
}

TEST_F(RendererSwitches, SettersRefuseValuesOutsideTheirRange) {
    renderer_.set_anisotropy(8);
    // A refused value must leave the earlier one in place, which the next line checks.
    EXPECT_THROW(renderer_.set_anisotropy(3), quennivar::Error);
    EXPECT_EQ(renderer_.anisotropy(), 8u);
    EXPECT_THROW(renderer_.set_display_aspect(0.005f), quennivar::Error);
    EXPECT_THROW(renderer_.set_display_aspect(std::numeric_limits<float>::infinity()), quennivar::Error);
    // The aspect of the screen itself needs no correction, so the factor is 1.
    renderer_.set_display_aspect(480.0f / 272.0f);
    EXPECT_FLOAT_EQ(renderer_.display_aspect_factor(), 1.0f);
}

TEST_F(RendererSwitches, ProjectiveCoordinateAtOrBelowZeroSamplesTheLastTexel) {
    // A 2 x 2 texture whose bottom-right texel alone is green.
    const std::uint32_t texels[4] = {kRed, kRed, kRed, kGreen};
    for (std::uint32_t i = 0; i < 4; ++i) memory_.write32_checked(0x08800000 + 4 * i, texels[i]);
    DrawCall draw;
    draw.primitive = DrawCall::kTriangles;
    draw.vertex_color = true;
    draw.framebuffer.address = kFrame;
    draw.framebuffer.format = 3;
    draw.texture.enabled = true;
    draw.texture.address = 0x08800000;
    draw.texture.width = 2;
    draw.texture.height = 2;
    draw.texture.format = 3;
    draw.texture.function = 3;                                       // replace
    draw.texture.map_mode = 1;                                       // coordinates from the texture matrix
    // With a zero matrix s, t and q are all 0 at each vertex, so the usual division by q has no
    // result. The expected texel is the last one in both directions, the only green one, which a
    // clamp to the first texel would miss.
    draw.texgen = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // q = 0
    // Maps clip -1 to 1 onto the full screen: x = -1 gives 2288 - 240 - 2048 = 0 and y = 1 gives
    // 2184 - 136 - 2048 = 0.
    draw.viewport = {240, -136, 0, 2048 + 240, 2048 + 136, 0, 0, 0, 479, 271, 2048, 2048};
    auto v = [](float x, float y) { return corner(x, y, 0xFFFFFFFF); };
    draw.vertices = {v(-1, 1), v(1, 1), v(-1, -1)};
    renderer_.draw(memory_, draw);
    renderer_.flush_framebuffers(memory_);
    // The triangle covers the upper left half of the screen, so this pixel is well inside it and
    // away from its edges.
    EXPECT_EQ(pixel(4, 4), kGreen);
}

}  // namespace
}  // namespace kelvra2::gpu
