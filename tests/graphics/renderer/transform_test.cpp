// One vertex through the CPU transform and lighting.

#include <gtest/gtest.h>

#include <cmath>

#include "graphics/renderer/transform.hpp"

namespace kelvra2::gpu {
namespace {

// Sends single vertices through transform_vertex, or through prepare_lights and light_vertex, and
// compares the results with values worked out by hand. Positions come out on a grid 512 pixels
// wide and 272 high, with x and y from -1 to 1, y pointing up and depth from 0 to 1. The transform
// tests set up a draw, adjust the field in question and convert a vertex again; the lighting tests
// do the same through a fixture that prepares its lights anew for each evaluation.
DrawCall::Vertex at(float x, float y, float z) {
    DrawCall::Vertex vertex;
    vertex.x = x;
    vertex.y = y;
    vertex.z = z;
    return vertex;
}

// Leaves both context flags off and the factor at 1, so no widening takes part. The context keeps
// a pointer to the draw, which lives at least until the call returns.
ShaderVertex convert(const DrawCall& draw, const DrawCall::Vertex& vertex, const LightSetup* lights = nullptr) {
    return transform_vertex({&draw, lights, false, false, 1.0f}, vertex);
}

// A full-screen viewport of the 480x272 picture with depth 0..65535.
DrawCall screen_draw() {
    // The offset is the centre less half the picture, so x comes out as 240x + 2048 - 1808 = 240 +
    // 240x. The y scale is negative because clip space points up and screen rows count down. Depth
    // scale and centre are equal, which takes z from -1..1 to 0..65535.
    DrawCall draw;
    draw.viewport.scale_x = 240.0f;
    draw.viewport.scale_y = -136.0f;
    draw.viewport.scale_z = 32767.5f;
    draw.viewport.center_x = 2048.0f;
    draw.viewport.center_y = 2048.0f;
    draw.viewport.center_z = 32767.5f;
    draw.viewport.offset_x = 2048.0f - 240.0f;
    draw.viewport.offset_y = 2048.0f - 136.0f;
    return draw;
}

TEST(ThroughMode, ScreenPixelsMapOntoTheGridAndDepthClamps) {
    DrawCall draw;
    draw.through = true;
    struct Case {
        DrawCall::Vertex vertex;
        Vec4 p;
    };
    // Pixel 480 of the 512-wide grid gives 480 * 2 / 512 - 1 = 0.875, and row 272 gives 1 - 272 *
    // 2 / 272 = -1. Depth is divided by 65535 and held to 0..1, so 70000 ends at 1 and -5 at 0.
    const Case cases[] = {
        {at(0, 0, 0), {-1.0f, 1.0f, 0.0f, 1.0f}},
        {at(480, 272, 65535), {0.875f, -1.0f, 1.0f, 1.0f}},
        {at(256, 136, 70000), {0.0f, 0.0f, 1.0f, 1.0f}},
        {at(0, 0, -5), {-1.0f, 1.0f, 0.0f, 1.0f}},
    };
    for (const Case& c : cases) EXPECT_EQ(convert(draw, c.vertex).p, c.p) << c.vertex.x << "," << c.vertex.z;
    // Through-mode texture coordinates are in texels and are divided by the texture's size: 128 /
    // 256 and 64 / 128 both give 0.5.
    draw.texture.width = 256;
    draw.texture.height = 128;
    DrawCall::Vertex textured = at(0, 0, 0);
    textured.u = 128;
    textured.v = 64;
    const ShaderVertex out = convert(draw, textured);
    EXPECT_EQ(out.uv, (std::array<float, 3>{0.5f, 0.5f, 1.0f}));
    // The last component is the fog factor; without fog it is 1.
    EXPECT_EQ(out.extra, (Vec4{0.0f, 0.0f, 0.0f, 1.0f}));
}

TEST(BaseColor, VertexColourOnlyWhenTheTypeHasOneOrTheDrawClears) {
    DrawCall draw;
    draw.through = true;
    draw.material_ambient = 0x80FF0000;
    DrawCall::Vertex vertex = at(0, 0, 0);
    vertex.color = 0xFF00FF00;
    EXPECT_EQ(convert(draw, vertex).color, color_to_floats(0x80FF0000));
    draw.raster.clear_mode = true;
    EXPECT_EQ(convert(draw, vertex).color, color_to_floats(0xFF00FF00));
    // Clear mode has to go off again, so that the vertex type is the sole reason for the colour
    // checked next.
    draw.raster.clear_mode = false;
    draw.vertex_color = true;
    EXPECT_EQ(convert(draw, vertex).color, color_to_floats(0xFF00FF00));
}

TEST(TransformedMode, ViewportMapsClipSpaceOntoTheScreen) {
    const DrawCall draw = screen_draw();
    // Identity matrices: clip (x, y, z, 1) lands at screen (240 + 240x, 136 - 136y).
    const ShaderVertex centre = convert(draw, at(0, 0, 0));
    EXPECT_FLOAT_EQ(centre.p[0], 240.0f * 2.0f / 512.0f - 1.0f);
    EXPECT_FLOAT_EQ(centre.p[1], 0.0f);
    EXPECT_FLOAT_EQ(centre.p[2], 0.5f);
    const ShaderVertex corner = convert(draw, at(1, 1, 1));
    EXPECT_FLOAT_EQ(corner.p[0], 480.0f * 2.0f / 512.0f - 1.0f);
    // Clip y = 1 is screen row 136 - 136 = 0, the top edge, which the grid puts at 1.
    EXPECT_FLOAT_EQ(corner.p[1], 1.0f);
    EXPECT_FLOAT_EQ(corner.p[2], 1.0f);
}

TEST(TransformedMode, TextureGenerationFromTheModelPosition) {
    DrawCall draw = screen_draw();
    // Mode 1 with projection mode 0 takes the texture coordinates from the model position; the
    // vertex's own u and v play no part.
    draw.texture.map_mode = 1;
    draw.texture.projection_mode = 0;
    const ShaderVertex out = convert(draw, at(0.25f, 0.5f, 0.75f));
    EXPECT_EQ(out.uv, (std::array<float, 3>{0.25f, 0.5f, 0.75f}));
    // Mode 0 scales the vertex's coordinates and then adds the offset: u = 0.25 * 2 = 0.5 and v =
    // 0.25 + 0.5 = 0.75.
    draw.texture.map_mode = 0;
    draw.texture.scale_u = 2.0f;
    draw.texture.offset_v = 0.5f;
    DrawCall::Vertex vertex = at(0, 0, 0);
    vertex.u = 0.25f;
    vertex.v = 0.25f;
    EXPECT_EQ(convert(draw, vertex).uv, (std::array<float, 3>{0.5f, 0.75f, 1.0f}));
}

TEST(TransformedMode, FogFactorFromEyeDepthUnclamped) {
    DrawCall draw = screen_draw();
    draw.fog.enabled = true;
    draw.fog.end = 0.0f;
    draw.fog.slope = 0.0f;
    // With end and slope both 0 the factor is 0 whatever the depth.
    EXPECT_EQ(convert(draw, at(0, 0, 3)).extra[3], 0.0f);
    draw.fog.end = 10.0f;
    draw.fog.slope = 0.5f;
    // (z + end) * slope = (-2 + 10) * 0.5 = 4. The value above 1 has to leave the transform as it
    // is.
    EXPECT_EQ(convert(draw, at(0, 0, -2)).extra[3], 4.0f);
}

TEST(Widening, TwoDimensionalDrawsScaleAboutTheScreenCentre) {
    DrawCall draw;
    draw.through = true;
    const TransformContext unchanged{&draw, nullptr, true, true, 1.0f};
    // A factor of 1 must change nothing even with both flags set, so the result is compared with
    // that of the plain context.
    EXPECT_EQ(transform_vertex(unchanged, at(0, 0, 0)).p, convert(draw, at(0, 0, 0)).p);
    const TransformContext half{&draw, nullptr, true, true, 0.5f};
    // Undoes the mapping to the grid: divide by w, then take -1..1 back to pixels 0..512.
    auto screen_x = [](const ShaderVertex& v) { return (v.p[0] / v.p[3] + 1.0f) * 256.0f; };
    // Distances from the centre column 240 are halved: 240 - 240 * 0.5 = 120, and on the other
    // side 360.
    EXPECT_FLOAT_EQ(screen_x(transform_vertex(half, at(0, 0, 0))), 120.0f);
    EXPECT_FLOAT_EQ(screen_x(transform_vertex(half, at(480, 0, 0))), 360.0f);
    // A factor of 2 narrows y by half in 2D.
    const TransformContext wide{&draw, nullptr, true, true, 2.0f};
    EXPECT_FLOAT_EQ(transform_vertex(wide, at(0, 0, 0)).p[1], 0.5f);
}

class Lighting : public ::testing::Test {
protected:
    // The ambient material is black and the diffuse one white, so the colour a test reads comes
    // from its lights alone. The normal points along +z, which makes a light from that direction
    // count fully.
    Lighting() {
        draw_.lighting_enabled = true;
        draw_.material_ambient = 0xFF000000;
        draw_.lighting.material_diffuse = 0xFFFFFF;
        draw_.lighting.ambient_alpha = 0xFF;
        vertex_.nx = 0.0f;
        vertex_.ny = 0.0f;
        vertex_.nz = 1.0f;
    }

