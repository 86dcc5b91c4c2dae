// Primitive expansion, the once-per-draw transform rule and the worker pool.

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <vector>

#include "graphics/renderer/vertex_conversion.hpp"
#include "graphics/renderer/vertex_pool.hpp"

namespace kelvra2::gpu {
namespace {

using Indices = std::vector<std::uint16_t>;

// Covers the way from a draw's vertices to the list handed to the GPU: expanding strips, fans and
// sprites into triangles, transforming referenced vertices once, and sharing that work among
// threads. VertexConversion takes a context that points to the draw and runs on a VertexPool; its
// output and transform count are read after each convert() and describe the latest draw. The pool
// is also tested alone, with jobs that record who handled which item.
TEST(TriangleListIndices, StripsFansAndListsKeepTheirWinding) {
    struct Case {
        std::uint8_t primitive;
        std::uint32_t elements;
        Indices indices;
        std::uint32_t vertices;
        Indices expected;
    };
    // An empty index list means the vertices are taken in order. In a strip the second triangle is
    // 1, 3, 2 and not 1, 2, 3, since every other one would otherwise face the other way. Elements
    // that do not fill a triangle are dropped: 7 list elements give two triangles.
    const Case cases[] = {
        {DrawCall::kTriangleFan, 5, {}, 5, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
        {DrawCall::kTriangleStrip, 5, {}, 5, {0, 1, 2, 1, 3, 2, 2, 3, 4}},
        {DrawCall::kTriangles, 7, {}, 7, {0, 1, 2, 3, 4, 5}},
        // Indices past the last decoded vertex are clamped to it.
        {DrawCall::kTriangles, 3, {0, 9, 1}, 2, {0, 1, 1}},
        {DrawCall::kTriangleStrip, 2, {}, 2, {}},
        {DrawCall::kTriangles, 3, {}, 0, {}},
    };
    for (const Case& c : cases) {
        Indices output;
        // An empty result is still a success, as with two strip elements or no vertices. False is
        // for primitives that are not made of triangles.
        EXPECT_TRUE(triangle_list_indices(c.primitive, c.elements, c.indices, c.vertices, output));
        EXPECT_EQ(output, c.expected) << "primitive " << int{c.primitive} << " elements " << c.elements;
    }
    Indices output;
    EXPECT_FALSE(triangle_list_indices(DrawCall::kSprites, 4, {}, 4, output));
    EXPECT_FALSE(triangle_list_indices(7, 3, {}, 3, output));
}

ShaderVertex corner(float x, float y, float w, float u, float v, std::uint32_t color_tag) {
    ShaderVertex vertex;
    // Multiplied by w beforehand, so dividing by w gives back x, y and depth 0.5. The tag goes
    // into colour and fog, to show which corner an output vertex took them from.
    vertex.p = {x * w, y * w, 0.5f * w, w};
    vertex.uv = {u, v, 1.0f};
    vertex.color = {static_cast<float>(color_tag), 0, 0, 1};
    vertex.extra = {0, 0, 0, static_cast<float>(color_tag)};
    return vertex;
}

TEST(Sprites, TwoCornersBecomeTwoTrianglesInTheSecondCornersColour) {
    std::vector<ShaderVertex> output;
    // The corners have different w, 2 and 4, yet the output has to be already divided, with w = 1.
    append_sprite(corner(-0.5f, 0.5f, 2.0f, 0, 0, 1), corner(0.5f, -0.5f, 4.0f, 1, 1, 2), output);
    ASSERT_EQ(output.size(), 6u);
    const float xs[6] = {-0.5f, 0.5f, 0.5f, -0.5f, 0.5f, -0.5f};
    const float ys[6] = {0.5f, 0.5f, -0.5f, 0.5f, -0.5f, -0.5f};
    const float us[6] = {0, 1, 1, 0, 1, 0};
    const float vs[6] = {0, 0, 1, 0, 1, 1};
    // Fog follows the corner that supplies y: 1 on the upper edge, 2 on the lower. The colour, by
    // contrast, is the second corner's throughout.
    const float fog[6] = {1, 1, 2, 1, 2, 2};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(output[i].p, (Vec4{xs[i], ys[i], 0.5f, 1.0f})) << i;
        EXPECT_EQ(output[i].uv[0], us[i]) << i;
        EXPECT_EQ(output[i].uv[1], vs[i]) << i;
        EXPECT_EQ(output[i].color[0], 2.0f) << i;
        EXPECT_EQ(output[i].extra[3], fog[i]) << i;
    }
}

TEST(Sprites, ACornerBehindTheEyeClipsTheSprite) {
    // Tries w = 0, which cannot be divided by, and a negative w, each in the first and then in the
    // second corner. One such corner is enough to drop the whole sprite.
    for (float w : {0.0f, -1.0f}) {
        std::vector<ShaderVertex> output;
        append_sprite(corner(0, 0, w, 0, 0, 1), corner(1, 1, 1.0f, 1, 1, 2), output);
        append_sprite(corner(0, 0, 1.0f, 0, 0, 1), corner(1, 1, w, 1, 1, 2), output);
        EXPECT_TRUE(output.empty()) << w;
    }
}

// A through-mode draw whose vertices are numbered by x.
DrawCall numbered_draw(std::uint8_t primitive, std::uint32_t count) {
    DrawCall draw;
    draw.through = true;
    draw.primitive = primitive;
    for (std::uint32_t i = 0; i < count; ++i) {
        DrawCall::Vertex vertex;
        vertex.x = static_cast<float>(i);
        vertex.y = static_cast<float>(i % 7);
        draw.vertices.push_back(vertex);
    }
    return draw;
}

class Conversion : public ::testing::Test {
protected:
    Topology convert(const DrawCall& draw) {
        // Kept as a member so that a test can call transform_vertex with the same context for its
        // expected value. It points to the draw, which must still exist at that moment.
        context_ = {&draw, &lights_, false, false, 1.0f};
        return conversion_.convert(context_);
    }

