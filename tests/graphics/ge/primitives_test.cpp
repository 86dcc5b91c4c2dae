// PRIM: the vertices a draw references, its rebased indices, the state
// snapshot it carries and how it advances the vertex or index address.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "graphics/ge/command_processor.hpp"
#include "tests/graphics/ge/support/ge_commands.hpp"
#include "tests/kernel/support/kernel_harness.hpp"

namespace {

using kelvra2::gpu::CommandProcessor;
using kelvra2::gpu::DrawCall;
using kelvra2::test::ge_commands::command;
using kelvra2::test::ge_commands::float_argument;

// The vertex pool, the index buffer and the command address lie apart in guest RAM, so writing
// indices leaves the vertices intact. All three share the upper byte 0x08, which use() relies on
// when it sets one base for both buffers.
constexpr std::uint32_t kVertices = 0x08400000;
constexpr std::uint32_t kIndices = 0x08300000;
constexpr std::uint32_t kCommand = 0x08200000;
// 8-bit positions only: three bytes per vertex, vertex k at (k, k + 1, k + 2)
// modulo 128 in 1/128 steps.
constexpr std::uint32_t kPosition8 = 1u << 7;
// The index format sits in bits 11 and 12 of the vertex type: 1, 2 and 3 select indices of one,
// two and four bytes.
constexpr std::uint32_t kIndex8 = 1u << 11;
constexpr std::uint32_t kIndex16 = 2u << 11;
constexpr std::uint32_t kIndex32 = 3u << 11;
constexpr std::uint32_t kTriangles = 3;

// Each test gets its own guest memory, command processor and list of captured draws. A test sets
// state with use() and set(), issues draws with prim(), then checks both the captured draws and
// the addresses left in the processor.
class Primitives : public ::testing::Test {
protected:
    // The pool holds 80,000 vertices so that the highest index drawn here, 70,001, still lands on
    // patterned data. Byte 7, for example, is component 1 of vertex 2 and holds 2 + 1 = 3.
    Primitives() : memory(quennivar::kRamSize32) {
        cp.set_draw_sink([this](const DrawCall& draw) { draws.push_back(draw); });
        std::vector<std::uint8_t> bytes(3 * 80000);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i / 3 + i % 3) & 0x7F;
        memory.copy_in(kVertices, bytes);
    }

    // State commands run four bytes before kCommand, so a draw that reports kCommand as its
    // address must have taken it from the drawing command itself.
    void set(std::uint32_t opcode, std::uint32_t argument) {
        cp.execute(memory, kCommand - 4, command(opcode, argument));
    }
    // A command argument has 24 bits, so bits 24 to 27 of the address go into the base first:
    // 0x08400000 splits into 0x080000 and 0x400000. The index address gets the same base, so both
    // buffers must lie in the same 16 MB block.
    void use(std::uint32_t vertex_type, std::uint32_t vertices = kVertices, std::uint32_t indices = 0) {
        set(0x10, (vertices >> 8) & 0x0F0000);
        set(0x12, vertex_type);
        set(0x01, vertices & 0xFFFFFF);
        set(0x02, indices & 0xFFFFFF);
        // Sending 0 through the command would still pick up the base, so the field is cleared
        // directly to mean that there is no index address.
        if (indices == 0) cp.index_address = 0;
    }
    // The primitive type goes above bit 16 and the count fills the low 16 bits, so a count must
    // stay below 65,536.
    void prim(std::uint32_t type, std::uint32_t count) {
        cp.execute(memory, kCommand, command(0x04, type << 16 | count));
    }
    // The template argument fixes the width of each index in memory, so it has to match the index
    // format passed to use().
    template <class Index>
    void write_indices(std::initializer_list<Index> indices) {
        std::vector<std::uint8_t> bytes(indices.size() * sizeof(Index));
        std::memcpy(bytes.data(), std::data(indices), bytes.size());
        memory.copy_in(kIndices, bytes);
    }
    // The position of guest vertex k as the decoder gives it.
    static DrawCall::Vertex guest_vertex(std::uint32_t k) {
        // Wraps before dividing, just as the fixture's bytes do: vertex 127 is (127/128, 0,
        // 1/128). The other fields keep their defaults, because the tests compare whole vertices.
        const auto component = [k](std::uint32_t c) { return static_cast<float>((k + c) & 0x7F) / 128.0f; };
        DrawCall::Vertex vertex;
        vertex.x = component(0);
        vertex.y = component(1);
        vertex.z = component(2);
        return vertex;
    }

