// Whole scenes through the whole path: a display list assembled here runs
// through the GE, its command processor and the start-up sinks into the
// renderer, and the frame buffer's guest bytes after write-back are compared
// with the golden images in goldens/ (PNG). Flat or integer through-mode
// scenes must match exactly, at render scale 1 and 2; interpolated ones
// within a per-channel tolerance. A scene that does not match writes what it
// rendered and a difference image into the build folder and names them.
//
// KELVRA2_UPDATE_GOLDENS=<folder> writes the goldens there instead of
// comparing (scripts/update-render-goldens); the manifest names the Mesa
// version that made them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <optional>
#include <sstream>

#include "graphics/renderer/pixel_formats.hpp"
#include "host/hooks/ge_hooks.hpp"
#include "platform/gpu/headless_context.hpp"
#include "tests/graphics/ge/support/ge_harness.hpp"
#include "tests/graphics/renderer/support/golden_images.hpp"

namespace kelvra2::gpu {
namespace {

namespace fs = std::filesystem;
using test::ge_commands::command;
using test::ge_commands::float_argument;

// The areas sit far enough apart that data growing upward from one does not reach the next: the
// list and the vertices each have 1 MiB. The largest vertex set, the lit sphere, takes 576
// vertices of 24 bytes, under 14 KiB.
constexpr std::uint32_t kFrame = 0x04000000;
constexpr std::uint32_t kList = 0x08A00000;
constexpr std::uint32_t kData = 0x08B00000;
constexpr std::uint32_t kTexture = 0x08C00000;
constexpr std::uint32_t kClut = 0x08C80000;
// Every scene draws inside the top-left kSide x kSide pixels.
constexpr std::uint32_t kSide = 32;

// Vertex type bits.
constexpr std::uint32_t kTexFloat = 3;
constexpr std::uint32_t kColor8888 = 7 << 2;
constexpr std::uint32_t kNormalFloat = 3 << 5;
constexpr std::uint32_t kPositionFloat = 3 << 7;
constexpr std::uint32_t kThrough = 1u << 23;

// Holds the fields a scene can set. Only those selected by the type bits reach guest memory, so a
// field left at its default matters just when its bit is set.
struct Vertex {
    float u = 0, v = 0;
    std::uint32_t color = 0xFFFFFFFF;
    float nx = 0, ny = 0, nz = 0;
    float x = 0, y = 0, z = 0;
};

// A display list and the data it points at, written into guest memory.
class Scene {
public:
    // Scenes start from the same frame buffer and scissor. 479 and 271 are the last column and row
    // of the 480 x 272 screen, inclusive, with the row packed from bit 10 up.
    explicit Scene(quennivar::GuestMemory& memory) : memory_(memory) {
        framebuffer(kFrame, 512, kPixelFormat8888);
        add(0xD4, 0);
        add(0xD5, 479 | (271 << 10));
    }

    // Commands only collect in words_ here. The GE sees none of them until run() copies the list,
    // so build-time order is execution order.
    void add(std::uint32_t opcode, std::uint32_t argument) { words_.push_back(command(opcode, argument)); }
    void add_float(std::uint32_t opcode, float value) { add(opcode, float_argument(value)); }

    // An address needs more bits than one argument holds, so its top byte travels with the stride.
    // For kFrame and a stride of 512 the arguments are 0 and 0x040200.
    void framebuffer(std::uint32_t address, std::uint32_t stride, std::uint32_t format) {
        add(0x9C, address & 0xFFFFFF);
        add(0x9D, ((address >> 24) << 16) | stride);
        add(0xD2, format);
    }