    // Has no workers, so conversions run on the calling thread. It must stay declared before
    // conversion_, which is constructed from it.
    VertexPool pool_{0};
    VertexConversion conversion_{pool_};
    LightSetup lights_;
    TransformContext context_;
};

TEST_F(Conversion, EachReferencedVertexIsTransformedOncePerDraw) {
    DrawCall draw = numbered_draw(DrawCall::kTriangles, 4);
    // Nine indices name four different vertices, so nine come out while four are transformed.
    // Output 5 stems from index 3.
    draw.indices = {0, 1, 2, 2, 1, 3, 3, 3, 3};
    EXPECT_EQ(convert(draw), Topology::triangles);
    EXPECT_EQ(conversion_.vertices().size(), 9u);
    EXPECT_EQ(conversion_.transformed(), 4u);
    EXPECT_EQ(conversion_.vertices()[5], transform_vertex(context_, draw.vertices[3]));
    // The next draw transforms again: the stamp changed.
    convert(draw);
    EXPECT_EQ(conversion_.transformed(), 4u);
    // A draw that references one vertex transforms only that one.
    draw.indices = {2, 2, 2};
    convert(draw);
    EXPECT_EQ(conversion_.transformed(), 1u);
}

TEST_F(Conversion, StampWrapForgetsEveryConvertedVertex) {
    DrawCall first = numbered_draw(DrawCall::kPoints, 3);
    // A convert advances the stamp before using it, so this value makes the next draw the last one
    // before the wrap.
    conversion_.set_stamp(0xFFFFFFFEu);
    convert(first);  // stamp 0xFFFFFFFF
    DrawCall second = numbered_draw(DrawCall::kPoints, 3);
    // Moves the vertices, so a result left over from the first draw would differ from the expected
    // one.
    for (auto& vertex : second.vertices) vertex.x += 100.0f;
    convert(second);  // wraps to 0, entries reset, stamp 1
    EXPECT_EQ(conversion_.transformed(), 3u);
    EXPECT_EQ(conversion_.vertices()[0], transform_vertex(context_, second.vertices[0]));
}

TEST_F(Conversion, PrimitiveKindsChooseTopologyAndCount) {
    struct Case {
        std::uint8_t primitive;
        std::uint32_t vertices;
        Topology topology;
        std::size_t output;
    };
    // Sprites take vertices in pairs: three make one sprite of 6 vertices and a single one makes
    // none. A fan of 5 is three triangles, 9 vertices. The unknown primitive 7 gives an empty
    // triangle list.
    const Case cases[] = {
        {DrawCall::kPoints, 3, Topology::points, 3},
        {DrawCall::kLines, 4, Topology::lines, 4},
        {DrawCall::kLineStrip, 3, Topology::line_strip, 3},
        {DrawCall::kSprites, 3, Topology::triangles, 6},
        {DrawCall::kSprites, 1, Topology::triangles, 0},
        {DrawCall::kTriangleFan, 5, Topology::triangles, 9},
        {7, 6, Topology::triangles, 0},
    };
    for (const Case& c : cases) {
        const DrawCall draw = numbered_draw(c.primitive, c.vertices);
        EXPECT_EQ(convert(draw), c.topology) << int{c.primitive};
        EXPECT_EQ(conversion_.vertices().size(), c.output) << int{c.primitive};
    }
}

TEST(VertexWorkers, CountFromTheSwitchOrTheMachine) {
    struct Case {
        const char* test_threads;
        std::uint32_t hardware;
        std::uint32_t workers;
    };
    // A set switch decides alone: text without a leading number counts as 0 and does not fall back
    // to the machine, "3x" is read as 3, and 12 is cut to 7. Unset, two threads are left free and
    // at most three workers used: 4 gives 2, 16 gives 3, and 0 or 2 gives none.
    const Case cases[] = {
        {"0", 16, 0},    {"12", 1, 7},    {"abc", 16, 0},  {"3x", 1, 3},    {"", 16, 0},      {nullptr, 0, 0},
        {nullptr, 2, 0}, {nullptr, 3, 1}, {nullptr, 4, 2}, {nullptr, 5, 3}, {nullptr, 16, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vertex_worker_count(c.test_threads, c.hardware), c.workers)
            << (c.test_threads ? c.test_threads : "(unset)") << " " << c.hardware;
    }
}

// Runs a job over count items and tells which threads ran it.
std::vector<std::thread::id> run_job(VertexPool& pool, std::uint64_t count, std::vector<int>& hits) {
    hits.assign(count, 0);
    std::vector<std::thread::id> runners(count);
    // The items are written without a lock, which works because no two ranges share one. The job
    // refers to local variables, so parallel_for must not return before the last range is done.
    pool.parallel_for(count, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) {
            // Counts instead of setting a flag, so an item handed out twice shows up as 2.
            ++hits[i];
            runners[i] = std::this_thread::get_id();
        }
    });
    return runners;
}

