// The specialised vertex decoders: one per weight, normal and position
// format, for vertices without morphing that lie in one block of host memory.
// Each reads its three fixed components straight from the bytes; texture
// coordinates and colour follow the layout. They share every scaling and
// blending step with the generic decoder (vertex_components.hpp), so their
// output is the same byte for byte.

#include <array>
#include <cstddef>
#include <utility>

#include "graphics/ge/vertex_components.hpp"
#include "graphics/ge/vertex_decoder.hpp"
#include "runtime/bytes.hpp"

namespace kelvra2::gpu {
namespace {

using namespace vertex_components;
using quennivar::load_le16;
using quennivar::load_le32;
using Vertex = DrawCall::Vertex;

// The format is fixed at compile time, so only one read remains in each instance. Without a format
// p is not read and the result is 0.
template <std::uint32_t Format>
float weight_at(const std::uint8_t* p) {
    if constexpr (Format == kFormat8) return unsigned8(*p);
    if constexpr (Format == kFormat16) return unsigned16(load_le16(p));
    if constexpr (Format == kFormatFloat) return float_from_bits(load_le32(p));
    return 0.0f;
}

// Differs from weight_at in the sign: byte 0x80 is -1.0 as a normal and 1.0 as a weight.
template <std::uint32_t Format>
float normal_at(const std::uint8_t* p) {
    if constexpr (Format == kFormat8) return signed8(*p);
    if constexpr (Format == kFormat16) return signed16(load_le16(p));
    if constexpr (Format == kFormatFloat) return float_from_bits(load_le32(p));
    return 0.0f;
}

// The last branch takes every format other than 8 and 16 bits as float; decoder_for creates no
// instance without a position format. x, y and z are assigned in each branch, which is why the
// caller can leave them uninitialised.
template <std::uint32_t Format>
void read_position(const std::uint8_t* p, bool through, float& x, float& y, float& z) {
    if constexpr (Format == kFormat8) {
        x = single_target(position8(p[0], through));
        y = single_target(position8(p[1], through));
        z = single_target(position8(p[2], through));
    } else if constexpr (Format == kFormat16) {
        x = single_target(position16(load_le16(p), through));
        y = single_target(position16(load_le16(p + 2), through));
        z = single_target(position16_z(load_le16(p + 4), through));
    } else {
        x = single_target(float_from_bits(load_le32(p)));
        y = single_target(float_from_bits(load_le32(p + 4)));
        z = single_target(float_from_bits(load_le32(p + 8)));
    }
}

// Texture coordinates are not part of the decoder table's index, so their format is chosen at run
// time. Without a format u and v keep the zeros the caller set.
void read_texcoords(const std::uint8_t* p, std::uint32_t format, bool through, float& u, float& v) {
    switch (format) {
        case kFormat8:
            u = single_target(unsigned8(p[0]));
            v = single_target(unsigned8(p[1]));
            break;
        case kFormat16:
            u = single_target(texcoord16(load_le16(p), through));
            v = single_target(texcoord16(load_le16(p + 2), through));
            break;
        case kFormatFloat:
            u = single_target(float_from_bits(load_le32(p)));
            v = single_target(float_from_bits(load_le32(p + 4)));
            break;
        default: break;
    }
}

// The components are gathered in locals and stored field by field: building
// a whole record on the stack and copying it out costs a failed store
// forwarding on every vertex.
template <std::uint32_t WeightFormat, std::uint32_t NormalFormat, std::uint32_t PositionFormat>
void decode_specialised(const std::uint8_t* bytes, std::uint32_t count, const VertexLayout& layout, Vertex* output,
                        const BoneMatrices* bones) {
    // The 4 also comes out for an absent format, but the code that uses the size is then compiled
    // out.
    constexpr std::size_t kNormalSize = NormalFormat == kFormat8 ? 1 : NormalFormat == kFormat16 ? 2 : 4;
    constexpr std::size_t kWeightSize = WeightFormat == kFormat8 ? 1 : WeightFormat == kFormat16 ? 2 : 4;
    const std::uint32_t stride = layout.stride;
    const bool through = layout.through;
    // The null test matters even when the layout asks for skinning, since bones is dereferenced
    // below.
    const bool skinning = WeightFormat != kFormatNone && layout.skinning && bones != nullptr;
    const std::uint32_t texcoord_format = layout.texcoord_format;
    const std::uint32_t color_format = layout.color_format;
    const std::uint32_t texcoord_offset = layout.texcoord_offset;
    const std::uint32_t color_offset = layout.color_offset;
    const std::uint32_t normal_offset = layout.normal_offset;
    const std::uint32_t position_offset = layout.position_offset;
    const std::uint32_t weight_offset = layout.weight_offset;
    const std::uint32_t weight_count = layout.weight_count;
    for (std::uint32_t k = 0; k < count; ++k, bytes += stride) {
        float u = 0.0f, v = 0.0f, nx = 0.0f, ny = 0.0f, nz = 0.0f, x, y, z;
        // Opaque white for vertices without a colour.
        std::uint32_t color = 0xFFFFFFFFu;
        read_texcoords(bytes + texcoord_offset, texcoord_format, through, u, v);
        // The generic decoder sends the channels through float and back, which is exact for 0 to
        // 255 at weight 1, so the raw word can be stored as it is.
        if (color_format == kColor8888) {
            color = load_le32(bytes + color_offset);
        } else if (color_format != 0) {
            color = expand_color(load_le16(bytes + color_offset), color_format);
        }
        if constexpr (NormalFormat != kFormatNone) {
            const std::uint8_t* normal = bytes + normal_offset;
            nx = single_target(normal_at<NormalFormat>(normal));
            ny = single_target(normal_at<NormalFormat>(normal + kNormalSize));
            nz = single_target(normal_at<NormalFormat>(normal + 2 * kNormalSize));
        }
        read_position<PositionFormat>(bytes + position_offset, through, x, y, z);
        Vertex& vertex = output[k];
        vertex.x = x;
        vertex.y = y;
        vertex.z = z;
        vertex.nx = nx;
        vertex.ny = ny;
        vertex.nz = nz;
        vertex.u = u;
        vertex.v = v;
        vertex.color = color;
        if constexpr (WeightFormat != kFormatNone) {
            if (skinning) {
                // Only the first weight_count entries are filled, and skin reads no further. The
                // count must not exceed 8.
                float weights[8];
                for (std::uint32_t j = 0; j < weight_count; ++j) {
                    weights[j] = single_target(weight_at<WeightFormat>(bytes + weight_offset + j * kWeightSize));
                }
                // Has to follow the stores above, because it overwrites the position and normal
                // they put in the record.
                skin(*bones, weights, weight_count, x, y, z, nx, ny, nz, vertex);
            }
        }
    }
}

// Index: weight format x 16 + normal format x 4 + position format.
template <std::size_t Index>
constexpr FastVertexDecoder decoder_for() {
    // Index 27 gives 27 / 16 = 1, 27 / 4 % 4 = 2 and 27 % 4 = 3: 8-bit weights, 16-bit normals and
    // float positions.
    constexpr std::uint32_t kWeight = Index / 16;
    constexpr std::uint32_t kNormal = Index / 4 % 4;
    constexpr std::uint32_t kPosition = Index % 4;
    // Empties 16 of the 64 slots, which callers must test for.
    if constexpr (kPosition == kFormatNone) {
        return nullptr;
    } else {
        return &decode_specialised<kWeight, kNormal, kPosition>;
    }
}

// The pack expands in ascending order, so slot i holds decoder_for<i>; the lookup depends on that.
template <std::size_t... Index>
constexpr std::array<FastVertexDecoder, 64> make_decoder_table(std::index_sequence<Index...>) {
    return {decoder_for<Index>()...};
}

constexpr std::array<FastVertexDecoder, 64> kDecoders = make_decoder_table(std::make_index_sequence<64>{});

}  // namespace

// Each format must be 0..3, as the two-bit fields of a vertex type guarantee; there is no bounds
// check. The sum has to match the split in decoder_for.
FastVertexDecoder fast_vertex_decoder(const VertexLayout& layout) {
    return kDecoders[layout.weight_format * 16 + layout.normal_format * 4 + layout.position_format];
}

}  // namespace kelvra2::gpu