    // Writes the vertices in the layout of the type and draws them.
    void draw(std::uint32_t primitive, std::uint32_t type, const std::vector<Vertex>& vertices) {
        // The vertices go to guest memory now but are read only when run() executes the list, so
        // each draw needs a range of its own that no later draw overwrites.
        const std::uint32_t address = place_vertices(type, vertices);
        // Bits 24 to 27 of the address move to bits 16 to 19 and go first, as the next command
        // carries only the low 24 bits. For 0x08B00000 the two arguments are 0x080000 and
        // 0xB00000.
        add(0x10, (address >> 8) & 0x0F0000);
        add(0x01, address & 0xFFFFFF);
        add(0x12, type);
        // The count shares the argument with the primitive and has the low 16 bits, so a single
        // draw must stay below 65536 vertices or it would change the primitive.
        add(0x04, (primitive << 16) | static_cast<std::uint32_t>(vertices.size()));
    }

    // Writes texture coordinates, colour, normal and position in that order, the order the GE
    // reads them in. The tests look only at whether a field is present and then write 32-bit
    // words, so the type must ask for float coordinates and 8888 colours. A kSpriteType vertex
    // takes 2 + 1 + 3 words, 24 bytes.
    std::uint32_t place_vertices(std::uint32_t type, const std::vector<Vertex>& vertices) {
        const std::uint32_t address = next_data_;
        for (const Vertex& vertex : vertices) {
            if ((type & 3) != 0) put_floats({vertex.u, vertex.v});
            if ((type & (7 << 2)) != 0) put_word(vertex.color);
            if ((type & (3 << 5)) != 0) put_floats({vertex.nx, vertex.ny, vertex.nz});
            put_floats({vertex.x, vertex.y, vertex.z});
        }
        return address;
    }

    // A 32 x 32 viewport at the top-left, clip x and y from -1 to 1, depth
    // 0 at z = -1 and 65535 at z = 1; identity matrices.
    void small_viewport() {
        // The y scale is negative because clip y points up and rows count down: y = 1 lands on
        // 2048 + 16 - 16 = 2048, row 0 once the offset is taken off, and y = -1 on row 32.
        const float half = kSide / 2.0f;
        add_float(0x42, half);
        add_float(0x43, -half);
        add_float(0x44, 32767.5f);
        add_float(0x45, 2048.0f + half);
        add_float(0x46, 2048.0f + half);
        add_float(0x47, 32767.5f);
        // The offset has four fraction bits, hence the shift. It takes away the 2048 that the
        // viewport centre adds, which puts the viewport at the frame buffer's origin.
        add(0x4C, 2048 << 4);
        add(0x4D, 2048 << 4);
    }

    // Width and height are passed as powers of two, so 5 and 4 mean 32 x 16, while the buffer
    // width is in texels. Nearest filtering and clamping keep sampled colours equal to stored
    // texels, which the exact scenes depend on.
    void texture(std::uint32_t address, std::uint32_t format, std::uint32_t width_log2, std::uint32_t height_log2,
                 std::uint32_t buffer_width) {
        add(0x1E, 1);
        add(0xA0, address & 0xFFFFFF);
        add(0xA8, ((address >> 24) << 16) | buffer_width);
        add(0xB8, width_log2 | (height_log2 << 8));
        add(0xC3, format);
        add(0xC6, 0);             // nearest
        add(0xC7, 1 | (1 << 8));  // clamp
    }

    // The palette address is split like the frame buffer's. The 0xFF in bits 8 to 15 is the index
    // mask, so no bit of a texel's index is dropped.
    void clut(std::uint32_t address, std::uint32_t format) {
        add(0xB0, address & 0xFFFFFF);
        add(0xB1, (address >> 24) << 16);
        add(0xC5, format | (0xFF << 8));
    }

    // Light n: type, kind, position, colours.
    void light(std::uint32_t n, std::uint32_t type, std::uint32_t kind, std::array<float, 3> position,
               std::uint32_t diffuse, std::uint32_t specular) {
        // The registers lie in banks with a fixed step per light: one for switches and types,
        // three for positions and colours. So n must be 0 to 3; at n = 4 the position would fall
        // on 0x6F, where the spot directions begin.
        add(0x18 + n, 1);
        add(0x5F + n, kind | (type << 8));
        for (std::uint32_t c = 0; c < 3; ++c) add_float(0x63 + 3 * n + c, position[c]);
        add(0x90 + 3 * n, diffuse);
        add(0x91 + 3 * n, specular);
    }

