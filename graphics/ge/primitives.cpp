// Primitives and patches of the command processor: a PRIM becomes one
// DrawCall holding the vertices its indices reference (rebased to 0) and a
// snapshot of the render state; a BEZIER or SPLINE decodes its control points
// the same way and is tessellated into one.

#include <algorithm>
#include <cstring>
#include <iostream>

#include "graphics/ge/command_processor.hpp"
#include "graphics/ge/command_trace.hpp"
#include "graphics/ge/patches.hpp"
#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace kelvra2::gpu {
namespace {

constexpr std::uint8_t kMorphWeightRegister = 0x2C;
constexpr std::uint32_t kIndex32 = 3;

std::uint32_t bits(std::uint32_t value, unsigned first, unsigned count) {
    return (value >> first) & ((1u << count) - 1);
}

// The argument supplies the sign, exponent and upper 15 mantissa bits, so 0x3F8000 becomes
// 0x3F800000, which is 1.0.
float float_argument(std::uint32_t argument) {
    const std::uint32_t raw = argument << 8;
    float value;
    std::memcpy(&value, &raw, sizeof value);
    return value;
}

// The indices of a draw, read whole: each kept as its low 16 bits, with the
// smallest and largest full value.
struct IndexRange {
    // Starting the bounds the wrong way round lets the first index set both. With no indices they
    // stay inverted, so callers must not take a span from an empty read.
    std::uint32_t minimum = UINT32_MAX;
    std::uint32_t maximum = 0;
};

template <class Read>
IndexRange read_indices(std::uint32_t count, std::vector<std::uint16_t>& indices, Read read) {
    IndexRange range;
    indices.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t index = read(i);
        range.minimum = std::min(range.minimum, index);
        range.maximum = std::max(range.maximum, index);
        indices[i] = static_cast<std::uint16_t>(index);
    }
    return range;
}

// Formats 1, 2 and 3 mean 1, 2 and 4 bytes per index; format 0 must not get here, as the shift
// would be invalid. When a host pointer covers the whole range the indices are read straight from
// it, otherwise one by one through checked reads.
IndexRange fetch_indices(const quennivar::GuestMemory& memory, std::uint32_t address, std::uint32_t format,
                         std::uint32_t count, std::vector<std::uint16_t>& indices) {
    const std::uint32_t size = 1u << (format - 1);
    if (const std::uint8_t* host = memory.host_pointer(address, std::uint64_t{count} * size)) {
        switch (format) {
            case 1: return read_indices(count, indices, [host](std::uint32_t i) { return std::uint32_t{host[i]}; });
            case 2:
                return read_indices(count, indices, [host](std::uint32_t i) {
                    return std::uint32_t{quennivar::load_le16(host + 2 * i)};
                });
            default:
                return read_indices(count, indices,
                                    [host](std::uint32_t i) { return quennivar::load_le32(host + 4 * i); });
        }
    }
    switch (format) {
        case 1:
            return read_indices(count, indices,
                                [&](std::uint32_t i) { return std::uint32_t{memory.read8_checked(address + i)}; });
        case 2:
            return read_indices(count, indices,
                                [&](std::uint32_t i) { return std::uint32_t{memory.read16_checked(address + 2 * i)}; });
        default:
            return read_indices(count, indices,
                                [&](std::uint32_t i) { return memory.read32_checked(address + 4 * i); });
    }
}

}  // namespace

