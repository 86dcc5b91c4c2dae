/*
 * Turns guest vertices into Vertex records in two steps: a vertex type is unpacked once into a
 * VertexLayout of formats and offsets, then a decoder walks the vertices by that layout.
 * decode_vertices takes the specialised decoder when the range is one block of host memory and the
 * layout has one morph target and a position format; otherwise it falls back to the generic one.
 * The generic path sums the weighted morph targets of a vertex and only then skins the result. The
 * check mode runs both decoders on the same range and compares them, with counters and a scratch
 * vector that live across calls.
 */
#include "graphics/ge/vertex_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "graphics/ge/vertex_components.hpp"
#include "runtime/bytes.hpp"
#include "runtime/environment.hpp"
#include "runtime/error.hpp"

namespace kelvra2::gpu {
namespace {

using namespace vertex_components;
using Vertex = DrawCall::Vertex;

// Bytes per scalar, indexed by component format. The 0 for kFormatNone is what makes
// LayoutBuilder::place pass over an absent component.
constexpr std::uint32_t kScalarSize[4] = {0, 1, 2, 4};
// Later mismatches are no longer printed one by one but still count in the summary.
constexpr std::uint32_t kMismatchLinesShown = 20;
constexpr std::uint64_t kCheckSummaryInterval = 100000;

// count has to stay below 32, since shifting by the full width is undefined. bits(0x11D, 2, 3)
// gives 7.
std::uint32_t bits(std::uint32_t value, unsigned first, unsigned count) {
    return (value >> first) & ((1u << count) - 1);
}

// Formats 1 to 3 give 0 just as format 0 does, so they take no room in the vertex.
std::uint32_t color_size(std::uint32_t color_format) {
    if (color_format == kColor8888) return 4;
    return color_format >= kColor565 ? 2 : 0;
}

// Places the components one after another, each at the next multiple of its
// scalar size.
class LayoutBuilder {
public:
    // Rounds the end up to the scalar size, returns that offset and moves the end past the
    // component. After three 8-bit weights the end is 3; two 16-bit coordinates then start at (3 +
    // 1) / 2 * 2 = 4 and the end becomes 8. An absent component returns 0 without changing
    // anything, so its offset means nothing until the format has been tested.
    std::uint32_t place(std::uint32_t scalar_size, std::uint32_t scalars) {
        if (scalar_size == 0) return 0;
        end_ = (end_ + scalar_size - 1) / scalar_size * scalar_size;
        const std::uint32_t at = end_;
        end_ += scalar_size * scalars;
        largest_ = std::max(largest_, scalar_size);
        return at;
    }
    // Rounds up to the largest scalar placed, so that the next morph target or vertex is aligned
    // too: an end of 7 with 16-bit scalars gives 8. The unit of at least 1 avoids a division by
    // zero and gives an empty type the size 0.
    std::uint32_t vertex_size() const {
        const std::uint32_t unit = std::max<std::uint32_t>(largest_, 1);
        return (end_ + unit - 1) / unit * unit;
    }

private:
    std::uint32_t end_ = 0;
    std::uint32_t largest_ = 0;
};

struct DecodeSwitches {
    bool no_fast = false;
    bool check = false;
};

// The environment is read on the first call only; changing a variable later has no effect.
const DecodeSwitches& decode_switches() {
    static const DecodeSwitches switches{quennivar::env_present("KELVRA2_NO_FAST_DECODE"),
                                         quennivar::env_present("KELVRA2_CHECK_DECODE")};
    return switches;
}

// Guest bytes of the vertex range through one host pointer.
struct HostReader {
    // Nothing here checks bounds: the pointer must cover stride x count bytes from the first
    // vertex.
    const std::uint8_t* base;
    std::uint8_t u8(std::uint32_t at) const { return base[at]; }
    std::uint16_t u16(std::uint32_t at) const { return quennivar::load_le16(base + at); }
    std::uint32_t u32(std::uint32_t at) const { return quennivar::load_le32(base + at); }
};

// Guest bytes of a range that is not one block of host memory.
struct CheckedReader {
    // Takes the same offsets as HostReader, relative to the first vertex, so the templates below
    // work with either. Each scalar is checked on its own.
    const quennivar::GuestMemory& memory;
    std::uint32_t address;
    std::uint8_t u8(std::uint32_t at) const { return memory.read8_checked(address + at); }
    std::uint16_t u16(std::uint32_t at) const { return memory.read16_checked(address + at); }
    std::uint32_t u32(std::uint32_t at) const { return memory.read32_checked(address + at); }
};

// The two function pointers decide whether the integer formats count as signed or unsigned. Any
// format other than 8 or 16 bits is read as a float, so callers must rule out kFormatNone first.
// Texture coordinates and positions do not come through here because through mode changes their
// scaling.
template <class Reader>
float read_scalar(const Reader& reader, std::uint32_t at, std::uint32_t format, float (*scale8)(std::uint8_t),
                  float (*scale16)(std::uint16_t)) {
    switch (format) {
        case kFormat8: return scale8(reader.u8(at));
        case kFormat16: return scale16(reader.u16(at));
        default: return float_from_bits(reader.u32(at));
    }
}

// Sums of one vertex over its morph targets.
struct TargetSums {
    // The sums start at +0.0, so a lone target is formed as 0 + 1 x value, which is what
    // single_target repeats in the specialised decoders.
    float position[3] = {0, 0, 0};
    float normal[3] = {0, 0, 0};
    float texcoord[2] = {0, 0};
    // Red, green, blue and alpha as floats on the 0..255 scale; they become integers only after
    // the last target has been added.
    float color[4] = {0, 0, 0, 0};
    // Eight slots are enough because the weight count is a three-bit field plus one.
    float weights[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

// Adds the morph target that starts at byte offset at, multiplied by weight. Components the type
// lacks leave their sums at zero.
template <class Reader>
void add_target(const Reader& reader, std::uint32_t at, const VertexLayout& layout, float weight, TargetSums& sums) {
    const bool through = layout.through;
    if (layout.texcoord_format != kFormatNone) {
        const std::uint32_t size = kScalarSize[layout.texcoord_format];
        for (std::uint32_t i = 0; i < 2; ++i) {
            const std::uint32_t component = at + layout.texcoord_offset + i * size;
            float value;
            switch (layout.texcoord_format) {
                case kFormat8: value = unsigned8(reader.u8(component)); break;
                case kFormat16: value = texcoord16(reader.u16(component), through); break;
                default: value = float_from_bits(reader.u32(component)); break;
            }
            sums.texcoord[i] += weight * value;
        }
    }
    if (layout.has_color()) {
        const std::uint32_t component = at + layout.color_offset;
        // A 16-bit colour can be the last two bytes of the range, where reading four would run
        // past the end.
        const std::uint32_t raw = layout.color_format == kColor8888 ? reader.u32(component) : reader.u16(component);
        const std::uint32_t rgba = expand_color(raw, layout.color_format);
        for (std::uint32_t c = 0; c < 4; ++c) sums.color[c] += weight * static_cast<float>((rgba >> (8 * c)) & 0xFF);
    }
    if (layout.normal_format != kFormatNone) {
        const std::uint32_t size = kScalarSize[layout.normal_format];
        for (std::uint32_t i = 0; i < 3; ++i) {
            sums.normal[i] += weight * read_scalar(reader, at + layout.normal_offset + i * size, layout.normal_format,
                                                   signed8, signed16);
        }
    }
    if (layout.position_format != kFormatNone) {
        const std::uint32_t size = kScalarSize[layout.position_format];
        for (std::uint32_t i = 0; i < 3; ++i) {
            const std::uint32_t component = at + layout.position_offset + i * size;
            float value;
            switch (layout.position_format) {
                case kFormat8: value = position8(reader.u8(component), through); break;
                case kFormat16:
                    // Only z changes sign handling in through mode: raw 0xFFFF becomes 65535 as z
                    // but -1 as x or y.
                    value = i == 2 ? position16_z(reader.u16(component), through)
                                   : position16(reader.u16(component), through);
                    break;
                default: value = float_from_bits(reader.u32(component)); break;
            }
            sums.position[i] += weight * value;
        }
    }
    // The weights are read only when skin will use them; the offsets of the other components
    // already allow for their room.
    if (layout.skinning) {
        const std::uint32_t size = kScalarSize[layout.weight_format];
        for (std::uint32_t j = 0; j < layout.weight_count; ++j) {
            sums.weights[j] += weight * read_scalar(reader, at + layout.weight_offset + j * size, layout.weight_format,
                                                    unsigned8, unsigned16);
        }
    }
}

// Works per vertex: sum the targets, convert the colour, skin, store. Skinning comes last because
// it needs the morphed position, normal and weights.
template <class Reader>
void decode_generic(const Reader& reader, const VertexLayout& layout, std::uint32_t count, Vertex* output,
                    const BoneMatrices* bones, const MorphWeights* morph_weights) {
    // If one of these conditions fails, only the first target is decoded, with weight 1, while the
    // stride still steps over the others.
    const bool morphing = layout.morph_count >= 2 && !layout.through && morph_weights != nullptr;
    const std::uint32_t targets = morphing ? layout.morph_count : 1;
    for (std::uint32_t k = 0; k < count; ++k) {
        TargetSums sums;
        for (std::uint32_t m = 0; m < targets; ++m) {
            const float weight = morphing ? (*morph_weights)[m] : 1.0f;
            // Skipping a zero weight does more than save reads: 0 times an infinity or NaN in that
            // target would turn the sum into NaN. If every weight is 0 the sums stay zero.
            if (weight == 0.0f) continue;
            // With a vertex size of 12 and two targets the stride is 24, so target 1 of vertex 3
            // starts at 72 + 12 = 84.
            add_target(reader, k * layout.stride + m * layout.vertex_size, layout, weight, sums);
        }
        Vertex vertex;
        vertex.x = sums.position[0];
        vertex.y = sums.position[1];
        vertex.z = sums.position[2];
        vertex.nx = sums.normal[0];
        vertex.ny = sums.normal[1];
        vertex.nz = sums.normal[2];
        vertex.u = sums.texcoord[0];
        vertex.v = sums.texcoord[1];
        // Without a colour format the default of Vertex stays. The specialised decoder stores
        // 0xFFFFFFFF in that case, and the two have to agree.
        if (layout.has_color()) {
            vertex.color = 0;
            // Morph weights may add up to more than 1: 200 at weights 1.0 and 0.5 sums to 300 and
            // is clamped to 255.
            for (std::uint32_t c = 0; c < 4; ++c) vertex.color |= channel_from_sum(sums.color[c]) << (8 * c);
        }
        if (layout.skinning && bones != nullptr) {
            // The inputs are passed by value, so the same record can serve as the output.
            skin(*bones, sums.weights, layout.weight_count, vertex.x, vertex.y, vertex.z, vertex.nx, vertex.ny,
                 vertex.nz, vertex);
        }
        output[k] = vertex;
    }
}

// Counts every comparison for the life of the process. The stream is put back to decimal after the
// vertex type so that the vertex count prints correctly.
void report_check(std::uint32_t vertex_type, std::uint32_t count, bool same) {
    static std::uint64_t runs = 0;
    static std::uint64_t mismatches = 0;
    ++runs;
    if (!same) {
        ++mismatches;
        if (mismatches <= kMismatchLinesShown) {
            std::cout << "[decode-check] vertex type 0x" << std::hex << vertex_type << std::dec << " differs over "
                      << count << " vertices\n";
        }
    }
    if (runs % kCheckSummaryInterval == 0) {
        std::cout << "[decode-check] " << runs << " runs compared, " << mismatches << " differed" << std::endl;
    }
}

}  // namespace

// Each matrix holds three rows of three, then the translation in b[9] to b[11], which the normal
// leaves out. Neither the weights nor the normal are normalised: with an identity bone translated
// by 10 in x, px = 4 and a single weight of 0.5, x becomes 0.5 x (4 + 10) = 7. If all weights are
// 0 the vertex lands at the origin.
void vertex_components::skin(const BoneMatrices& bones, const float* weights, std::uint32_t weight_count, float px,
                             float py, float pz, float qx, float qy, float qz, Vertex& out) {
    float x = 0.0f, y = 0.0f, z = 0.0f, nx = 0.0f, ny = 0.0f, nz = 0.0f;
    // The 96 floats hold eight matrices of 12, so a larger count would read past them.
    const std::uint32_t used = std::min<std::uint32_t>(weight_count, 8);
    for (std::uint32_t j = 0; j < used; ++j) {
        const float w = weights[j];
        // Keeps an infinity or NaN in an unused matrix from spoiling the sums.
        if (w == 0.0f) continue;
        const float* b = bones.data() + 12 * j;
        x += w * (px * b[0] + py * b[3] + pz * b[6] + b[9]);
        y += w * (px * b[1] + py * b[4] + pz * b[7] + b[10]);
        z += w * (px * b[2] + py * b[5] + pz * b[8] + b[11]);
        nx += w * (qx * b[0] + qy * b[3] + qz * b[6]);
        ny += w * (qx * b[1] + qy * b[4] + qz * b[7]);
        nz += w * (qx * b[2] + qy * b[5] + qz * b[8]);
    }
    // Only position and normal are overwritten; the colour and texture coordinates already in out
    // stay.
    out.x = x;
    out.y = y;
    out.z = z;
    out.nx = nx;
    out.ny = ny;
    out.nz = nz;
}

// Type 0x11D, for example, has 8-bit texture coordinates at 0, an 8888 colour at 4 (2 rounded up)
// and 16-bit positions at 8. The end is 14, which the 4-byte colour rounds up to a vertex size of
// 16.
VertexLayout vertex_layout(std::uint32_t vertex_type, bool bones_given) {
    VertexLayout layout;
    layout.texcoord_format = bits(vertex_type, 0, 2);
    const std::uint32_t color = bits(vertex_type, 2, 3);
    // Folding 1 to 3 into 0 lets has_color test for nonzero alone.
    layout.color_format = color >= kColor565 ? color : 0;
    layout.normal_format = bits(vertex_type, 5, 2);
    layout.position_format = bits(vertex_type, 7, 2);
    layout.weight_format = bits(vertex_type, 9, 2);
    // The count fields hold one less than the count: 0 means 1 and 7 means 8.
    layout.weight_count = bits(vertex_type, 14, 3) + 1;
    layout.morph_count = bits(vertex_type, 18, 3) + 1;
    layout.through = (vertex_type & kVertexTypeThrough) != 0;

    LayoutBuilder builder;
    const std::uint32_t weight_scalars = layout.weight_format != kFormatNone ? layout.weight_count : 0;
    // The order of these calls is the order of the components in guest memory; swapping two would
    // move the offsets that follow.
    layout.weight_offset = builder.place(kScalarSize[layout.weight_format], weight_scalars);
    layout.texcoord_offset = builder.place(kScalarSize[layout.texcoord_format], 2);
    layout.color_offset = builder.place(color_size(layout.color_format), 1);
    layout.normal_offset = builder.place(kScalarSize[layout.normal_format], 3);
    layout.position_offset = builder.place(kScalarSize[layout.position_format], 3);
    layout.vertex_size = builder.vertex_size();
    layout.stride = layout.vertex_size * layout.morph_count;
    layout.skinning = bones_given && layout.weight_format != kFormatNone && !layout.through;
    return layout;
}

std::uint32_t expand_vertex_color(std::uint32_t raw, std::uint32_t color_format) {
    return expand_color(raw, color_format);
}

// Replaces the contents of output. The same template runs with either reader, so the results do
// not depend on how the memory is mapped.
void decode_vertices_generic(const quennivar::GuestMemory& memory, std::uint32_t address, const VertexLayout& layout,
                             std::uint32_t count, std::vector<Vertex>& output, const BoneMatrices* bones,
                             const MorphWeights* morph_weights) {
    output.resize(count);
    if (count == 0) return;
    // The product is formed in 64 bits because stride x count can exceed 32.
    const std::uint64_t length = std::uint64_t{layout.stride} * count;
    if (const std::uint8_t* host = memory.host_pointer(address, length)) {
        decode_generic(HostReader{host}, layout, count, output.data(), bones, morph_weights);
    } else {
        decode_generic(CheckedReader{memory, address}, layout, count, output.data(), bones, morph_weights);
    }
}

// Trusts the caller that bytes covers stride x count and that the morph count is 1. The
// missing-decoder error comes before the resize, so output is then unchanged.
void decode_vertices_fast(const std::uint8_t* bytes, std::uint32_t count, const VertexLayout& layout,
                          std::vector<Vertex>& output, const BoneMatrices* bones) {
    const FastVertexDecoder decoder = fast_vertex_decoder(layout);
    if (decoder == nullptr) throw quennivar::Error("No specialised vertex decoder without a position format");
    output.resize(count);
    if (count != 0) decoder(bytes, count, layout, output.data(), bones);
}

// Whether bones were given is settled here, in the layout, before any vertex is read.
std::uint32_t decode_vertices(const quennivar::GuestMemory& memory, std::uint32_t address, std::uint32_t vertex_type,
                              std::uint32_t count, std::vector<Vertex>& output, const BoneMatrices* bones,
                              const MorphWeights* morph_weights) {
    const VertexLayout layout = vertex_layout(vertex_type, bones != nullptr);
    if (layout.stride == 0) return 0;
    decode_vertices(memory, address, layout, vertex_type, count, output, bones, morph_weights);
    return layout.stride;
}

// vertex_type serves only to name the type in a mismatch report; decoding goes by the layout.
void decode_vertices(const quennivar::GuestMemory& memory, std::uint32_t address, const VertexLayout& layout,
                     std::uint32_t vertex_type, std::uint32_t count, std::vector<Vertex>& output,
                     const BoneMatrices* bones, const MorphWeights* morph_weights) {
    if (count == 0) {
        output.clear();
        return;
    }
    const DecodeSwitches& switches = decode_switches();
    // The check needs the specialised decoder, so it overrides the switch that turns it off.
    const bool fast_allowed = !switches.no_fast || switches.check;
    const std::uint8_t* host = nullptr;
    if (fast_allowed && layout.morph_count == 1 && layout.position_format != kFormatNone) {
        host = memory.host_pointer(address, std::uint64_t{layout.stride} * count);
    }
    // Null means either that the layout does not suit the specialised decoders or that the range
    // is not one host block.
    if (host == nullptr) return decode_vertices_generic(memory, address, layout, count, output, bones, morph_weights);
    if (!switches.check) return decode_vertices_fast(host, count, layout, output, bones);

    // The caller receives the generic decoder's result; the specialised one
    // is only compared with it.
    static std::vector<Vertex> fast_output;
    decode_vertices_fast(host, count, layout, fast_output, bones);
    decode_vertices_generic(memory, address, layout, count, output, bones, morph_weights);
    // Comparing bytes is stricter than comparing floats: +0.0 and -0.0 differ, while two NaNs with
    // the same bits match. The sizes are compared first so that memcmp stays within both vectors.
    const bool same = fast_output.size() == output.size() &&
                      std::memcmp(fast_output.data(), output.data(), output.size() * sizeof(Vertex)) == 0;
    report_check(vertex_type, count, same);
}

}  // namespace kelvra2::gpu