    // Runs the list through the GE; the sinks must be set.
    void run(ge::Ge& ge) {
        // These two commands end the list, so run() comes last and once per scene: anything added
        // afterwards would lie behind the end.
        add(0x0F, 0);
        add(0x0C, 0);
        test::ge_commands::write_words(memory_, kList, words_);
        ge.enqueue_list(kList, 0, -1, 0, false);
    }

private:
    void put_word(std::uint32_t value) {
        memory_.write32_checked(next_data_, value);
        next_data_ += 4;
    }
    // Copies the bit pattern of each float unchanged, so the GE reads the very value the scene
    // gave.
    void put_floats(std::initializer_list<float> values) {
        for (float value : values) {
            std::uint32_t bits;
            std::memcpy(&bits, &value, 4);
            put_word(bits);
        }
    }

    quennivar::GuestMemory& memory_;
    std::vector<std::uint32_t> words_;
    // Only ever moves forward, a word at a time. That keeps the vertex data word-aligned and the
    // ranges of separate draws apart.
    std::uint32_t next_data_ = kData;
};

// The depth comes last, after u and v, so a caller that wants only a depth must still pass both
// texture coordinates.
Vertex corner(float x, float y, std::uint32_t color, float u = 0, float v = 0, float z = 0) {
    Vertex vertex;
    vertex.x = x;
    vertex.y = y;
    vertex.z = z;
    vertex.u = u;
    vertex.v = v;
    vertex.color = color;
    return vertex;
}

// In through mode positions are already pixels and texture coordinates texels, so no matrix or
// viewport takes part and integer corners stay integers.
constexpr std::uint32_t kSpriteType = kTexFloat | kColor8888 | kPositionFloat | kThrough;

// Two opposite corners make a sprite, with the right and bottom edges left out, so neighbours that
// share an edge neither overlap nor leave a gap. It is drawn under whatever state the scene has
// added so far.
void sprite(Scene& scene, float x0, float y0, float x1, float y1, std::uint32_t color, float z = 0) {
    scene.draw(DrawCall::kSprites, kSpriteType, {corner(x0, y0, color, 0, 0, z), corner(x1, y1, color, 0, 0, z)});
}

// The PSP's 16-byte x 8-row swizzle of linear texel rows.
std::vector<std::uint8_t> swizzle(const std::vector<std::uint8_t>& linear, std::uint32_t row_bytes,
                                  std::uint32_t height) {
    // Needs rows of a multiple of 16 bytes and a height that is a multiple of 8; a remainder would
    // not be copied and would stay zero.
    std::vector<std::uint8_t> swizzled(linear.size());
    for (std::uint32_t by = 0; by < height / 8; ++by) {
        for (std::uint32_t bx = 0; bx < row_bytes / 16; ++bx) {
            for (std::uint32_t k = 0; k < 8; ++k) {
                // A block is 8 rows of 16 bytes, stored as 128 bytes in a run. With 32-byte rows,
                // row k = 1 of the second block goes from linear byte 16 + 32 = 48 to swizzled
                // byte 128 + 16 = 144.
                std::memcpy(&swizzled[128 * (by * row_bytes / 16 + bx) + 16 * k],
                            &linear[16 * bx + row_bytes * (8 * by + k)], 16);
            }
        }
    }
    return swizzled;
}

// ---- The scenes ----

void clut4_swizzled_sprite(Scene& scene, quennivar::GuestMemory& memory) {
    // 32 x 16 texels of 4 bits, index (x + 2y) mod 16, stored swizzled.
    std::vector<std::uint8_t> linear(16 * 16);
    // A byte holds two texels, the left one in the low four bits. At x = 2, y = 1 the indices are
    // 4 and 5, so byte 17 becomes 0x54.
    for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 32; x += 2) {
            const std::uint32_t low = (x + 2 * y) % 16;
            const std::uint32_t high = (x + 1 + 2 * y) % 16;
            linear[y * 16 + x / 2] = static_cast<std::uint8_t>(low | (high << 4));
        }
    }
    memory.copy_in(kTexture, swizzle(linear, 16, 16));
    // The sixteen entries all differ, so a wrong index shows as a wrong colour. Entry 15 is red
    // 240, green 15, blue 120.
    for (std::uint32_t i = 0; i < 16; ++i)
        memory.write32_checked(kClut + 4 * i, rgba(i * 16, 255 - i * 16, i * 8, 255));
    scene.texture(kTexture, 4, 5, 4, 32);
    scene.add(0xC2, 1);
    scene.clut(kClut, kPixelFormat8888);
    scene.add(0xC9, 3 | (1 << 8));  // replace, texture alpha
    // The texture span equals the pixel span, 32 x 16, so each texel falls on exactly one pixel.
    scene.draw(DrawCall::kSprites, kSpriteType, {corner(0, 0, 0xFFFFFFFF, 0, 0), corner(32, 16, 0xFFFFFFFF, 32, 16)});
}

