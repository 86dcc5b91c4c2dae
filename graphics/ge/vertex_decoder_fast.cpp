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

template <std::uint32_t Format>
float weight_at(const std::uint8_t* p) {
    if constexpr (Format == kFormat8) return unsigned8(*p);
    if constexpr (Format == kFormat16) return unsigned16(load_le16(p));
    if constexpr (Format == kFormatFloat) return float_from_bits(load_le32(p));
    return 0.0f;
}

template <std::uint32_t Format>
float normal_at(const std::uint8_t* p) {
    if constexpr (Format == kFormat8) return signed8(*p);
    if constexpr (Format == kFormat16) return signed16(load_le16(p));
    if constexpr (Format == kFormatFloat) return float_from_bits(load_le32(p));
    return 0.0f;
}

template <std::uint32_t Format>
void read_position(const std::uint8_t* p, bool through, Vertex& vertex) {
    if constexpr (Format == kFormat8) {
        vertex.x = single_target(position8(p[0], through));
        vertex.y = single_target(position8(p[1], through));
        vertex.z = single_target(position8(p[2], through));
    } else if constexpr (Format == kFormat16) {
        vertex.x = single_target(position16(load_le16(p), through));
        vertex.y = single_target(position16(load_le16(p + 2), through));
        vertex.z = single_target(position16_z(load_le16(p + 4), through));
    } else {
        vertex.x = single_target(float_from_bits(load_le32(p)));
        vertex.y = single_target(float_from_bits(load_le32(p + 4)));
        vertex.z = single_target(float_from_bits(load_le32(p + 8)));
    }
}

void read_texcoords(const std::uint8_t* p, std::uint32_t format, bool through, Vertex& vertex) {
    switch (format) {
        case kFormat8:
            vertex.u = single_target(unsigned8(p[0]));
            vertex.v = single_target(unsigned8(p[1]));
            break;
        case kFormat16:
            vertex.u = single_target(texcoord16(load_le16(p), through));
            vertex.v = single_target(texcoord16(load_le16(p + 2), through));
            break;
        case kFormatFloat:
            vertex.u = single_target(float_from_bits(load_le32(p)));
            vertex.v = single_target(float_from_bits(load_le32(p + 4)));
            break;
        default: break;
    }
}

template <std::uint32_t WeightFormat, std::uint32_t NormalFormat, std::uint32_t PositionFormat>
void decode_specialised(const std::uint8_t* bytes, std::uint32_t count, const VertexLayout& layout, Vertex* output,
                        const BoneMatrices* bones) {
    constexpr std::size_t kNormalSize = NormalFormat == kFormat8 ? 1 : NormalFormat == kFormat16 ? 2 : 4;
    constexpr std::size_t kWeightSize = WeightFormat == kFormat8 ? 1 : WeightFormat == kFormat16 ? 2 : 4;
    const std::uint32_t stride = layout.stride;
    const bool through = layout.through;
    const bool skinning = WeightFormat != kFormatNone && layout.skinning && bones != nullptr;
    const std::uint32_t texcoord_format = layout.texcoord_format;
    const std::uint32_t color_format = layout.color_format;
    for (std::uint32_t k = 0; k < count; ++k, bytes += stride) {
        Vertex vertex;
        read_texcoords(bytes + layout.texcoord_offset, texcoord_format, through, vertex);
        if (color_format == kColor8888) {
            vertex.color = load_le32(bytes + layout.color_offset);
        } else if (color_format != 0) {
            vertex.color = expand_color(load_le16(bytes + layout.color_offset), color_format);
        }
        if constexpr (NormalFormat != kFormatNone) {
            const std::uint8_t* normal = bytes + layout.normal_offset;
            vertex.nx = single_target(normal_at<NormalFormat>(normal));
            vertex.ny = single_target(normal_at<NormalFormat>(normal + kNormalSize));
            vertex.nz = single_target(normal_at<NormalFormat>(normal + 2 * kNormalSize));
        }
        read_position<PositionFormat>(bytes + layout.position_offset, through, vertex);
        if constexpr (WeightFormat != kFormatNone) {
            if (skinning) {
                float weights[8];
                for (std::uint32_t j = 0; j < layout.weight_count; ++j) {
                    weights[j] = single_target(weight_at<WeightFormat>(bytes + layout.weight_offset + j * kWeightSize));
                }
                skin(*bones, weights, layout.weight_count, vertex);
            }
        }
        output[k] = vertex;
    }
}

// Index: weight format x 16 + normal format x 4 + position format.
template <std::size_t Index>
constexpr FastVertexDecoder decoder_for() {
    constexpr std::uint32_t kWeight = Index / 16;
    constexpr std::uint32_t kNormal = Index / 4 % 4;
    constexpr std::uint32_t kPosition = Index % 4;
    if constexpr (kPosition == kFormatNone) {
        return nullptr;
    } else {
        return &decode_specialised<kWeight, kNormal, kPosition>;
    }
}

template <std::size_t... Index>
constexpr std::array<FastVertexDecoder, 64> make_decoder_table(std::index_sequence<Index...>) {
    return {decoder_for<Index>()...};
}

constexpr std::array<FastVertexDecoder, 64> kDecoders = make_decoder_table(std::make_index_sequence<64>{});

}  // namespace

FastVertexDecoder fast_vertex_decoder(const VertexLayout& layout) {
    return kDecoders[layout.weight_format * 16 + layout.normal_format * 4 + layout.position_format];
}

}  // namespace kelvra2::gpu
