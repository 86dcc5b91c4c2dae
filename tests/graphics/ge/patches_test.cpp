// Bezier and spline patches: basis weights and derivatives, the order of
// segments and samples, division limits, the vertex cap, normals, winding and
// the draw a BEZIER command emits.

#include "graphics/ge/patches.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/ge/command_processor.hpp"
#include "tests/graphics/ge/support/ge_commands.hpp"

namespace {

using kelvra2::gpu::BasisSample;
using kelvra2::gpu::bezier_basis;
using kelvra2::gpu::PatchDescription;
using kelvra2::gpu::spline_basis;
using kelvra2::gpu::tessellate_patch;
using Vertex = kelvra2::gpu::DrawCall::Vertex;
using Weights = std::array<float, 4>;

void expect_near(const Weights& actual, const Weights& expected, const std::string& what) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(actual[i], expected[i], 1e-6) << what << " " << i;
}

TEST(PatchBasis, BezierWeightsAndDerivatives) {
    const std::vector<BasisSample> samples = bezier_basis(2, 2);
    ASSERT_EQ(samples.size(), 5u);
    struct Expected {
        std::uint32_t first;
        Weights weights, derivatives;
        float parameter;
    };
    const Expected expected[] = {
        {0, {1, 0, 0, 0}, {-3, 3, 0, 0}, 0.0f},
        {0, {0.125f, 0.375f, 0.375f, 0.125f}, {-0.75f, -0.75f, 0.75f, 0.75f}, 0.5f},
        {3, {1, 0, 0, 0}, {-3, 3, 0, 0}, 1.0f},  // the second segment starts
        {3, {0.125f, 0.375f, 0.375f, 0.125f}, {-0.75f, -0.75f, 0.75f, 0.75f}, 1.5f},
        {3, {0, 0, 0, 1}, {0, 0, -3, 3}, 2.0f},  // the last sample ends the last segment
    };
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const std::string what = "sample " + std::to_string(k);
        EXPECT_EQ(samples[k].first, expected[k].first) << what;
        expect_near(samples[k].weights, expected[k].weights, what + " weight");
        expect_near(samples[k].derivatives, expected[k].derivatives, what + " derivative");
        EXPECT_EQ(samples[k].parameter, expected[k].parameter) << what;
    }
}