void texture_functions(Scene& scene, quennivar::GuestMemory& memory) {
    // The four texels have different alphas, from 0xFF down to 0, so one sprite shows how a
    // function treats opaque, partly opaque and transparent texels. Two texels over six pixels
    // give each a 3 x 3 block.
    const std::uint32_t texels[4] = {0xFF2080F0, 0x80F04010, 0x4010F080, 0x00FFFFFF};
    for (std::uint32_t i = 0; i < 4; ++i) memory.write32_checked(kTexture + 4 * i, texels[i]);
    scene.texture(kTexture, 3, 1, 1, 2);
    scene.add(0xCA, 0x40FF20);
    for (std::uint32_t function = 0; function < 5; ++function) {
        // The function number is in the low bits and bit 8 selects texture alpha. Bit 16 goes only
        // with function 4 in this row; the row below draws function 4 without it, so both forms
        // are in the golden.
        scene.add(0xC9, function | (1 << 8) | (function == 4 ? 1 << 16 : 0));
        const float x = 6.0f * function;
        scene.draw(DrawCall::kSprites, kSpriteType,
                   {corner(x, 0, 0xC0806040, 0, 0), corner(x + 6, 6, 0xC0806040, 2, 2)});
        // The same without texture alpha, one row down.
        scene.add(0xC9, function);
        scene.draw(DrawCall::kSprites, kSpriteType,
                   {corner(x, 8, 0x60406080, 0, 0), corner(x + 6, 14, 0x60406080, 2, 2)});
    }
}

void alpha_test(Scene& scene, quennivar::GuestMemory&) {
    // Drawn before the test is switched on, so a strip whose pixels are rejected shows this grey.
    sprite(scene, 0, 0, 32, 32, 0xFF202020);
    scene.add(0x22, 1);
    struct Case {
        std::uint32_t function, reference, mask, alpha;
    };
    // The references sit on the boundaries: function 7, greater or equal, rejects 0x7F and accepts
    // 0x80. In the seventh case alpha 0xFF equals 0x0F only after both go through the mask 0x0F.
    // The last function, 0, never passes.
    const Case cases[] = {
        {7, 0x80, 0xFF, 0x7F}, {7, 0x80, 0xFF, 0x80}, {2, 0x40, 0xFF, 0x40}, {3, 0x40, 0xFF, 0x40},
        {4, 0x40, 0xFF, 0x3F}, {6, 0x40, 0xFF, 0x40}, {2, 0x0F, 0x0F, 0xFF}, {0, 0x00, 0xFF, 0xFF},
    };
    for (std::uint32_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // Eight strips of four pixels fill the 32 columns. The seventh case packs to 0x0F0F02.
        scene.add(0xDB, c.function | (c.reference << 8) | (c.mask << 16));
        const float x = 4.0f * i;
        sprite(scene, x, 0, x + 4, 32, (c.alpha << 24) | 0x30E0F0);
    }
}