    quennivar::GuestMemory memory;
    CommandProcessor cp;
    std::vector<DrawCall> draws;
};

TEST_F(Primitives, ANonIndexedDrawTakesTheNextVertices) {
    // Texture coordinates of two 16-bit values take 4 bytes, a 32-bit colour 4 and a float
    // position 12. Three such vertices move the address by 60.
    const std::uint32_t type = 2 | 7 << 2 | 3 << 7;  // 20 bytes per vertex
    use(type);
    prim(kTriangles, 3);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].vertices.size(), 3u);
    EXPECT_TRUE(draws[0].indices.empty());
    EXPECT_EQ(draws[0].vertex_address, kVertices);
    EXPECT_EQ(draws[0].command_address, kCommand);
    EXPECT_TRUE(draws[0].vertex_color);
    EXPECT_EQ(cp.vertex_address, kVertices + 60);
    EXPECT_EQ(cp.draws_decoded, 1u);
}

// The lowest index becomes the first decoded vertex and is subtracted from each index. Indices 7,
// 5, 6 decode vertices 5 to 7 and become 2, 0, 1.
TEST_F(Primitives, AnIndexedDrawDecodesOnlyTheReferencedRange) {
    struct Case {
        std::string name;
        std::uint32_t index_format;
        std::vector<std::uint32_t> indices;
        std::uint32_t first;
        std::vector<std::uint16_t> rebased;
    };
    const Case cases[] = {
        {"8-bit", kIndex8, {7, 5, 6}, 5, {2, 0, 1}},
        {"16-bit", kIndex16, {100, 101, 102}, 100, {0, 1, 2}},
        {"16-bit over the whole range", kIndex16, {65535, 0, 1}, 0, {65535, 0, 1}},
        {"32-bit", kIndex32, {70000, 70001, 70001}, 70000, {0, 1, 1}},
        {"32-bit spanning 65,535 vertices", kIndex32, {1000, 66534}, 1000, {0, 65534}},
        {"32-bit spanning 65,536 vertices, as 16-bit indices can", kIndex32, {1000, 66535, 1000}, 1000, {0, 65535, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        draws.clear();
        // Both addresses are set again for each case, since the previous draw moved the index
        // address.
        use(kPosition8 | c.index_format, kVertices, kIndices);
        const std::uint32_t size = c.index_format == kIndex8 ? 1 : c.index_format == kIndex16 ? 2 : 4;
        // Writes each index low byte first, the guest's order, so 100 as a 16-bit index becomes
        // the bytes 0x64, 0x00.
        for (std::size_t i = 0; i < c.indices.size(); ++i) {
            for (std::uint32_t b = 0; b < size; ++b) {
                memory.write8_checked(kIndices + static_cast<std::uint32_t>(i) * size + b,
                                      static_cast<std::uint8_t>(c.indices[i] >> (8 * b)));
            }
        }
        prim(kTriangles, static_cast<std::uint32_t>(c.indices.size()));
        ASSERT_EQ(draws.size(), 1u);
        EXPECT_EQ(draws[0].indices, c.rebased);
        // Rebased indices start at 0, so the highest one plus one is the number of vertices the
        // draw must carry, including those in the range that no index names.
        std::uint32_t last = 0;
        for (std::uint16_t index : c.rebased) last = std::max<std::uint32_t>(last, index);
        ASSERT_EQ(draws[0].vertices.size(), last + 1);
        EXPECT_EQ(draws[0].vertices.front(), guest_vertex(c.first));
        EXPECT_EQ(draws[0].vertices.back(), guest_vertex(c.first + last));
        // An indexed draw uses up its indices but not its vertices: three 32-bit indices move the
        // index address by 12 and leave the vertex address alone.
        EXPECT_EQ(cp.index_address, kIndices + size * c.indices.size());
        EXPECT_EQ(cp.vertex_address, kVertices);
    }
}

// Rebased 32-bit indices that would not fit in 16 bits drop the draw with
// one line, leaving the addresses where they were.
TEST_F(Primitives, RefusesThirtyTwoBitIndicesSpanningTooManyVertices) {
    struct Case {
        std::string name;
        std::uint32_t low, high;
        std::string line;
    };
    const Case cases[] = {
        {"65,537 vertices", 0, 65536,
         "[ge] Draw at 0x08200000 dropped: its 32-bit indices span 65537 vertices, more than 65536"},
        {"the whole 32-bit range", 0xFFFFFFFF, 0,
         "[ge] Draw at 0x08200000 dropped: its 32-bit indices span 4294967296 vertices, more than 65536"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use(kPosition8 | kIndex32, kVertices, kIndices);
        // The second case puts the larger index first, so the span has to come from the minimum
        // and maximum, not from the order. Its size, 0xFFFFFFFF - 0 + 1, needs more than 32 bits,
        // where it would wrap to 0 and look small enough.
        write_indices<std::uint32_t>({c.low, c.high, c.low});
        // Capturing starts after the setup and anew for each case, so the comparison below sees
        // just what this draw printed.
        kelvra2::test::CerrCapture errors;
        prim(kTriangles, 3);
        EXPECT_EQ(errors.lines(), std::vector<std::string>{c.line});
        EXPECT_TRUE(draws.empty());
        EXPECT_EQ(cp.index_address, kIndices);
        EXPECT_EQ(cp.vertex_address, kVertices);
        EXPECT_EQ(cp.draws_decoded, 0u);
    }
}

TEST_F(Primitives, DrawsNothingWithoutSomethingToDraw) {
    struct Case {
        std::string name;
        std::uint32_t vertex_type, vertices, indices, count;
    };
    const std::uint32_t ram_end = 0x08000000 + quennivar::kRamSize32;
    // In the two cases at the end of RAM the data starts inside and runs out: 6 bytes remain for
    // three vertices of 3 bytes, and 4 bytes for three indices of 2.
    const Case cases[] = {
        {"count 0", kPosition8, kVertices, 0, 0},
        {"vertex address 0", kPosition8, 0, 0, 3},
        {"no component", 0, kVertices, 0, 3},
        {"colour format without meaning", 2 << 2, kVertices, 0, 3},
        {"vertices past the end of RAM", kPosition8, ram_end - 6, 0, 3},
        {"indices past the end of RAM", kPosition8 | kIndex16, kVertices, ram_end - 4, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.vertex_type);
        // The addresses are written straight into the processor because use() would add the base,
        // and the case of vertex address 0 needs a real 0.
        cp.vertex_address = c.vertices;
        cp.index_address = c.indices;
        prim(kTriangles, c.count);
        EXPECT_TRUE(draws.empty());
        EXPECT_EQ(cp.vertex_address, c.vertices);
        EXPECT_EQ(cp.index_address, c.indices);
    }
}

// An index format with no index address draws the next vertices.
TEST_F(Primitives, AnIndexFormatWithoutIndicesDrawsInOrder) {
    use(kPosition8 | kIndex16);
    prim(kTriangles, 4);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_TRUE(draws[0].indices.empty());
    EXPECT_EQ(draws[0].vertices.size(), 4u);
    // Four vertices of 3 bytes make 12; the index format adds nothing to the size of a vertex.
    EXPECT_EQ(cp.vertex_address, kVertices + 12);
}

TEST_F(Primitives, SnapshotsTheStateAtEachDraw) {
    use(kPosition8 | 1u << 23);
    set(0x9C, 0x088000);
    set(0x21, 1);
    set(0x17, 1);
    set(0x5C, 0x334455);
    // The first two draws share all their state and differ in where their vertices start. The
    // third follows a change to the first element of the world matrix.
    prim(6, 2);
    prim(6, 2);
    set(0x3A, 0);
    set(0x3B, float_argument(3.0f));
    prim(6, 2);
    ASSERT_EQ(draws.size(), 3u);
    const auto state_of = [](const DrawCall& d) {
        // The world matrix and the vertex address are left out of this comparison because they are
        // checked separately below. The tuple holds references into the captured draws, so it must
        // not outlive them.
        return std::tie(d.primitive, d.through, d.texture, d.framebuffer, d.blend_depth, d.alpha_test, d.stencil,
                        d.viewport, d.raster, d.vertex_type, d.command_address, d.material_ambient, d.lighting_enabled,
                        d.vertex_color, d.lighting, d.fog, d.view, d.projection, d.texgen);
    };
    EXPECT_TRUE(state_of(draws[0]) == state_of(draws[1]));
    EXPECT_EQ(draws[0].world, draws[1].world);
    EXPECT_EQ(draws[0].framebuffer.address, 0x04088000u);
    EXPECT_TRUE(draws[0].blend_depth.blend_enabled);
    EXPECT_TRUE(draws[0].lighting_enabled);
    EXPECT_EQ(draws[0].lighting.ambient_color, 0x334455u);
    EXPECT_TRUE(draws[0].through);
    EXPECT_EQ(draws[0].primitive, 6);
    EXPECT_EQ(draws[1].vertex_address, kVertices + 6);
    EXPECT_NE(draws[1].world, draws[2].world);
    EXPECT_EQ(draws[2].world[0], 3.0f);
    // The first draw still holds the identity matrix after the later upload, which shows that it
    // carries a copy and not a view of the live state.
    EXPECT_EQ(draws[0].world, kelvra2::gpu::kIdentityMatrix);
}

// Morph weights come from commands 0x2C-0x33, bones from the bone uploads.
TEST_F(Primitives, MorphsAndSkinsWithTheUploadedWeightsAndBones) {
    // The field at bit 18 holds the number of morph targets less one, so 1 means two targets and
    // each vertex takes 6 bytes.
    const std::uint32_t morph2 = 1u << 18;
    use(kPosition8 | morph2);
    set(0x2C, float_argument(0.5f));
    set(0x2D, float_argument(0.5f));
    prim(0, 1);
    ASSERT_EQ(draws.size(), 1u);
    // Targets 0 and 1 are guest vertices 0 and 1 (3 bytes each).
    EXPECT_EQ(draws[0].vertices[0].x, (0.0f + 1.0f / 128) / 2);

    // One 8-bit weight of 0.5, then the position; bone 0 scales by 4.
    const std::uint32_t weight8 = 1u << 9;
    const std::uint32_t skinned_vertex = kVertices + 0x10000;
    // The weight is 64/128 = 0.5 and x is 16/128 = 0.125. Bone 0 scales x to 0.5 and the weight
    // halves that to 0.25; y and z follow the same way.
    memory.copy_in(skinned_vertex, std::vector<std::uint8_t>{64, 0x10, 0x20, 0x30});
    use(kPosition8 | weight8, skinned_vertex);
    set(0x2A, 0);
    // Twelve values fill one bone: three columns of the scale, then a translation of zero.
    for (float value : {4.0f, 0.0f, 0.0f, 0.0f, 4.0f, 0.0f, 0.0f, 0.0f, 4.0f, 0.0f, 0.0f, 0.0f}) {
        set(0x2B, float_argument(value));
    }
    prim(0, 1);
    ASSERT_EQ(draws.size(), 2u);
    const DrawCall::Vertex& skinned = draws[1].vertices[0];
    EXPECT_EQ(skinned.x, 0.25f);
    EXPECT_EQ(skinned.y, 0.5f);
    EXPECT_EQ(skinned.z, 0.75f);
    EXPECT_EQ(cp.vertex_address, skinned_vertex + 4);
}

// What each command adds to the work the list's budget charges: indices
// and vertices read, the renderer's cost of a draw, of a texture's bytes
// and of a change of frame buffer, patch points, and transfer bytes. The
// first draw of a processor changes the frame buffer.
TEST_F(Primitives, ChargesTheWorkOfEachCommandToTheBudget) {
    using namespace kelvra2::gpu;
    // Each case starts with a new processor, so its first draw pays for the frame buffer change as
    // well as for the draw.
    constexpr std::uint64_t kFirstDraw = kWorkPerDraw + kWorkPerFramebufferChange;
    struct Case {
        std::string name;
        std::function<void()> run;
        std::uint64_t work;
    };
    const Case cases[] = {
        {"three vertices", [this] { prim(kTriangles, 3); }, 3 + kFirstDraw},
        {"three indices of three vertices",
         [this] {
             use(kPosition8 | kIndex8, kVertices, kIndices);
             write_indices<std::uint8_t>({7, 5, 6});
             // Indices 5 to 7 span three vertices, so the work counts three indices read and three
             // vertices decoded.
             prim(kTriangles, 3);
         },
         3 + 3 + kFirstDraw},
        {"two draws into one frame buffer",
         [this] {
             prim(kTriangles, 3);
             prim(kTriangles, 3);
         },
         6 + kFirstDraw + kWorkPerDraw},
        {"two draws into two frame buffers",
         [this] {
             prim(kTriangles, 3);
             set(0x9C, 0x088000);
             prim(kTriangles, 3);
         },
         6 + 2 * kFirstDraw},
        {"a draw that asks nothing of the renderer", [this] { prim(kTriangles, 0); }, 0},
        {"a 256 x 256 texture of 8-bit texels",
         [this] {
             set(0x1E, 1);
             set(0xB8, 8 << 8 | 8);
             set(0xC3, 5);
             prim(kTriangles, 3);
         },
         3 + kFirstDraw + 256 * 256 / kTextureBytesPerWork},
        {"a texture in a clear draw is not sampled",
         [this] {
             set(0x1E, 1);
             set(0xB8, 8 << 8 | 8);
             set(0xD3, 1);
             prim(kTriangles, 3);
         },
         3 + kFirstDraw},
        {"a 4 x 4 Bezier patch of 3 x 3 points",
         [this] {
             set(0x36, 1 << 8 | 1);
             // With one division each way the surface has 2 x 2 points. The 16 control points
             // count as vertices read, and the 4 surface points are charged on top of them.
             cp.execute(memory, kCommand, command(0x05, 4 << 8 | 4));
             ASSERT_EQ(draws.size(), 1u);
             ASSERT_EQ(draws[0].vertices.size(), 4u);
         },
         16 + 4 * kWorkPerPatchPoint + kFirstDraw},
        {"a 16 x 16 block transfer of 4-byte pixels",
         [this] {
             set(0xEE, 15 << 10 | 15);
             set(0xEA, 1);
         },
         16 * 16 * 4 / kTransferBytesPerWork},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new processor clears the work total, the state and the remembered frame buffer, so no
        // case inherits costs from the one before. It also loses the sink, which has to be set
        // again before any draw.
        cp = CommandProcessor();
        cp.set_draw_sink([this](const DrawCall& draw) { draws.push_back(draw); });
        draws.clear();
        use(kPosition8);
        c.run();
        // The expected totals have no share for the state commands that use() and the cases send,
        // so those must add no work.
        EXPECT_EQ(cp.work_done, c.work);
    }
}

}  // namespace