// Fills draw but does not emit it, so that draw_patch can reuse the decoding. On false, draw may
// be partly filled and must not be emitted, and the vertex and index addresses have not moved.
bool CommandProcessor::prim(const quennivar::GuestMemory& memory, std::uint32_t primitive_type, std::uint32_t count) {
    if (count == 0 || vertex_address == 0) return false;
    draw.vertices.clear();
    draw.indices.clear();
    draw.primitive = static_cast<std::uint8_t>(primitive_type);
    draw.through = (vertex_type & kVertexTypeThrough) != 0;
    draw.texture = texture;
    draw.framebuffer = framebuffer;
    draw.blend_depth = blend_depth;
    draw.alpha_test = alpha_test;
    draw.stencil = stencil;
    draw.viewport = viewport;
    draw.raster = raster;
    draw.vertex_type = vertex_type;
    // Copied before the addresses advance below, so the draw records where its own vertex data was
    // set to begin.
    draw.vertex_address = vertex_address;
    draw.command_address = primitive_address;
    draw.material_ambient = material_ambient;
    draw.lighting_enabled = lighting_enabled;
    draw.vertex_color = bits(vertex_type, 2, 3) != 0;
    draw.lighting = lighting;
    draw.fog = fog;
    draw.world = world;
    draw.view = view;
    draw.projection = projection;
    draw.texgen = texgen;

    const std::uint32_t index_format = bits(vertex_type, 11, 2);
    // An index format with a zero index address is drawn as unindexed.
    const bool indexed = index_format != 0 && index_address != 0;
    const std::uint32_t index_size = indexed ? 1u << (index_format - 1) : 0;
    std::uint32_t first = 0;
    std::uint32_t number = count;
    if (indexed) {
        if (!memory.valid_range(index_address, std::uint64_t{count} * index_size)) return false;
        const IndexRange range = fetch_indices(memory, index_address, index_format, count, draw.indices);
        // Charged before the span test, so a draw dropped there still pays for reading its
        // indices.
        work_done += kWorkPerVertex * count;
        // Rebased 32-bit indices must stay distinct in 16 bits, and the
        // vertices decoded must not be sized by whatever span the guest gives.
        if (index_format == kIndex32 && range.maximum - range.minimum > kMaxIndexSpan) {
            std::cerr << "[ge] Draw at " << quennivar::format_hex32(primitive_address)
                      << " dropped: its 32-bit indices span " << std::uint64_t{range.maximum - range.minimum} + 1
                      << " vertices, more than " << std::uint64_t{kMaxIndexSpan} + 1 << '\n';
            draw.indices.clear();
            return false;
        }
        const auto minimum = static_cast<std::uint16_t>(range.minimum);
        // Subtracting the low halves works modulo 65,536 even across a 16-bit boundary. With a
        // minimum of 65,530, index 65,540 was stored as 4, and 4 - 65,530 wraps to 10, its true
        // distance.
        for (std::uint16_t& index : draw.indices) index = static_cast<std::uint16_t>(index - minimum);
        // Only the referenced stretch of vertices is decoded: indices 100 to 103 decode 4 vertices
        // starting at number 100, matching the rebased indices 0 to 3.
        first = range.minimum;
        number = range.maximum - range.minimum + 1;
    }

    const VertexLayout& layout = current_layout();
    const std::uint32_t stride = layout.stride;
    if (stride == 0) return false;
    const std::uint32_t start = vertex_address + stride * first;
    if (!memory.valid_range(start, std::uint64_t{stride} * number)) return false;

    MorphWeights morph_weights;
    for (std::uint32_t i = 0; i < morph_weights.size(); ++i) {
        morph_weights[i] = float_argument(registers[kMorphWeightRegister + i]);
    }
    decode_vertices(memory, start, layout, vertex_type, number, draw.vertices, &bones, &morph_weights);
    work_done += kWorkPerVertex * number;
    if (draw.vertices.empty()) return false;

    // Moves past the data just consumed, so a following draw that sets no new address continues
    // from there. Six 16-bit indices advance index_address by 12 and leave vertex_address alone;
    // an unindexed draw advances vertex_address by its vertices.
    if (indexed) {
        index_address += count * index_size;
    } else {
        vertex_address += count * stride;
    }
    return true;
}

// Common last step for a draw that is ready. The tracing and the charge both read draw, so they
// run before it is handed to the sink, which may be unset.
void CommandProcessor::emit_draw() {
    if (trace_lighting_ && lighting_enabled && !draw.vertices.empty()) trace_lit_draw();
    ++draws_decoded;
    charge_draw();
    if (draw_sink) draw_sink(draw);
}