void blend_equations(Scene& scene, quennivar::GuestMemory&) {
    // The background goes in before blending is enabled, so its colour is stored as given and the
    // blends have a known destination.
    sprite(scene, 0, 0, 32, 32, 0xFF406080);
    scene.add(0x21, 1);
    // Stops at 4 because the renderer refuses equation 5 with these factors, which
    // render_targets_test.cpp checks. The five strips take 30 columns and leave the last two as
    // background.
    for (std::uint32_t equation = 0; equation < 5; ++equation) {
        scene.add(0xDF, 2 | (3 << 4) | (equation << 8));  // source alpha, inverse source alpha
        const float x = 6.0f * equation;
        sprite(scene, x, 0, x + 6, 16, 0x40C02010);
    }
    // Fixed factors: one and one, then zero and one.
    scene.add(0xE0, 0xFFFFFF);
    // With both fixed factors at one the colours add up: 0x102030 over 0x406080 gives 0x5080B0.
    // With the source factor at zero, in the right half, the background must come through
    // unchanged.
    scene.add(0xE1, 0xFFFFFF);
    scene.add(0xDF, 10 | (10 << 4));
    sprite(scene, 0, 16, 16, 32, 0xFF102030);
    scene.add(0xE0, 0);
    sprite(scene, 16, 16, 32, 32, 0xFF102030);
}

void fog(Scene& scene, quennivar::GuestMemory&) {
    scene.small_viewport();
    scene.add(0x1F, 1);
    // Fog factor (z + 1) / 2: none at z = 1, full at z = -1.
    scene.add_float(0xCD, 1.0f);
    scene.add_float(0xCE, 0.5f);
    scene.add(0xCF, 0x2080FF);
    const std::uint32_t type = kColor8888 | kPositionFloat;
    // The depths give the corners fog factors of 1, 0, 0.75 and 0.25, in list order. Values
    // between them are interpolated, so the scene is compared with a tolerance.
    scene.draw(DrawCall::kTriangleStrip, type,
               {corner(-1, 1, 0xFFFFFFFF, 0, 0, 1), corner(1, 1, 0xFF00FF00, 0, 0, -1),
                corner(-1, -1, 0xFFFF0000, 0, 0, 0.5f), corner(1, -1, 0xFFFFFFFF, 0, 0, -0.5f)});
}

