// Vertex decoding: layouts, scaling, colours, morphing and skinning of the
// generic decoder, and the specialised decoders against it byte for byte.

#include "graphics/ge/vertex_decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/error.hpp"
#include "tests/graphics/ge/support/ge_commands.hpp"

namespace {

using kelvra2::gpu::BoneMatrices;
using kelvra2::gpu::decode_vertices;
using kelvra2::gpu::MorphWeights;
using kelvra2::gpu::vertex_layout;
using kelvra2::gpu::VertexLayout;
using Vertex = kelvra2::gpu::DrawCall::Vertex;

// Guest address where decode() puts its vertex bytes unless a test passes another one.
constexpr std::uint32_t kData = 0x08100000;

// Vertex type fields.
constexpr std::uint32_t tc(std::uint32_t f) { return f; }
constexpr std::uint32_t color(std::uint32_t f) { return f << 2; }
constexpr std::uint32_t normal(std::uint32_t f) { return f << 5; }
constexpr std::uint32_t position(std::uint32_t f) { return f << 7; }
// The format sits in bits 9-10 and the count, stored less one, from bit 14: weights(3, 2) is 0x600
// | 0x4000 = 0x4600. The count must be at least 1, because 0 would wrap and set the bits above as
// well.
constexpr std::uint32_t weights(std::uint32_t f, std::uint32_t count) { return f << 9 | (count - 1) << 14; }
// Stored less one like the weight count, so a type without this field has one morph target.
constexpr std::uint32_t morphs(std::uint32_t count) { return (count - 1) << 18; }
constexpr std::uint32_t kThrough = 1u << 23;

// Gives each test its own guest memory, since GoogleTest builds a new fixture object per test.
class VertexDecoding : public ::testing::Test {
protected:
    VertexDecoding() : memory(quennivar::kRamSize32) {}

    // Copies the bytes to guest memory and decodes them from there, so a test goes through the
    // same address lookup as a draw. Null bones mean no skinning and null morph weights mean no
    // morphing.
    std::vector<Vertex> decode(std::uint32_t type, const std::vector<std::uint8_t>& bytes, std::uint32_t count = 1,
                               const BoneMatrices* bones = nullptr, const MorphWeights* morph = nullptr,
                               std::uint32_t address = kData) {
        memory.copy_in(address, bytes);
        std::vector<Vertex> out;
        // The return value is the stride of one vertex, whatever the count, and has to agree with
        // the layout computed from the type alone.
        EXPECT_EQ(decode_vertices(memory, address, type, count, out, bones, morph), vertex_layout(type).stride);
        return out;
    }