TEST(PatchBasis, SplineEndTypes) {
    struct Case {
        std::string name;
        std::uint32_t points, type;
        Weights weights, derivatives;
    };
    const Case cases[] = {
        {"open ends", 4, 0, {1.0f / 6, 2.0f / 3, 1.0f / 6, 0}, {-0.5f, 0, 0.5f, 0}},
        {"clamped start", 4, 1, {1, 0, 0, 0}, {-3, 3, 0, 0}},
        {"a clamped end far away", 7, 2, {1.0f / 6, 2.0f / 3, 1.0f / 6, 0}, {-0.5f, 0, 0.5f, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<BasisSample> samples = spline_basis(c.points, c.type, 3);
        ASSERT_EQ(samples.size(), 3 * (c.points - 3) + 1);
        EXPECT_EQ(samples[0].first, 0u);
        expect_near(samples[0].weights, c.weights, "weight");
        expect_near(samples[0].derivatives, c.derivatives, "derivative");
    }
    // Clamped at both ends, four points make one Bezier curve.
    const std::vector<BasisSample> spline = spline_basis(4, 3, 4);
    const std::vector<BasisSample> bezier = bezier_basis(1, 4);
    ASSERT_EQ(spline.size(), bezier.size());
    for (std::size_t k = 0; k < spline.size(); ++k) {
        const std::string what = "sample " + std::to_string(k);
        expect_near(spline[k].weights, bezier[k].weights, what + " weight");
        expect_near(spline[k].derivatives, bezier[k].derivatives, what + " derivative");
    }
}

// Every span of a longer spline starts one control point further on, and its
// weights sum to one.
TEST(PatchBasis, SplineSpansMoveAlongThePoints) {
    const std::vector<BasisSample> samples = spline_basis(7, 0, 2);
    ASSERT_EQ(samples.size(), 2u * 4 + 1);
    const std::uint32_t firsts[] = {0, 0, 1, 1, 2, 2, 3, 3, 3};
    for (std::size_t k = 0; k < samples.size(); ++k) {
        EXPECT_EQ(samples[k].first, firsts[k]) << k;
        EXPECT_NEAR(samples[k].weights[0] + samples[k].weights[1] + samples[k].weights[2] + samples[k].weights[3], 1.0f,
                    1e-6)
            << k;
        EXPECT_EQ(samples[k].parameter, static_cast<float>(k) / 2) << k;
    }
}

// A flat grid of control points at (column, row, 0) with a colour each.
std::vector<Vertex> flat_grid(std::uint32_t columns, std::uint32_t rows) {
    std::vector<Vertex> points;
    for (std::uint32_t j = 0; j < rows; ++j) {
        for (std::uint32_t i = 0; i < columns; ++i) {
            Vertex p;
            p.x = static_cast<float>(i);
            p.y = static_cast<float>(j);
            p.color = 0xFF000000 | (i * 40) | (j * 40) << 8;
            points.push_back(p);
        }
    }
    return points;
}

PatchDescription bezier(std::uint32_t count_u, std::uint32_t count_v, std::uint32_t divisions_u,
                        std::uint32_t divisions_v) {
    PatchDescription patch;
    patch.count_u = count_u;
    patch.count_v = count_v;
    patch.divisions_u = divisions_u;
    patch.divisions_v = divisions_v;
    return patch;
}

struct Tessellation {
    bool ok = false;
    std::vector<Vertex> vertices;
    std::vector<std::uint16_t> indices;
    std::uint8_t primitive = 0xFF;
};

Tessellation tessellate(const PatchDescription& patch, const std::vector<Vertex>& points) {
    Tessellation t;
    t.ok = tessellate_patch(patch, points, t.vertices, t.indices, t.primitive);
    return t;
}

TEST(PatchTessellation, GridSizesFollowSegmentsAndDivisions) {
    struct Case {
        std::string name;
        PatchDescription patch;
        std::size_t vertices;
    };
    PatchDescription spline = bezier(40, 40, 64, 64);
    spline.spline = true;
    PatchDescription small_spline = bezier(4, 4, 3, 3);
    small_spline.spline = true;
    const Case cases[] = {
        {"4 x 4, one division each: the corners", bezier(4, 4, 1, 1), 4},
        {"7 x 4 with divisions 4 x 2: 2 x 1 segments", bezier(7, 4, 4, 2), 9 * 3},
        {"leftover control points are ignored", bezier(6, 5, 1, 1), 2 * 2},
        {"divisions 0 count as 1", bezier(4, 4, 0, 0), 4},
        {"divisions above 64 count as 64", bezier(4, 4, 100, 200), 65 * 65},
        {"a spline of four points", small_spline, 4 * 4},
        // 37 x 37 segments: divisions fall, u first on a tie, until the grid
        // fits: 6 x 7 divisions, 223 x 260 vertices.
        {"the vertex cap", spline, 223 * 260},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Tessellation t = tessellate(c.patch, flat_grid(c.patch.count_u, c.patch.count_v));
        ASSERT_TRUE(t.ok);
        EXPECT_EQ(t.vertices.size(), c.vertices);
    }
    // Rows of 223: u gave up the last division.
    const Tessellation capped = tessellate(spline, flat_grid(40, 40));
    EXPECT_EQ(capped.vertices[222].y, capped.vertices[0].y);
    EXPECT_GT(capped.vertices[223].y, capped.vertices[0].y);
}

TEST(PatchTessellation, RefusesTooFewControlPoints) {
    EXPECT_FALSE(tessellate(bezier(3, 4, 1, 1), flat_grid(3, 4)).ok);
    EXPECT_FALSE(tessellate(bezier(4, 3, 1, 1), flat_grid(4, 3)).ok);
    const Tessellation short_of_points = tessellate(bezier(4, 4, 1, 1), flat_grid(4, 3));
    EXPECT_FALSE(short_of_points.ok);
    EXPECT_TRUE(short_of_points.vertices.empty());
}

TEST(PatchTessellation, CornersWindingAndNormals) {
    const std::vector<Vertex> points = flat_grid(4, 4);
    PatchDescription patch = bezier(4, 4, 1, 1);
    patch.has_color = true;
    const Tessellation front = tessellate(patch, points);
    ASSERT_EQ(front.vertices.size(), 4u);
    EXPECT_EQ(front.primitive, 3);
    EXPECT_EQ(front.indices, (std::vector<std::uint16_t>{0, 2, 1, 3, 1, 2}));
    const Vertex corners[] = {points[0], points[3], points[12], points[15]};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(front.vertices[i].x, corners[i].x);
        EXPECT_EQ(front.vertices[i].y, corners[i].y);
        EXPECT_EQ(front.vertices[i].color, corners[i].color);
        // No normal in the vertex type: from the tangents, u x v = +z.
        EXPECT_EQ(front.vertices[i].nz, 1.0f);
    }

    patch.facing = true;
    const Tessellation back = tessellate(patch, points);
    EXPECT_EQ(back.indices, (std::vector<std::uint16_t>{0, 1, 2, 3, 2, 1}));
    EXPECT_EQ(back.vertices[0].nz, -1.0f);

    // A vertex type with normals keeps the blended ones unless lighting is on.
    std::vector<Vertex> with_normals = points;
    for (Vertex& p : with_normals) p.nx = 0.5f;
    patch.has_normal = true;
    EXPECT_EQ(tessellate(patch, with_normals).vertices[0].nx, 0.5f);
    patch.lighting = true;
    EXPECT_EQ(tessellate(patch, with_normals).vertices[0].nz, -1.0f);
}

TEST(PatchTessellation, PrimitivesTexcoordsAndColours) {
    PatchDescription patch = bezier(4, 4, 1, 1);
    patch.patch_primitive = kelvra2::gpu::kPatchLines;
    const Tessellation lines = tessellate(patch, flat_grid(4, 4));
    EXPECT_EQ(lines.primitive, 1);
    EXPECT_EQ(lines.indices, (std::vector<std::uint16_t>{0, 1, 0, 2, 1, 3, 2, 3}));
    patch.patch_primitive = kelvra2::gpu::kPatchPoints;
    const Tessellation points = tessellate(patch, flat_grid(4, 4));
    EXPECT_EQ(points.primitive, 0);
    EXPECT_EQ(points.indices, (std::vector<std::uint16_t>{0, 1, 2, 3}));

    // Without texture coordinates the parameters stand in for them.
    const Tessellation grid = tessellate(bezier(4, 4, 2, 2), flat_grid(4, 4));
    const float expected[] = {0.0f, 0.5f, 1.0f};
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(grid.vertices[j * 3 + i].u, expected[i]);
            EXPECT_EQ(grid.vertices[j * 3 + i].v, expected[j]);
        }
    }
    // Without colour in the vertex type the colour stays white.
    EXPECT_EQ(grid.vertices[4].color, 0xFFFFFFFFu);

    // With colour, channels blend and round halves away from zero: the
    // middle of a Bezier edge from red 0 to 40, 80, 120 is 60.
    PatchDescription coloured = bezier(4, 4, 2, 2);
    coloured.has_color = true;
    const Tessellation blended = tessellate(coloured, flat_grid(4, 4));
    EXPECT_EQ(blended.vertices[1].color & 0xFF, 60u);
}