void lit_sphere(Scene& scene, quennivar::GuestMemory&) {
    scene.small_viewport();
    scene.add(0x23, 1);
    // The depth buffer starts at 0, the far end of this viewport, so the first fragment at a pixel
    // passes and the near side of the sphere wins whatever the triangle order.
    scene.add(0xDE, 7);  // greater or equal: nearer is larger here
    scene.add(0x17, 1);
    scene.add(0x55, 0x102030);
    scene.add(0x58, 0xFF);
    scene.add(0x56, 0xC0C0C0);
    scene.add(0x57, 0xFFFFFF);
    scene.add(0x54, 0x080808);
    scene.add_float(0x5B, 8.0f);
    scene.add(0x5C, 0x202020);
    scene.add(0x5D, 0xFF);
    // Between them the four lights use types 0, 1 and 2 and kinds 0, 1 and 2, so the golden covers
    // each of these paths at once.
    scene.light(0, 0, 1, {1, 1, 1}, 0x806040, 0xFFFFFF);
    scene.light(1, 1, 0, {-2, 0, 1}, 0x20C020, 0);
    scene.add_float(0x7B + 3, 1.0f);
    scene.add_float(0x7B + 4, 0.1f);
    scene.light(2, 2, 1, {0, -2, 2}, 0x2020FF, 0x8080FF);
    // Light 2 stands at (0, -2, 2) and this vector points from there to the sphere's centre.
    // Directions have three registers per light, hence the 6; the two single values after it have
    // one, hence the 2.
    for (std::uint32_t c = 0; c < 3; ++c) scene.add_float(0x6F + 6 + c, std::array<float, 3>{0, 1, -1}[c]);
    scene.add_float(0x87 + 2, 2.0f);
    scene.add_float(0x8B + 2, 0.5f);
    scene.add(0x8F + 6, 0x101010);
    scene.light(3, 0, 2, {-1, 1, 0.5f}, 0x404040, 0);

    std::vector<Vertex> triangles;
    constexpr int kRings = 8;
    constexpr int kSegments = 12;
    // The normal is the unit vector from the centre and the position is 0.9 of it, which keeps the
    // sphere inside the clip range. Ring 0 is the top pole, ring 8 the bottom one; ring 4, segment
    // 0 gives x = 0.9 with y near 0.
    auto point = [](int ring, int segment) {
        const float theta = std::numbers::pi_v<float> * static_cast<float>(ring) / kRings;
        const float phi = 2.0f * std::numbers::pi_v<float> * static_cast<float>(segment) / kSegments;
        Vertex vertex;
        vertex.nx = std::sin(theta) * std::cos(phi);
        vertex.ny = std::cos(theta);
        vertex.nz = std::sin(theta) * std::sin(phi);
        vertex.x = 0.9f * vertex.nx;
        vertex.y = 0.9f * vertex.ny;
        vertex.z = 0.9f * vertex.nz;
        return vertex;
    };
    // Each of the 96 cells becomes two triangles. In the first and last ring two corners of a cell
    // meet at the pole, so one of the two has no area. Segment 12 closes the seam at a full turn.
    for (int ring = 0; ring < kRings; ++ring) {
        for (int segment = 0; segment < kSegments; ++segment) {
            const Vertex a = point(ring, segment), b = point(ring + 1, segment);
            const Vertex c = point(ring, segment + 1), d = point(ring + 1, segment + 1);
            triangles.insert(triangles.end(), {a, b, c, c, b, d});
        }
    }
    scene.draw(DrawCall::kTriangles, kNormalFloat | kPositionFloat, triangles);
}

void bezier_patch(Scene& scene, quennivar::GuestMemory&) {
    scene.small_viewport();
    std::vector<Vertex> points;
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            Vertex vertex;
            vertex.x = -1.0f + 2.0f * static_cast<float>(column) / 3.0f;
            // The raised point lies above the clip range at y = 1.13, but an inner control point
            // only pulls the surface: its greatest weight is (4/9) squared, about 0.2, so the
            // patch moves by at most about 0.16.
            vertex.y = 1.0f - 2.0f * static_cast<float>(row) / 3.0f + (column == 1 && row == 1 ? 0.8f : 0.0f);
            vertex.color =
                rgba(85 * static_cast<std::uint32_t>(column), 85 * static_cast<std::uint32_t>(row), 200, 255);
            points.push_back(vertex);
        }
    }
    // Uses place_vertices() and not draw(), because the points feed the patch command at the end
    // and must not also be drawn as a primitive.
    const std::uint32_t address = scene.place_vertices(kColor8888 | kPositionFloat, points);
    scene.add(0x10, (address >> 8) & 0x0F0000);
    scene.add(0x01, address & 0xFFFFFF);
    scene.add(0x12, kColor8888 | kPositionFloat);
    scene.add(0x36, 6 | (6 << 8));
    scene.add(0x37, 0);
    scene.add(0x05, 4 | (4 << 8));
}

void clear_with_masks(Scene& scene, quennivar::GuestMemory&) {
    sprite(scene, 0, 0, 32, 32, 0xFF0000FF);
    // Colour only, alpha only, then depth only.
    scene.add(0xD3, 1 | (1 << 8));
    sprite(scene, 0, 0, 16, 16, 0x00FF0000);
    scene.add(0xD3, 1 | (2 << 8));
    sprite(scene, 16, 0, 32, 16, 0x00FF0000);
    scene.add(0xD3, 1 | (4 << 8));
    sprite(scene, 0, 16, 16, 32, 0x00FF0000, 30000);
    // Clear mode has to end first, as the last sprite must go through the depth test. Only the
    // lower left quarter holds depth 30000, so only that turns green.
    scene.add(0xD3, 0);
    // Only the pixels whose depth the last clear set pass an equal test.
    scene.add(0x23, 1);
    scene.add(0xDE, 2);
    sprite(scene, 0, 0, 32, 32, 0xFF00FF00, 30000);
}

