// The device's conventions, checked analytically on the headless context:
// which pixels a shape covers, which faces are culled, how depth and scissor
// behave, and how read-backs and failures are reported.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/gpu/device.hpp"
#include "tests/platform/gpu/gl_suite.hpp"

namespace kelvra2::gpu {
namespace {

// The y negation pairs with at(): row 0 is given clip y +1 there and leaves this shader as -1.
// Changing the sign in only one of the two places turns the picture upside down. z passes through
// unchanged, so the z given to at() is what the depth tests compare.
constexpr std::string_view kVertexShader = R"(#version 450 core
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 color;
out vec4 shade;
void main() {
    vec4 p = position;
    shade = color;
    gl_Position = vec4(p.x, -p.y, p.z, p.w);
}
)";

constexpr std::string_view kFragmentShader = R"(#version 450 core
in vec4 shade;
out vec4 result;
void main() { result = shade; }
)";

// Eight packed floats, 32 bytes: the position starts at byte 0 and the colour at byte 16. The
// offsets in SetUp() repeat this layout, so both must change together.
struct Vertex {
    float x, y, z, w;
    float r, g, b, a;
};

class DeviceConventions : public test::GlSuite {
protected:
    void SetUp() override {
        // The qualified call is needed because the local variable hides the inherited device()
        // from its own declaration onwards.
        Device& device = *GlSuite::device();
        program_ = device.create_program(kVertexShader, kFragmentShader, "Compile test program");
        const VertexAttribute attributes[] = {{0, 4, 0}, {1, 4, 16}};
        layout_ = device.create_attribute_layout(sizeof(Vertex), attributes, "Create test layout");
        // 65536 bytes hold 2048 vertices of 32 bytes; a rectangle needs six of them, 192 bytes.
        vertices_ = device.create_buffer(1 << 16, "Create test vertices");
    }

    // Has to run before at(), rectangle() or draw(), which all read the size from target_. A
    // second call within a test starts again with new surfaces, colour 0 and depth 0.0. Colour 0
    // is what lets coverage() take any red as drawn.
    void make_target(std::uint32_t width, std::uint32_t height) {
        color_ = device()->create_texture(width, height, nullptr, 0, "Create render target");
        depth_ = device()->create_depth_buffer(width, height, "Create depth buffer");
        target_ = device()->create_draw_target(color_, &depth_, "Create target view");
        device()->clear_color(target_, 0);
        device()->clear_depth_stencil(target_, 0.0f, 0);
    }