// A BEZIER command decodes its control points like a primitive (advancing
// the vertex address) and emits one triangle draw of the surface.
TEST(PatchCommand, EmitsOneDrawOfTheSurface) {
    using namespace kelvra2::test::ge_commands;
    quennivar::GuestMemory memory(quennivar::kRamSize32);
    kelvra2::gpu::CommandProcessor cp;
    std::vector<kelvra2::gpu::DrawCall> draws;
    cp.set_draw_sink([&](const kelvra2::gpu::DrawCall& draw) { draws.push_back(draw); });
    // 16 control points of float positions (x = column, y = row).
    std::vector<float> positions;
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i)
            positions.insert(positions.end(), {static_cast<float>(i), static_cast<float>(j), 0});
    }
    std::vector<std::uint8_t> bytes(positions.size() * 4);
    std::memcpy(bytes.data(), positions.data(), bytes.size());
    memory.copy_in(0x08100000, bytes);
    const auto run = [&](std::uint32_t opcode, std::uint32_t argument) {
        cp.execute(memory, 0x08200000, command(opcode, argument));
    };
    run(0x10, 0x080000);
    run(0x12, 3 << 7);
    run(0x01, 0x100000);
    run(0x36, 0x0202);  // divisions 2 x 2
    run(0x05, 0x0404);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].primitive, 3);
    EXPECT_EQ(draws[0].vertices.size(), 9u);
    EXPECT_EQ(draws[0].indices.size(), 4u * 6);
    EXPECT_EQ(draws[0].vertices[4].x, 1.5f);
    EXPECT_EQ(draws[0].command_address, 0x08200000u);
    EXPECT_EQ(cp.vertex_address, 0x08100000u + 16 * 12);

    // Three control points along u: nothing is drawn, the address still moves.
    run(0x01, 0x100000);
    run(0x05, 0x0403);
    EXPECT_EQ(draws.size(), 1u);
    EXPECT_EQ(cp.vertex_address, 0x08100000u + 12 * 12);
}

}  // namespace