    // Returns a reference into draw_, so what a test changes later is picked up by its next call
    // of lit().
    Light& light(int n, std::uint32_t type) {
        Light& light = draw_.lighting.lights[n];
        light.enabled = true;
        light.type = type;
        light.diffuse = 0xFFFFFF;
        return light;
    }

    LitColor lit(const Vec4& world = {0, 0, 0, 1}) {
        LightSetup setup = prepare_lights(draw_);
        // Set after prepare_lights, whose result would otherwise replace it.
        setup.lighting_active = true;
        return light_vertex(setup, vertex_, world);
    }

    DrawCall draw_;
    DrawCall::Vertex vertex_;
};

TEST_F(Lighting, DirectionalLightWithoutPositionShinesAlongTheViewAxis) {
    // The light has no direction of its own, so it falls back to +z. That equals the normal, and
    // the diffuse factor is 1.
    light(0, 0);
    const LitColor color = lit();
    EXPECT_FLOAT_EQ(color.color[0], 1.0f);
    EXPECT_FLOAT_EQ(color.color[2], 1.0f);
}

TEST_F(Lighting, PointLightAtTheVertexUsesTheConstantAttenuation) {
    Light& point = light(0, 1);
    point.position = {1, 2, 3};
    point.attenuation = {4, 0, 0};
    // Light and vertex coincide, so the distance is 0 and just the constant term remains: 1 / 4 =
    // 0.25.
    EXPECT_FLOAT_EQ(lit({1, 2, 3, 1}).color[0], 0.25f);
    // With all three terms 0 the divisor is 0 as well; the result still has to be a full 1.
    point.attenuation = {0, 0, 0};
    EXPECT_FLOAT_EQ(lit({1, 2, 3, 1}).color[0], 1.0f);
}

TEST_F(Lighting, SpotLightOutsideItsConeAddsNothingNotEvenAmbient) {
    Light& spot = light(0, 2);
    spot.position = {0, 0, 1};
    spot.direction = {0, 0, -1};
    spot.ambient = 0xFFFFFF;
    // The vertex lies exactly on the axis, where the cosine is 1, its largest value. A cutoff of
    // 1.5 therefore puts even this vertex outside, and the white ambient would show if it were
    // added.
    spot.spot_cutoff = 1.5f;
    EXPECT_EQ(lit().color[0], 0.0f);
    spot.spot_cutoff = 0.5f;
    spot.spot_exponent = 1.0f;
    EXPECT_FLOAT_EQ(lit().color[0], 1.0f);
}

TEST_F(Lighting, SpecularSaturatesInOneColourAndSeparatesInTheOther) {
    Light& shiny = light(0, 0);
    shiny.kind = 1;
    shiny.specular = 0xFFFFFF;
    draw_.lighting.material_specular = 0xFFFFFF;
    draw_.lighting.material_diffuse = 0x404040;
    draw_.lighting.light_mode = 0;
    // Diffuse 64/255 plus a full specular 1 is more than 1, so the single colour saturates.
    EXPECT_FLOAT_EQ(lit().color[1], 1.0f);
    EXPECT_EQ(lit().specular, (std::array<float, 3>{0, 0, 0}));
    // Mode 1 keeps the two parts apart, so the diffuse share can be read unsaturated.
    draw_.lighting.light_mode = 1;
    EXPECT_FLOAT_EQ(lit().color[1], 64.0f / 255.0f);
    EXPECT_FLOAT_EQ(lit().specular[1], 1.0f);
}

TEST_F(Lighting, AlphaComesFromTheLightAmbientAlphaAndTheAmbientSource) {
    draw_.vertex_color = true;
    // Makes the vertex colour the ambient source, so its alpha 0x80 replaces the material's 0xFF.
    // The result is the product with the light ambient alpha: 128/255 * 1 here, and 0 once that
    // alpha is 0.
    draw_.lighting.material_update = 1;
    vertex_.color = 0x80FFFFFF;
    EXPECT_NEAR(lit().color[3], 128.0f / 255.0f, 1e-6f);
    draw_.lighting.ambient_alpha = 0;
    EXPECT_EQ(lit().color[3], 0.0f);
}

TEST_F(Lighting, PoweredDiffuseRaisesTheFactorToTheSpecularPower) {
    Light& powered = light(0, 0);
    powered.kind = 2;
    powered.position = {0, 1, 1};
    draw_.lighting.specular_power = 2.0f;
    // The direction (0, 1, 1) has a cosine of 0.7071 with the normal, and squared that is 0.5. The
    // tolerance absorbs the rounding of the square root.
    EXPECT_NEAR(lit().color[0], 0.5f, 1e-6f);
}

}  // namespace
}  // namespace kelvra2::gpu