    quennivar::GuestMemory memory;
};

// Packs the floats back to back in host byte order, without padding, so callers must list
// components in vertex order and add any padding themselves.
std::vector<std::uint8_t> floats(std::initializer_list<float> values) {
    std::vector<std::uint8_t> bytes(values.size() * 4);
    std::size_t at = 0;
    for (float value : values) {
        std::memcpy(bytes.data() + at, &value, 4);
        at += 4;
    }
    return bytes;
}

TEST(VertexLayout, PlacesEachComponentOnItsOwnAlignment) {
    struct Case {
        std::string name;
        std::uint32_t type;
        std::uint32_t texcoord, color, normal, position, stride;
    };
    // Columns after the type are the offsets of uv, colour, normal and position, then the stride.
    // In the three-weight case the weights take bytes 0-2 and uv 3-4, the 16-bit colour moves up
    // from 5 to 6, the normal starts at 8 and the position at 11, ending at 14. In the
    // two-float-weight case the position ends at 22, and the float alignment rounds the stride up
    // to 24.
    const Case cases[] = {
        {"16-bit uv, 8888 colour, float position", tc(2) | color(7) | position(3), 0, 4, 0, 8, 20},
        {"8-bit position only", position(1), 0, 0, 0, 0, 3},
        {"16-bit position only", position(2), 0, 0, 0, 0, 6},
        {"one 16-bit weight and a 16-bit position", weights(2, 1) | position(2), 0, 0, 0, 2, 8},
        {"three 8-bit weights, 8-bit uv, 565, 8-bit normal and position",
         weights(1, 3) | tc(1) | color(4) | normal(1) | position(1), 3, 6, 8, 11, 14},
        {"two float weights, 4444, 16-bit normal and position", weights(3, 2) | color(6) | normal(2) | position(2), 0,
         8, 10, 16, 24},
        {"colour formats 1 to 3 are none", color(2) | position(1), 0, 0, 0, 0, 3},
        {"two morph targets of a float position", morphs(2) | position(3), 0, 0, 0, 0, 24},
        {"no component", 0, 0, 0, 0, 0, 0},
        {"an index format alone", 2u << 11, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VertexLayout layout = vertex_layout(c.type);
        EXPECT_EQ(layout.stride, c.stride);
        // An offset is compared only when the type has that component; the zeros in the table for
        // absent ones are fillers.
        if ((c.type & 3) != 0) {
            EXPECT_EQ(layout.texcoord_offset, c.texcoord);
        }
        if (layout.has_color()) {
            EXPECT_EQ(layout.color_offset, c.color);
        }
        if (layout.normal_format != 0) {
            EXPECT_EQ(layout.normal_offset, c.normal);
        }
        if (layout.position_format != 0) {
            EXPECT_EQ(layout.position_offset, c.position);
        }
    }
}

TEST(VertexColor, ExpandsEachFormatToRgba8) {
    using kelvra2::gpu::expand_vertex_color;
    // Red is in the low bits of the source and in the low byte of the result. Format 4 has no
    // alpha bits, so alpha comes out as 0xFF.
    EXPECT_EQ(expand_vertex_color(0x001F, 4), 0xFF0000FFu);
    EXPECT_EQ(expand_vertex_color(0x07E0, 4), 0xFF00FF00u);
    EXPECT_EQ(expand_vertex_color(0x0821, 4), 0xFF080408u);  // 1 -> 8 (5 bits), 1 -> 4 (6 bits)
    // Format 5 has a single alpha bit, the top one: clear gives alpha 0 and set gives 0xFF.
    EXPECT_EQ(expand_vertex_color(0x7FFF, 5), 0x00FFFFFFu);
    EXPECT_EQ(expand_vertex_color(0xFFFF, 5), 0xFFFFFFFFu);
    // Each 4-bit digit is doubled, and the lowest digit is red: 4, 3, 2, 1 become 0x44, 0x33,
    // 0x22, 0x11.
    EXPECT_EQ(expand_vertex_color(0x1234, 6), 0x11223344u);
    EXPECT_EQ(expand_vertex_color(0x80402010, 7), 0x80402010u);
}

TEST_F(VertexDecoding, ScalesEachFormat) {
    struct Case {
        std::string name;
        std::uint32_t type;
        std::vector<std::uint8_t> bytes;
        Vertex expected;
    };
    // Takes uv and colour ahead of the normal, unlike the member order of Vertex, so that most
    // cases can leave the normal out. The defaults are what a type without those components
    // decodes to: zeros and opaque white.
    const auto vertex = [](float x, float y, float z, float u = 0, float v = 0, std::uint32_t rgba = 0xFFFFFFFF,
                           float nx = 0, float ny = 0,
                           float nz = 0) { return Vertex{x, y, z, nx, ny, nz, u, v, rgba}; };
    // Values are little endian. For the signed fractions, bytes 00 80 are 0x8000 = -32768, and
    // divided by 32768 that is -1. The uv components are unsigned, so the same bytes give +1
    // there, or 32768 texels in through mode, where 44, 1 is 44 + 256 = 300.
    const Case cases[] = {
        {"16-bit position in through mode: x and y signed, z unsigned",
         kThrough | position(2),
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         vertex(-1, -1, 65535)},
        {"16-bit position: signed fractions",
         position(2),
         {0x00, 0x80, 0x00, 0x40, 0xFF, 0x7F},
         vertex(-1.0f, 0.5f, 32767.0f / 32768.0f)},
        {"8-bit position", position(1), {0x40, 0x80, 0x01}, vertex(0.5f, -1.0f, 1.0f / 128)},
        {"8-bit position in through mode", kThrough | position(1), {0x40, 0x80, 0xFF}, vertex(64, -128, -1)},
        {"8-bit uv divided by 128 in through mode too",
         kThrough | tc(1) | position(1),
         {0x80, 0x40, 1, 2, 3},
         vertex(1, 2, 3, 1.0f, 0.5f)},
        {"16-bit uv: texels in through mode",
         kThrough | tc(2) | position(2),
         {44, 1, 0x00, 0x80, 0, 0, 0, 0, 0, 0},
         vertex(0, 0, 0, 300, 32768)},
        {"16-bit uv: fractions otherwise",
         tc(2) | position(2),
         {0x00, 0x80, 0x00, 0x40, 0, 0, 0, 0, 0, 0},
         vertex(0, 0, 0, 1.0f, 0.5f)},
        {"8-bit normal",
         normal(1) | position(1),
         {0x80, 0x40, 0x00, 0, 0, 0},
         vertex(0, 0, 0, 0, 0, 0xFFFFFFFF, -1.0f, 0.5f, 0)},
        {"5551 colour without alpha",
         color(5) | position(1),
         {0xFF, 0x7F, 0, 0, 0, 0},
         vertex(0, 0, 0, 0, 0, 0x00FFFFFF)},
        {"565 colour", color(4) | position(1), {0x1F, 0x00, 0, 0, 0, 0}, vertex(0, 0, 0, 0, 0, 0xFF0000FF)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Vertex> out = decode(c.type, c.bytes);
        // Must stop here on a wrong size, since the next line reads the first element.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], c.expected);
    }
}

TEST_F(VertexDecoding, CountZeroEmptiesTheOutputAndAComponentlessTypeDoesNothing) {
    // Starts with leftover vertices so that the clearing is visible; the stride of 12 is still
    // returned for a count of zero.
    std::vector<Vertex> out(5);
    EXPECT_EQ(decode_vertices(memory, kData, position(3), 0, out, nullptr, nullptr), 12u);
    EXPECT_TRUE(out.empty());
    out.resize(2);
    // With a stride of 0 the call returns before touching the output, so the two old vertices stay
    // even though four were asked for.
    EXPECT_EQ(decode_vertices(memory, kData, 0, 4, out, nullptr, nullptr), 0u);
    EXPECT_EQ(out.size(), 2u);
}

TEST_F(VertexDecoding, MorphsBetweenTargetsWithTheirWeights) {
    // One target is 4 bytes of colour and 12 of position, so target 1 begins at byte 16. The byte
    // edits further down rely on these offsets.
    const std::uint32_t type = morphs(2) | color(7) | position(3);
    std::vector<std::uint8_t> bytes;
    // Appends one target, with the colour's low byte first, as a little-endian word lies in
    // memory.
    const auto target = [&bytes](std::uint32_t rgba, std::initializer_list<float> xyz) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(rgba >> (8 * i)));
        const auto position = floats(xyz);
        bytes.insert(bytes.end(), position.begin(), position.end());
    };
    target(0xFF000000, {4, 8, -4});
    target(0x00FFFF40, {8, 0, 4});
    MorphWeights weights = {0.25f, 0.75f, 0, 0, 0, 0, 0, 0};
    // x is 0.25 x 4 + 0.75 x 8 = 7, y is 0.25 x 8 = 2 and z is -1 + 3 = 2. Colour channels are
    // blended one by one and the fraction is cut off, so alpha 63.75 becomes 0x3F.
    EXPECT_EQ(decode(type, bytes, 1, nullptr, &weights)[0],
              (Vertex{7, 2, 2, 0, 0, 0, 0, 0, 0x3FBFBF30}));  // 0.75 x 0x40 = 48, 0.25 x 0xFF = 63.75

    // Weights above one clamp the colour; a target of weight exactly 0 is
    // left out even when it holds a NaN.
    weights = {2.0f, 0, 0, 0, 0, 0, 0, 0};
    bytes[8] = 0xFF, bytes[9] = 0xFF, bytes[10] = 0xFF, bytes[11] = 0xFF;  // target 0's y becomes NaN
    std::vector<std::uint8_t> nan_second = bytes;
    // Byte 20 is target 1's x, which takes the NaN from target 0's y. Multiplying it by its weight
    // of 0 would still give NaN, so the result stays finite only if the target is skipped.
    std::memcpy(nan_second.data() + 20, nan_second.data() + 8, 4);
    // The 4 is copied from target 0's x at byte 4, which is why y is 4 in the expectations below,
    // or 8 when doubled.
    std::memcpy(nan_second.data() + 8, bytes.data() + 4, 4);  // target 0's y becomes 4 again
    const Vertex doubled = decode(type, nan_second, 1, nullptr, &weights)[0];
    // Alpha would be 2 x 255 = 510 and is held at 255, while the position is doubled without a
    // limit.
    EXPECT_EQ(doubled, (Vertex{8, 8, -8, 0, 0, 0, 0, 0, 0xFF000000}));

    // In through mode and without morph weights only the first target counts,
    // though the stride covers both.
    EXPECT_EQ(decode(type | kThrough, nan_second, 1, nullptr, &weights)[0],
              (Vertex{4, 4, -4, 0, 0, 0, 0, 0, 0xFF000000}));
    EXPECT_EQ(vertex_layout(type | kThrough).stride, 32u);
    EXPECT_EQ(decode(type, nan_second, 1)[0], (Vertex{4, 4, -4, 0, 0, 0, 0, 0, 0xFF000000}));
}

TEST_F(VertexDecoding, SkinsWithTheWeightedBones) {
    // Zeroed first, so the bones that are not set below contribute nothing.
    BoneMatrices bones{};
    // Bone 0: identity plus a translation of (10, 20, 30); bone 1: scale by 2.
    const float bone0[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 10, 20, 30};
    // Twelve floats per bone: nine for the 3x3 part, then the translation. Bone n therefore starts
    // at float 12 x n.
    const float bone1[12] = {2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0};
    std::memcpy(bones.data(), bone0, sizeof bone0);
    std::memcpy(bones.data() + 12, bone1, sizeof bone1);
    const std::uint32_t type = weights(3, 2) | normal(3) | position(3);
    // Two weights, the normal (0, 0, 1) and the position (1, 2, 3), in the order the layout
    // expects.
    const auto vertex_bytes = [](float w0, float w1) { return floats({w0, w1, 0, 0, 1, 1, 2, 3}); };

    // Bone 0 moves the position to (11, 22, 33) and bone 1 scales it to (2, 4, 6); half of each
    // adds up to (6.5, 13, 19.5). The normal ignores the translation and is not brought back to
    // unit length: 0.5 x 1 + 0.5 x 2 = 1.5.
    EXPECT_EQ(decode(type, vertex_bytes(0.5f, 0.5f), 1, &bones)[0],
              (Vertex{6.5f, 13.0f, 19.5f, 0, 0, 1.5f, 0, 0, 0xFFFFFFFF}));
    EXPECT_EQ(decode(type, vertex_bytes(0, 1), 1, &bones)[0], (Vertex{2, 4, 6, 0, 0, 2, 0, 0, 0xFFFFFFFF}));
    // Weights are not normalised, so a sum of zero collapses the vertex to the origin instead of
    // keeping its own position.
    EXPECT_EQ(decode(type, vertex_bytes(0, 0), 1, &bones)[0], (Vertex{0, 0, 0, 0, 0, 0, 0, 0, 0xFFFFFFFF}));
    // Without bones, or in through mode, the weights are only skipped over.
    EXPECT_EQ(decode(type, vertex_bytes(0, 1))[0], (Vertex{1, 2, 3, 0, 0, 1, 0, 0, 0xFFFFFFFF}));
    EXPECT_EQ(decode(type | kThrough, vertex_bytes(0, 1), 1, &bones)[0], (Vertex{1, 2, 3, 0, 0, 1, 0, 0, 0xFFFFFFFF}));
}

// A range that is valid but not one block of host memory (it runs over the
// end of one EDRAM mirror into the next) is read byte by byte.
TEST_F(VertexDecoding, ReadsARangeAcrossAnEdramMirrorThroughCheckedReads) {
    // The stride is 28: uv at 0, colour at 4, normal at 8, and the position moved up from 14 to
    // 16.
    const std::uint32_t type = tc(2) | color(7) | normal(2) | position(3);
    std::vector<std::uint8_t> bytes(2 * vertex_layout(type).stride);
    // As 37 is odd, the 56 bytes all differ, so a byte read from the wrong place shows up.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::vector<Vertex> in_ram = decode(type, bytes, 2);
    const std::uint32_t across = 0x041FFFF0;  // the second vertex lies in the next mirror
    // Checks the premise: if this range had a host pointer, the test would not reach the
    // byte-by-byte path.
    ASSERT_EQ(memory.host_pointer(across, bytes.size()), nullptr);
    // The first mirror has 16 bytes left from 0x041FFFF0, so the first vertex itself is split, 16
    // bytes before the border and 12 after it.
    memory.copy_in(across, std::span(bytes).first(16));
    memory.copy_in(0x04200000, std::span(bytes).subspan(16));
    std::vector<Vertex> in_edram;
    decode_vertices(memory, across, type, 2, in_edram, nullptr, nullptr);
    ASSERT_EQ(in_edram.size(), 2u);
    // Compares bits, because a NaN among the pattern's floats would not equal itself.
    EXPECT_EQ(std::memcmp(in_ram.data(), in_edram.data(), 2 * sizeof(Vertex)), 0);
}

// "vertex k word w: fast 0x... generic 0x..." for the first differing word.
std::string first_difference(const std::vector<Vertex>& fast, const std::vector<Vertex>& generic) {
    // Walks the length of fast, so generic must be at least as long; the caller asserts equal
    // sizes first.
    for (std::size_t k = 0; k < fast.size(); ++k) {
        // Nine words make up a Vertex: position, normal, uv and colour, so word 8 is the colour.
        // Comparing them as integers tells -0.0 from 0.0 and lets identical NaNs match.
        std::uint32_t a[9], b[9];
        std::memcpy(a, &fast[k], sizeof a);
        std::memcpy(b, &generic[k], sizeof b);
        for (int w = 0; w < 9; ++w) {
            if (a[w] != b[w]) {
                return "vertex " + std::to_string(k) + " word " + std::to_string(w) + ": fast " +
                       quennivar::format_hex32(a[w]) + " generic " + quennivar::format_hex32(b[w]);
            }
        }
    }
    return "";
}

// Every specialised decoder gives the generic decoder's bytes for random
// vertices of every vertex type it serves, with -0.0, NaNs, infinities and
// denormals among the float components.
TEST_F(VertexDecoding, SpecialisedDecodersEqualTheGenericOneByteForByte) {
    constexpr std::uint32_t kVertices = 6;
    // In order: -0.0, a quiet NaN, a signalling NaN, a negative NaN with payload bits, both
    // infinities, the smallest denormal and a negative denormal.
    const std::uint32_t specials[] = {0x80000000, 0x7FC00000, 0x7F800001, 0xFFC12345,
                                      0x7F800000, 0xFF800000, 0x00000001, 0x80400000};
    // A fixed seed, so a failing type fails again on the next run.
    std::mt19937 random(20240611);
    BoneMatrices bones;
    for (float& value : bones) value = std::uniform_real_distribution<float>(-2.0f, 2.0f)(random);
    // Element 13 belongs to bone 1 and element 40 to bone 3, so these two values come into play
    // from two and four weights on.
    bones[13] = std::numeric_limits<float>::quiet_NaN();
    bones[40] = -0.0f;

    const BoneMatrices* const bone_choices[] = {nullptr, &bones};
    std::vector<std::uint8_t> bytes;
    std::vector<Vertex> generic, fast;
    std::uint32_t types = 0;
    for (std::uint32_t through = 0; through < 2; ++through) {
        for (std::uint32_t weight_format = 0; weight_format < 4; ++weight_format) {
            // Without a weight format the count has no effect on the layout, so one round is
            // enough.
            for (std::uint32_t count = 1; count <= (weight_format == 0 ? 1u : 8u); ++count) {
                for (std::uint32_t tc_format = 0; tc_format < 4; ++tc_format) {
                    // Format 1 stands for formats 1 to 3, which all mean no colour.
                    for (std::uint32_t color_format : {0u, 1u, 4u, 5u, 6u, 7u}) {
                        for (std::uint32_t normal_format = 0; normal_format < 4; ++normal_format) {
                            for (std::uint32_t position_format = 1; position_format < 4; ++position_format) {
                                const std::uint32_t type = (through ? kThrough : 0) | tc(tc_format) |
                                                           color(color_format) | normal(normal_format) |
                                                           position(position_format) | weights(weight_format, count);
                                for (const BoneMatrices* given : bone_choices) {
                                    // The layout is told whether bones are given, and both
                                    // decoders get this same layout.
                                    const VertexLayout layout = vertex_layout(type, given != nullptr);
                                    bytes.resize(layout.stride * kVertices);
                                    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
                                    // Overwrites about one aligned word in three with a special
                                    // value. Float components lie on 4-byte boundaries, so a
                                    // special lands on a whole float; in narrower formats it is
                                    // just more bytes.
                                    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
                                        if (random() % 3 != 0) continue;
                                        const std::uint32_t special = specials[random() % std::size(specials)];
                                        std::memcpy(bytes.data() + at, &special, 4);
                                    }
                                    memory.copy_in(kData, bytes);
                                    // The generic decoder reads through guest memory and the fast
                                    // one straight from the host buffer, so the copy above must
                                    // come first for both to see the same bytes.
                                    kelvra2::gpu::decode_vertices_generic(memory, kData, layout, kVertices, generic,
                                                                          given, nullptr);
                                    kelvra2::gpu::decode_vertices_fast(bytes.data(), kVertices, layout, fast, given);
                                    ASSERT_EQ(fast.size(), generic.size());
                                    ASSERT_EQ(first_difference(fast, generic), "")
                                        << "vertex type 0x" << std::hex << type << (given ? " with bones" : "");
                                    ++types;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    // Guards against a loop that quietly covers less: 2 through modes x 25 weight choices x 4 uv x
    // 6 colour x 4 normal x 3 position formats x 2 bone choices = 28800.
    EXPECT_EQ(types, 2u * (1 + 3 * 8) * 4 * 6 * 4 * 3 * 2);
}

}  // namespace
