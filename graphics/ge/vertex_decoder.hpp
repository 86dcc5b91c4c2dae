#pragma once
// The GE's vertex decoding: guest vertices of any vertex type (the argument
// of command 0x12) become DrawCall::Vertex records, scaled, morphed between
// up to eight vertex sets and skinned with up to eight bone matrices. One
// generic decoder handles every type; 48 specialised decoders, one per
// weight, normal and position format, serve every type without morphing and
// give byte-identical output. KELVRA2_NO_FAST_DECODE turns them off and
// KELVRA2_CHECK_DECODE compares them against the generic decoder.

#include <array>
#include <cstdint>
#include <vector>

#include "graphics/ge/draw_call.hpp"
#include "runtime/guest_memory.hpp"

namespace kelvra2::gpu {

// Eight 4x3 bone matrices of 12 floats in upload order.
using BoneMatrices = std::array<float, 96>;
using MorphWeights = std::array<float, 8>;

// Component formats of a vertex type.
inline constexpr std::uint32_t kFormatNone = 0;
inline constexpr std::uint32_t kFormat8 = 1;
inline constexpr std::uint32_t kFormat16 = 2;
inline constexpr std::uint32_t kFormatFloat = 3;
// Colour formats; 1 to 3 count as none.
inline constexpr std::uint32_t kColor565 = 4;
inline constexpr std::uint32_t kColor5551 = 5;
inline constexpr std::uint32_t kColor4444 = 6;
inline constexpr std::uint32_t kColor8888 = 7;

inline constexpr std::uint32_t kVertexTypeThrough = 1u << 23;

// Where the components of one guest vertex lie. Components follow one another
// in the order weights, texture coordinates, colour, normal, position, each at
// the next multiple of its own scalar size; morph targets follow one another.
struct VertexLayout {
    std::uint32_t texcoord_format = 0;
    std::uint32_t color_format = 0;  // 0 or 4..7
    std::uint32_t normal_format = 0;
    std::uint32_t position_format = 0;
    std::uint32_t weight_format = 0;
    std::uint32_t weight_count = 1;  // 1..8
    std::uint32_t morph_count = 1;   // 1..8
    bool through = false;
    std::uint32_t weight_offset = 0;
    std::uint32_t texcoord_offset = 0;
    std::uint32_t color_offset = 0;
    std::uint32_t normal_offset = 0;
    std::uint32_t position_offset = 0;
    std::uint32_t vertex_size = 0;  // one morph target; 0 when the type has no component
    std::uint32_t stride = 0;       // vertex_size x morph_count
    // Weights blend the bone matrices: the type has weights, is not through
    // and the caller gave bone matrices.
    bool skinning = false;

    bool has_color() const { return color_format != 0; }
};

// The layout of a vertex type; skinning is on when bones are given for it.
VertexLayout vertex_layout(std::uint32_t vertex_type, bool bones_given = false);

// A raw colour of one of the four colour formats as RGBA8, red in bits 0-7.
std::uint32_t expand_vertex_color(std::uint32_t raw, std::uint32_t color_format);

// Decodes count vertices from address into output (replacing its contents)
// and returns the stride; with count 0 it only empties output. A type without
// components has stride 0: nothing happens and 0 is returned. Bones and
// morph weights are optional (null). Reads outside guest memory throw; the
// caller checks the range first.
std::uint32_t decode_vertices(const quennivar::GuestMemory& memory, std::uint32_t address, std::uint32_t vertex_type,
                              std::uint32_t count, std::vector<DrawCall::Vertex>& output, const BoneMatrices* bones,
                              const MorphWeights* morph_weights);

// As above for a layout already worked out (with skinning on only when bones
// are given).
void decode_vertices(const quennivar::GuestMemory& memory, std::uint32_t address, const VertexLayout& layout,
                     std::uint32_t vertex_type, std::uint32_t count, std::vector<DrawCall::Vertex>& output,
                     const BoneMatrices* bones, const MorphWeights* morph_weights);

// The generic decoder alone, for any vertex type, morphing included.
void decode_vertices_generic(const quennivar::GuestMemory& memory, std::uint32_t address, const VertexLayout& layout,
                             std::uint32_t count, std::vector<DrawCall::Vertex>& output, const BoneMatrices* bones,
                             const MorphWeights* morph_weights);

// One specialised decoder: host bytes of count vertices without morphing, in
// the layout given; writes count records to output.
using FastVertexDecoder = void (*)(const std::uint8_t* bytes, std::uint32_t count, const VertexLayout& layout,
                                   DrawCall::Vertex* output, const BoneMatrices* bones);

// The specialised decoder for the layout's weight, normal and position
// formats, or null when the position format is 0.
FastVertexDecoder fast_vertex_decoder(const VertexLayout& layout);

// Decodes with the specialised decoder of the layout (morph count 1, a
// position format) from host bytes, resizing output to count.
void decode_vertices_fast(const std::uint8_t* bytes, std::uint32_t count, const VertexLayout& layout,
                          std::vector<DrawCall::Vertex>& output, const BoneMatrices* bones);

}  // namespace kelvra2::gpu