void CommandProcessor::charge_draw() {
    work_done += kWorkPerDraw;
    // Clear-mode draws pay nothing for their texture. The division drops the remainder, so a
    // texture smaller than one unit adds no work.
    if (draw.texture.enabled && !draw.raster.clear_mode) {
        work_done += texture_texel_bytes(draw.texture) / kTextureBytesPerWork;
    }
    const FramebufferState& target = draw.framebuffer;
    // The first draw, and each one whose colour target differs from the last charged, pays for the
    // change. Depth address and depth stride are not compared, so changing only those costs
    // nothing.
    if (!drawn_framebuffer_ || drawn_framebuffer_->address != target.address ||
        drawn_framebuffer_->stride != target.stride || drawn_framebuffer_->format != target.format) {
        work_done += kWorkPerFramebufferChange;
        drawn_framebuffer_ = target;
    }
}

void CommandProcessor::trace_lit_draw() const {
    // One slot for the vertex type, 8 for registers 0x18 to 0x1F and 15 for 0x50 to 0x5E make 24.
    // Widening either loop means enlarging the array.
    std::uint32_t key[24];
    key[0] = draw.vertex_type;
    for (std::uint32_t r = 0x18; r <= 0x1F; ++r) key[1 + r - 0x18] = registers[r];
    for (std::uint32_t r = 0x50; r <= 0x5E; ++r) key[9 + r - 0x50] = registers[r];
    if (!command_trace::first_lit_draw(key)) return;
    // Needs at least one vertex, which emit_draw checks before calling.
    const DrawCall::Vertex& first = draw.vertices.front();
    std::cout << "[lit-draw] vtype=0x" << std::hex << draw.vertex_type << std::dec << " verts=" << draw.vertices.size()
              << " n0=(" << first.nx << ',' << first.ny << ',' << first.nz << ") c0=0x" << std::hex << first.color
              << " regs";
    for (std::uint32_t r = 0x18; r <= 0x1F; ++r) std::cout << ' ' << r << ':' << registers[r];
    // Prints up to 0x9A although the key stops at 0x5E, so a change in the later registers alone
    // does not make a new key. Zero registers are left out, and numbers and values are both in
    // hexadecimal.
    for (std::uint32_t r = 0x50; r <= 0x9A; ++r) {
        if (registers[r] != 0) std::cout << ' ' << r << ':' << registers[r];
    }
    std::cout << std::dec << '\n';
}

void CommandProcessor::draw_patch(const quennivar::GuestMemory& memory, std::uint8_t opcode, std::uint32_t argument) {
    const PatchDescription patch = describe_patch(opcode, argument, registers, vertex_type, lighting_enabled);
    // The patch is fetched like an ordinary draw of count_u * count_v vertices, including the
    // address advance, which stands even if tessellation then fails. Triangles is only a
    // placeholder that a successful tessellation replaces. A zero count on either axis ends here.
    if (!prim(memory, DrawCall::kTriangles, patch.count_u * patch.count_v)) return;

    const std::uint32_t total = patch.count_u * patch.count_v;
    // A true result from prim guarantees at least one vertex, so the subtraction cannot wrap.
    const auto last = static_cast<std::uint32_t>(draw.vertices.size() - 1);
    control_points.resize(total);
    for (std::uint32_t i = 0; i < total; ++i) {
        const std::uint32_t index = draw.indices.empty() ? i : draw.indices[i];
        // Expands indexed points into a plain grid, holding any index past the decoded vertices at
        // the last one. The copy is also needed because tessellate_patch clears draw.vertices
        // before it reads the points.
        control_points[i] = draw.vertices[std::min(index, last)];
    }
    const bool drawn = tessellate_patch(patch, control_points, draw.vertices, draw.indices, draw.primitive);
    // Charges for the vertices produced, not the control points; a failed tessellation leaves the
    // vector empty and adds nothing.
    work_done += kWorkPerPatchPoint * draw.vertices.size();
    if (drawn) emit_draw();
}

}  // namespace kelvra2::gpu