struct SceneCase {
    const char* name;
    std::function<void(Scene&, quennivar::GuestMemory&)> build;
    // 0: compared by digest at scales 1 and 2; otherwise the tolerance.
    int tolerance;
};

// The analytic tests below take entries 0 and 4 by position, so a new scene belongs at the end or
// those indices must change with it. The names also serve as golden file names and test names.
const SceneCase kScenes[] = {
    {"clut4_swizzled_sprite", clut4_swizzled_sprite, 0},
    {"texture_functions", texture_functions, 0},
    {"alpha_test", alpha_test, 0},
    {"blend_equations", blend_equations, 0},
    {"clear_with_masks", clear_with_masks, 0},
    {"fog", fog, 2},
    {"lit_sphere", lit_sphere, 3},
    {"bezier_patch", bezier_patch, 2},
};

std::string mesa_version(NativeRenderer& renderer) { return renderer.device().version(); }

class GoldenScenes : public ::testing::TestWithParam<SceneCase> {
protected:
    // The context must exist before the first renderer is built and outlive the last one, so it is
    // held for the whole suite and not per test.
    static void SetUpTestSuite() { context_.emplace(true); }
    static void TearDownTestSuite() { context_.reset(); }

    // The top-left kSide x kSide pixels of the frame buffer after the scene.
    std::vector<std::uint8_t> render(const SceneCase& scene_case, float scale, std::string* version = nullptr) {
        test::GeHarness harness;
        NativeRenderer renderer;
        renderer.set_render_scale(scale);
        // Both sinks must be in place before the list runs, since enqueue_list() reaches the
        // renderer only through them.
        harness.ge.processor.set_draw_sink(host::draw_sink(renderer, harness.runtime()));
        harness.ge.processor.set_transfer_sink(host::transfer_sink(renderer, harness.runtime()));
        Scene scene(harness.memory());
        scene_case.build(scene, harness.memory());
        scene.run(harness.ge);
        // A failure inside the GE shows up as a stop request. The draw count guards against a
        // scene that drew nothing and would leave only an empty picture to compare.
        EXPECT_FALSE(harness.runtime().stop_requested()) << harness.runtime().stop_message();
        EXPECT_GT(renderer.draw_count(), 0u);
        // Pixels stay in the renderer's target until written back; without this the copy below
        // would read old guest memory.
        renderer.flush_framebuffers(harness.memory());
        if (version != nullptr) *version = mesa_version(renderer);
        std::vector<std::uint8_t> crop(kSide * kSide * 4);
        for (std::uint32_t y = 0; y < kSide; ++y) {
            // Rows are 2048 bytes apart in the frame buffer and 128 in the crop, so row 1 goes
            // from 0x04000800 to offset 128.
            harness.memory().copy_out(kFrame + 4 * 512 * y, std::span(crop).subspan(4 * kSide * y, 4 * kSide));
        }
        return crop;
    }

    static inline std::optional<HeadlessContext> context_;
};

fs::path golden_folder() { return fs::path(KELVRA2_GOLDEN_DIR); }