    // Screen pixels of the target to clip space, row 0 at the top.
    Vertex at(float x, float y, float z = 0.0f) const {
        // Whole numbers are pixel edges and halves are pixel centres. On a 64x64 target at(32, 16)
        // gives x = 64/64 - 1 = 0 and y = 1 - 32/64 = 0.5. The trailing ones are w, so nothing is
        // divided by perspective, and opaque white.
        const float width = static_cast<float>(target_.width());
        const float height = static_cast<float>(target_.height());
        return {x * 2.0f / width - 1.0f, 1.0f - y * 2.0f / height, z, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    }

    // Two triangles of the rectangle, both wound clockwise on screen.
    std::vector<Vertex> rectangle(float left, float top, float right, float bottom, float z = 0.0f) const {
        return {at(left, top, z), at(right, top, z),    at(right, bottom, z),
                at(left, top, z), at(right, bottom, z), at(left, bottom, z)};
    }

    // Sets every state it depends on for each call, because the device is shared by the whole
    // suite and keeps what an earlier draw or test left in it.
    void draw(const std::vector<Vertex>& vertices, RasterizerState raster = {}, DepthState depth = {},
              std::optional<Rect> scissor = std::nullopt) {
        Device& device = *GlSuite::device();
        vertices_.write(0, vertices.data(), static_cast<std::uint32_t>(vertices.size() * sizeof(Vertex)), true,
                        "Upload test vertices");
        device.bind_target(&target_);
        device.set_viewport(
            {0, 0, static_cast<std::int32_t>(target_.width()), static_cast<std::int32_t>(target_.height())});
        // Overrides whatever the caller put in raster.scissor: the test is on exactly when a
        // rectangle was passed. Without one, the rectangle of an earlier draw may still be set but
        // has no effect.
        raster.scissor = scissor.has_value();
        if (scissor) device.set_scissor(*scissor);
        device.set_raster(raster);
        device.set_depth(depth);
        device.set_blend({});
        device.use_program(program_);
        device.bind_vertices(layout_, vertices_, 0);
        device.draw(Topology::triangles, 0, static_cast<std::uint32_t>(vertices.size()));
        device.bind_target(nullptr);
    }

    // The target's pixels as one byte per pixel: 1 where red is set.
    std::vector<std::uint8_t> coverage() {
        // Copies the target, maps the copy and reduces it to flags before unmapping, since the
        // mapped pointer must not be used afterwards. Pixels are four bytes with red first, and
        // rows follow each other without padding.
        ReadbackBuffer buffer = device()->create_readback(target_.width(), target_.height(), "Create target readback");
        device()->copy_to_readback(target_, buffer, "Copy target");
        const std::uint8_t* pixels = buffer.map("Read GE framebuffer");
        std::vector<std::uint8_t> covered(static_cast<std::size_t>(target_.width()) * target_.height());
        for (std::size_t i = 0; i < covered.size(); ++i) covered[i] = pixels[i * 4] != 0 ? 1 : 0;
        buffer.unmap();
        return covered;
    }

    // The bounding box of the covered pixels and their count.
    struct Cover {
        // The start values lose to the first covered pixel in each min and max. right and bottom
        // are inclusive, so a box over columns 10 to 29 has right 29. With nothing covered the box
        // keeps these values and only count, 0, is meaningful.
        int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
        int count = 0;
    };
    Cover covered_box() {
        const std::vector<std::uint8_t> covered = coverage();
        Cover box;
        for (int y = 0; y < static_cast<int>(target_.height()); ++y) {
            for (int x = 0; x < static_cast<int>(target_.width()); ++x) {
                if (!covered[static_cast<std::size_t>(y) * target_.width() + x]) continue;
                box.left = std::min(box.left, x);
                box.top = std::min(box.top, y);
                box.right = std::max(box.right, x);
                box.bottom = std::max(box.bottom, y);
                ++box.count;
            }
        }
        return box;
    }

    // Destroyed in reverse order with each test's fixture, so the target goes before the surfaces
    // it was made from, and all of them before TearDownTestSuite() drops the device and context.
    Program program_;
    AttributeLayout layout_;
    Buffer vertices_;
    Texture color_;
    DepthBuffer depth_;
    DrawTarget target_;
};

TEST_F(DeviceConventions, RectangleOnPixelEdgesCoversExactlyItsPixels) {
    make_target(512, 272);
    draw(rectangle(10, 20, 30, 40));
    // The edge at x = 30 ends column 29, hence the inclusive 29. The rectangle is off centre on
    // purpose of the check: with rows counted from the bottom it would show up in rows 232 to 251
    // instead of 20 to 39.
    const Cover box = covered_box();
    EXPECT_EQ(box.left, 10);
    EXPECT_EQ(box.top, 20);
    EXPECT_EQ(box.right, 29);
    EXPECT_EQ(box.bottom, 39);
    EXPECT_EQ(box.count, 20 * 20);
}

TEST_F(DeviceConventions, EdgesThroughPixelCentresFollowTheTopLeftRule) {
    make_target(512, 272);
    // Every edge passes through a row or column of pixel centres: the left
    // and top edges own those pixels, the right and bottom ones do not.
    draw(rectangle(10.5f, 20.5f, 20.5f, 30.5f));
    // Pixel 10 has its centre at 10.5, on the left edge, and is covered; pixel 20 has its centre
    // on the right edge and is not. If the bottom edge owned its pixels instead of the top one,
    // the rows would be 21 to 30.
    const Cover box = covered_box();
    EXPECT_EQ(box.left, 10);
    EXPECT_EQ(box.top, 20);
    EXPECT_EQ(box.right, 19);
    EXPECT_EQ(box.bottom, 29);
    EXPECT_EQ(box.count, 100);
}

TEST_F(DeviceConventions, CullingFollowsTheScreenWinding) {
    struct Case {
        bool reverse_winding;
        bool front_counter_clockwise;
        bool drawn;
    };
    // The rectangle's triangles run clockwise on screen (y down).
    const Case cases[] = {
        {false, false, true},  // clockwise triangles, clockwise front: kept
        {false, true, false},  // clockwise triangles, counter-clockwise front: culled
        {true, true, true},
        {true, false, false},
    };
    for (const Case& c : cases) {
        make_target(64, 64);
        std::vector<Vertex> vertices = rectangle(8, 8, 40, 40);
        if (c.reverse_winding) {
            // Swapping the last two corners of each triangle reverses its winding but leaves its
            // area alone, so a kept rectangle still covers 32 * 32 pixels.
            std::swap(vertices[1], vertices[2]);
            std::swap(vertices[4], vertices[5]);
        }
        draw(vertices, {CullMode::back, c.front_counter_clockwise, false});
        EXPECT_EQ(covered_box().count, c.drawn ? 32 * 32 : 0)
            << "reverse " << c.reverse_winding << " front ccw " << c.front_counter_clockwise;
    }
}

TEST_F(DeviceConventions, DepthEqualPassesAtTheClearedDepthOnly) {
    // Depth writes stay off, so neither of the test squares alters the depth that the other is
    // compared with.
    const DepthState equal{true, false, CompareFunction::equal};
    make_target(64, 64);
    draw(rectangle(0, 0, 16, 16, 0.0f), {}, equal);
    draw(rectangle(32, 32, 48, 48, 0.5f), {}, equal);
    const std::vector<std::uint8_t> covered = coverage();
    EXPECT_EQ(covered[5 * 64 + 5], 1);
    EXPECT_EQ(covered[40 * 64 + 40], 0);

    // A draw that writes depth 0.5 makes 0.5 the depth that passes.
    make_target(64, 64);
    draw(rectangle(0, 0, 64, 64, 0.5f), {}, {true, true, CompareFunction::always});
    // The draw above coloured every pixel. Clearing only the colour keeps its depth of 0.5 and
    // leaves the next two draws as the sole source of coverage.
    device()->clear_color(target_, 0);
    draw(rectangle(0, 0, 16, 16, 0.0f), {}, equal);
    draw(rectangle(32, 32, 48, 48, 0.5f), {}, equal);
    const std::vector<std::uint8_t> after = coverage();
    EXPECT_EQ(after[5 * 64 + 5], 0);
    EXPECT_EQ(after[40 * 64 + 40], 1);
}

TEST_F(DeviceConventions, DepthClearIgnoresScissorAndWriteMask) {
    make_target(64, 64);
    draw(rectangle(0, 0, 64, 64, 0.5f), {}, {true, true, CompareFunction::always});
    // Leave a narrow scissor and a closed depth mask behind.
    draw(rectangle(0, 0, 1, 1, 0.5f), {}, {true, false, CompareFunction::always}, Rect{0, 0, 1, 1});
    // OpenGL clears obey the scissor and the depth mask, so the device has to lift both for this
    // call. Otherwise the 0.5 written by the first draw would remain and the equal test at 0.0
    // would reject those pixels.
    device()->clear_depth_stencil(target_, 0.0f, 0);
    device()->clear_color(target_, 0);
    draw(rectangle(0, 0, 64, 64, 0.0f), {}, {true, false, CompareFunction::equal});
    EXPECT_EQ(covered_box().count, 64 * 64);
}

TEST_F(DeviceConventions, ScissorRectanglesAreInTargetPixelsFromTheTop) {
    // Render scale 2: a 1024x544 target and a scissor given in its pixels.
    make_target(1024, 544);
    // The rectangle holds edges, not a size: left 20, top 40, right 60, bottom 100, which is 40 by
    // 60 pixels. Measured from the bottom of 544 rows it would be rows 444 to 503.
    draw(rectangle(0, 0, 1024, 544), {}, {}, Rect{20, 40, 60, 100});
    const Cover box = covered_box();
    EXPECT_EQ(box.left, 20);
    EXPECT_EQ(box.top, 40);
    EXPECT_EQ(box.right, 59);
    EXPECT_EQ(box.bottom, 99);
    EXPECT_EQ(box.count, 40 * 60);
}

TEST_F(DeviceConventions, ReadbackIsPolledThenMappedTopRowFirst) {
    make_target(16, 8);
    std::vector<std::uint32_t> texels(16 * 8);
    // Each texel differs, so a swapped row or column shows. The largest product, 127 * 0x010203 =
    // 0x7FFF7D, stays below the top byte, which remains 0xFF.
    for (std::uint32_t i = 0; i < texels.size(); ++i) texels[i] = 0xFF000000u | (i * 0x010203u);
    // color_ is the texture behind target_, so the copy below reads these texels without any draw.
    color_.upload(texels.data(), 16 * 4, "Upload test texels");
    ReadbackBuffer buffer = device()->create_readback(16, 8, "Create target readback");
    EXPECT_FALSE(buffer.has_copy());
    device()->copy_to_readback(target_, buffer, "Copy target");
    EXPECT_TRUE(buffer.has_copy());
    // Submits the copy; polling work that was never submitted might not see it finish. The bounded
    // loop then turns a copy that never completes into a failure instead of a hang.
    device()->flush();
    bool complete = false;
    for (int attempt = 0; attempt < 100000 && !complete; ++attempt) complete = buffer.poll();
    EXPECT_TRUE(complete);
    const std::uint8_t* pixels = buffer.map("Read GE framebuffer");
    std::vector<std::uint32_t> read(16 * 8);
    std::memcpy(read.data(), pixels, read.size() * 4);
    buffer.unmap();
    EXPECT_EQ(read, texels);
}

TEST_F(DeviceConventions, FailedStepsNameTheStepAndTheGlCode) {
    try {
        device()->create_texture(0, 0, nullptr, 0, "Create render target");
        FAIL() << "an empty texture was created";
    } catch (const quennivar::Error& error) {
        // The message is the label passed to the call, a colon and the GL error code as eight hex
        // digits.
        EXPECT_STREQ(error.what(), "Create render target: 0x00000501");
    }
    EXPECT_THROW(
        {
            try {
                // The inner handler checks the text, which must carry the compiler's mention of
                // the bad name, and rethrows so that EXPECT_THROW still sees the exception and its
                // type.
                device()->create_program("#version 450 core\nvoid main() { undefined_call(); }\n", kFragmentShader,
                                         "GE shader compile failed");
            } catch (const quennivar::Error& error) {
                EXPECT_THAT(error.what(), ::testing::HasSubstr("undefined_call"));
                throw;
            }
        },
        quennivar::Error);
}

}  // namespace
}  // namespace kelvra2::gpu