TEST(VertexWorkers, SmallJobsStayOnTheCallerAndLargeOnesCoverEveryItemOnce) {
    VertexPool pool(kMaxVertexWorkers);
    std::vector<int> hits;
    for (std::thread::id runner : run_job(pool, kParallelThreshold - 1, hits)) {
        EXPECT_EQ(runner, std::this_thread::get_id());
    }
    // Reuses one pool for 50 jobs of growing size, so a range lost or repeated between two jobs
    // has many chances to show.
    for (int round = 0; round < 50; ++round) {
        const std::uint64_t count = kParallelThreshold + 1000 * static_cast<std::uint64_t>(round);
        run_job(pool, count, hits);
        // hits has exactly count entries, so this many ones means that no item was missed or run
        // twice.
        EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), static_cast<std::ptrdiff_t>(count)) << round;
    }
    // A stopped pool still has to complete jobs, now on the calling thread.
    pool.stop();
    for (std::thread::id runner : run_job(pool, 4000, hits)) EXPECT_EQ(runner, std::this_thread::get_id());
}

TEST(VertexWorkers, LargeDrawsAreConvertedByThePoolAsOnTheCaller) {
    VertexPool workers(kMaxVertexWorkers);
    VertexPool alone(0);
    VertexConversion parallel(workers);
    VertexConversion serial(alone);
    LightSetup lights;
    for (std::uint32_t count : {383u, 384u, 5000u}) {
        const DrawCall draw = numbered_draw(DrawCall::kTriangleStrip, count);
        const TransformContext context{&draw, &lights, false, false, 1.0f};
        parallel.convert(context);
        serial.convert(context);
        // Compares complete vectors, so the order of the output must not depend on which thread
        // finished first.
        EXPECT_EQ(parallel.vertices(), serial.vertices()) << count;
        // A strip of this length uses all its vertices, several of them in up to three triangles,
        // but each counts once: 5000 vertices give 4998 * 3 = 14,994 outputs and 5000 transforms.
        EXPECT_EQ(parallel.transformed(), count) << count;
    }
}

}  // namespace
}  // namespace kelvra2::gpu