std::map<std::string, std::string> read_manifest(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    std::ifstream in(folder / "manifest.txt");
    std::string line;
    // A missing file gives an empty map. Lines without ": " are skipped, the first one found
    // splits the line, and a repeated key keeps its last value.
    while (std::getline(in, line)) {
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos) entries[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return entries;
}

void write_manifest_entry(const fs::path& folder, const std::string& key, const std::string& value) {
    // Reads the old entries before the file is opened for truncation, which would lose them; other
    // keys survive this way.
    std::map<std::string, std::string> entries = read_manifest(folder);
    entries[key] = value;
    std::ofstream out(folder / "manifest.txt", std::ios::trunc);
    for (const auto& [name, text] : entries) out << name << ": " << text << '\n';
}

test::RgbaImage frame_image(std::vector<std::uint8_t> crop) { return {kSide, kSide, std::move(crop)}; }

const test::GoldenFolders kFolders{golden_folder(), fs::path(KELVRA2_GOLDEN_FAILURE_DIR)};

TEST_P(GoldenScenes, MatchesItsGolden) {
    const SceneCase& scene_case = GetParam();
    std::string version;
    const test::RgbaImage image = frame_image(render(scene_case, 1.0f, &version));

    if (const char* update = std::getenv("KELVRA2_UPDATE_GOLDENS")) {
        const fs::path folder(update);
        fs::create_directories(folder);
        write_manifest_entry(folder, "mesa", version);
        ASSERT_TRUE(test::write_png(folder / (std::string(scene_case.name) + ".png"), image));
        // Ends the test here, so a run that writes goldens never compares with the old ones.
        GTEST_SKIP() << "golden written to " << folder;
    }

    const std::map<std::string, std::string> manifest = read_manifest(golden_folder());
    // The driver versions go into the failure text because interpolated colours may differ between
    // drivers; a manifest without the entry gives "?".
    const std::string made_with =
        "goldens made with " + (manifest.contains("mesa") ? manifest.at("mesa") : "?") + ", running " + version;
    const std::string name = scene_case.name;
    const std::string failure = test::compare_with_golden(name, name, image, scene_case.tolerance, kFolders);
    EXPECT_TRUE(failure.empty()) << failure << "\n" << made_with;
    // Exact scenes come out the same at every render scale.
    if (scene_case.tolerance == 0) {
        // Compared with the same golden but under its own second name, so the pictures of a
        // failure at scale 2 do not replace those at scale 1.
        const std::string scaled =
            test::compare_with_golden(name, name + ".scale2", frame_image(render(scene_case, 2.0f)), 0, kFolders);
        EXPECT_TRUE(scaled.empty()) << scaled << "\n" << made_with;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, GoldenScenes, ::testing::ValuesIn(kScenes),
                         [](const ::testing::TestParamInfo<SceneCase>& info) { return std::string(info.param.name); });

// The analytic content of two scenes, so that their goldens are known to be
// right and not only unchanged.
TEST_F(GoldenScenes, SwizzledPaletteSpriteShowsEachTexelOnce) {
    // Works out the expected colours from the index formula and needs no file. At x = 3, y = 1 the
    // index is 5 and the pixel red 80, green 175, blue 40.
    const std::vector<std::uint8_t> image = render(kScenes[0], 1.0f);
    for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 32; ++x) {
            const std::uint32_t i = (x + 2 * y) % 16;
            std::uint32_t pixel;
            std::memcpy(&pixel, &image[4 * (y * kSide + x)], 4);
            ASSERT_EQ(pixel, rgba(i * 16, 255 - i * 16, i * 8, 255)) << x << "," << y;
        }
    }
}

TEST_F(GoldenScenes, ClearMasksKeepTheChannelsTheyExclude) {
    const std::vector<std::uint8_t> image = render(kScenes[4], 1.0f);
    auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        std::uint32_t value;
        std::memcpy(&value, &image[4 * (y * kSide + x)], 4);
        return value;
    };
    EXPECT_EQ(pixel(4, 4), 0xFFFF0000u);    // colour cleared, alpha kept
    EXPECT_EQ(pixel(20, 4), 0x000000FFu);   // alpha cleared, colour kept
    EXPECT_EQ(pixel(4, 20), 0xFF00FF00u);   // depth set: the equal test passes
    EXPECT_EQ(pixel(20, 20), 0xFF0000FFu);  // untouched depth: it fails
}

}  // namespace
}  // namespace kelvra2::gpu
