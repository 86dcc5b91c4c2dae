/*
 * Turns each GE command word into decoded render state, and draw and transfer commands into calls
 * on the sinks. execute splits off the opcode and sends the primitive, patch and origin opcodes
 * their own way; write_register takes the rest, storing the raw argument in registers and then
 * updating the matching state field. Addresses are resolved when their command arrives, so the
 * base and offset commands have to come before the vertex and index address commands they affect.
 * A block transfer instead reads its setup from the raw registers at the moment it starts.
 */
#include "graphics/ge/command_processor.hpp"

#include <cstring>
#include <iostream>

#include "graphics/ge/command_trace.hpp"

namespace kelvra2::gpu {
namespace {

constexpr std::uint32_t kLow24 = 0x00FFFFFF;
constexpr std::uint32_t kEdramBase = 0x04000000;
constexpr std::uint32_t kGuestAddressMask = 0x0FFFFFFF;
constexpr std::uint32_t kMaterialTraceLimit = 24;
constexpr std::uint32_t kLightingTraceLimit = 16;

// count must stay below 32, since shifting 1u by 32 is undefined; the callers here ask for 16 bits
// at most. bits(0x030006, 16, 3) gives 3.
std::uint32_t bits(std::uint32_t value, unsigned first, unsigned count) {
    return (value >> first) & ((1u << count) - 1);
}
bool bit(std::uint32_t value, unsigned position) { return ((value >> position) & 1) != 0; }

// A float argument is the high 24 bits of an IEEE single.
float float_argument(std::uint32_t argument) {
    // The shift puts the argument's bits where a single keeps its sign, exponent and upper 15
    // fraction bits, leaving the lowest 8 fraction bits zero: 0x3F8000 becomes 0x3F800000, which
    // is 1.0.
    const std::uint32_t raw = argument << 8;
    float value;
    std::memcpy(&value, &raw, sizeof value);
    return value;
}

// The EDRAM rule: an address without bits 24-31 lies in EDRAM.
std::uint32_t edram_rule(std::uint32_t address) { return (address >> 24) == 0 ? address + kEdramBase : address; }
// A pointer command brings the low 24 bits and keeps the high byte held.
std::uint32_t with_pointer(std::uint32_t held, std::uint32_t argument) {
    // The EDRAM rule runs on the merged address, so a pointer sent while the high byte is still 0
    // lands in EDRAM: held 0 with argument 0x088000 gives 0x04088000.
    return edram_rule((held & ~kLow24) | (argument & kLow24));
}
// A width command brings the high byte in its bits 16-23 and keeps the rest.
std::uint32_t with_high_byte(std::uint32_t held, std::uint32_t argument) {
    // Replacing only the high byte lets the pointer and width commands come in either order with
    // the same result. Held 0x04088000 with argument 0x080200 gives 0x08088000; bits 0-15 are the
    // stride, which the caller takes separately.
    return edram_rule(bits(argument, 16, 8) << 24 | (held & kLow24));
}

// Matrices uploaded as 4x3: twelve floats fill rows 0-3 of columns 0-2.
void upload_4x3(Matrix4& matrix, std::uint32_t& index, float value) {
    // Source values come three to a row while the matrix holds four, so value 5 goes to element 5
    // / 3 * 4 + 5 % 3 = 6, row 1, column 2. The fourth column is rewritten to 0, 0, 0, 1 with
    // every stored value. From index 12 on the value is dropped, which also protects the matrix
    // when the index command starts the upload at 12-15.
    if (index < 12) {
        matrix[index / 3 * 4 + index % 3] = value;
        matrix[3] = matrix[7] = matrix[11] = 0.0f;
        matrix[15] = 1.0f;
    }
    ++index;
}

// Opcodes that only update the register file and that the frame-buffer
// texture trace reports as unhandled.
constexpr std::array<bool, 256> unhandled_opcodes() {
    std::array<bool, 256> table{};
    // Both ends are included. The counter is wider than a byte so that mark(0xEF, 0xFF) ends; an
    // 8-bit counter would wrap to 0 after 0xFF and never stop.
    const auto mark = [&table](unsigned first, unsigned last) {
        for (unsigned op = first; op <= last; ++op) table[op] = true;
    };
    for (unsigned op : {0x03, 0x07, 0x0D, 0x11, 0x15, 0x16, 0x1C, 0x20, 0x34, 0x35, 0x39, 0x4E, 0x4F,
                        0x50, 0x52, 0x59, 0x5A, 0xB6, 0xB7, 0xC1, 0xC8, 0xCC, 0xD0, 0xD1, 0xED}) {
        mark(op, op);
    }
    mark(0x25, 0x29);
    mark(0xA1, 0xA7);
    mark(0xA9, 0xAF);
    mark(0xB9, 0xBF);
    mark(0xD8, 0xDA);
    mark(0xE2, 0xE6);
    mark(0xEF, 0xFF);
    return table;
}
constexpr std::array<bool, 256> kUnhandled = unhandled_opcodes();

bool material_trace_opcode(std::uint8_t op) { return op >= 0x53 && op <= 0x5C; }
bool lighting_trace_opcode(std::uint8_t op) {
    return (op >= 0x18 && op <= 0x20) || (op >= 0x50 && op <= 0x52) || (op >= 0x5D && op <= 0x9A) ||
           (op >= 0xC8 && op <= 0xD0);
}

}  // namespace

CommandProcessor::CommandProcessor() {
    const command_trace::Switches& traces = command_trace::switches();
    trace_material_ = traces.material;
    trace_lighting_ = traces.lighting;
    trace_fb_textures_ = traces.fb_textures;
    // layout_type_ and vertex_type both start at 0, so the cached layout has to be filled here:
    // current_layout sees equal types and would otherwise return an empty one until the first type
    // change.
    layout_ = vertex_layout(layout_type_, true);
}

// Opcode 0x12 only stores the new type, so several type changes between two calls cost one rebuild
// at most. The reference is to the cached member, whose contents are replaced by the next call
// after a change.
const VertexLayout& CommandProcessor::current_layout() {
    if (vertex_type != layout_type_) {
        layout_type_ = vertex_type;
        layout_ = vertex_layout(vertex_type, true);
    }
    return layout_;
}

// Word 0x04030006 splits into opcode 0x04 and argument 0x030006: primitive type 3 with 6 vertices
// or indices. The four opcodes handled here do not pass through write_register, so execute leaves
// their entries in registers untouched and they are not traced.
void CommandProcessor::execute(quennivar::GuestMemory& memory, std::uint32_t command_address, std::uint32_t word) {
    const auto opcode = static_cast<std::uint8_t>(word >> 24);
    const std::uint32_t argument = word & kLow24;
    switch (opcode) {
        case kOpPrim:
            // Recorded before prim runs, so it names this command even when prim finds nothing to
            // draw.
            primitive_address = command_address;
            // emit_draw depends on prim having filled draw; after a false return, draw is not a
            // valid record of this command.
            if (prim(memory, bits(argument, 16, 3), bits(argument, 0, 16))) emit_draw();
            return;
        case kOpBezier:
        case kOpSpline:
            primitive_address = command_address;
            draw_patch(memory, opcode, argument);
            return;
        // The offset becomes the address of this very command word, which makes the vertex and
        // index addresses that follow relative to this place in the list.
        case kOpOrigin: offset = command_address; return;
        default: write_register(memory, opcode, argument); return;
    }
}

// The && chain consults first_argument only for a switched-on trace and an opcode in its range.
// The opcode is widened to unsigned because a stream would print a byte as a character, and
// std::dec undoes the hex mode, which would otherwise stick to std::cout.
void CommandProcessor::trace_command(std::uint8_t opcode, std::uint32_t argument) const {
    if (trace_material_ && material_trace_opcode(opcode) &&
        command_trace::first_argument(opcode, argument, kMaterialTraceLimit)) {
        std::cout << "[material] cmd=0x" << std::hex << unsigned{opcode} << " value=0x" << argument << std::dec << '\n';
    }
    if (trace_lighting_ && lighting_trace_opcode(opcode) &&
        command_trace::first_argument(opcode, argument, kLightingTraceLimit)) {
        std::cout << "[lighting] cmd=0x" << std::hex << unsigned{opcode} << " value=0x" << argument << std::dec
                  << " float=" << float_argument(argument) << '\n';
    }
}

void CommandProcessor::write_register(quennivar::GuestMemory&, std::uint8_t opcode, std::uint32_t argument) {
    // Stored before the switch, so opcodes without a case are kept too; start_block_transfer
    // relies on this for 0xB2-0xB5, 0xEB, 0xEC and 0xEE.
    registers[opcode] = argument;
    if (trace_material_ || trace_lighting_) trace_command(opcode, argument);

    switch (opcode) {
        // With base 0x08000000 and offset 0x1000, argument 0x123450 gives 0x08124450. The mask
        // drops the top four bits after the addition. The result is fixed here: a later change of
        // base or offset does not move an address already set.
        case 0x01: vertex_address = ((argument | base) + offset) & kGuestAddressMask; return;
        case 0x02: index_address = ((argument | base) + offset) & kGuestAddressMask; return;
        // Bits 16-19 of the argument move to bits 24-27: 0x080000 gives 0x08000000.
        case 0x10: base = (argument & 0x0F0000) << 8; return;
        case 0x12: vertex_type = argument; return;
        case 0x13: offset = argument << 8; return;
        case 0x17: lighting_enabled = bit(argument, 0); return;
        case 0x18:
        case 0x19:
        case 0x1A:
        case 0x1B: lighting.lights[opcode - 0x18].enabled = bit(argument, 0); return;
        case 0x1D: raster.cull_enabled = bit(argument, 0); return;
        case 0x1E: texture.enabled = bit(argument, 0); return;
        case 0x1F: fog.enabled = bit(argument, 0); return;
        case 0x21: blend_depth.blend_enabled = bit(argument, 0); return;
        case 0x22: alpha_test.enabled = bit(argument, 0); return;
        case 0x23: blend_depth.depth_test = bit(argument, 0); return;
        case 0x24: stencil.enabled = bit(argument, 0); return;
        case 0x2A: bone_index = bits(argument, 0, 7); return;
        case 0x2B:
            // The start index has 7 bits and the commands keep counting, so the bound is checked
            // for each value. Bone values are stored one after another, without the fourth column
            // that upload_4x3 fills in.
            if (bone_index < bones.size()) bones[bone_index] = float_argument(argument);
            ++bone_index;
            return;
        case 0x3A: world_index = bits(argument, 0, 4); return;
        case 0x3B: upload_4x3(world, world_index, float_argument(argument)); return;
        case 0x3C: view_index = bits(argument, 0, 4); return;
        case 0x3D: upload_4x3(view, view_index, float_argument(argument)); return;
        case 0x3E: projection_index = bits(argument, 0, 4); return;
        case 0x3F:
            // The projection is sent whole, so its sixteen values map straight to the elements.
            if (projection_index < 16) projection[projection_index] = float_argument(argument);
            ++projection_index;
            return;
        case 0x40: texgen_index = bits(argument, 0, 4); return;
        case 0x41: upload_4x3(texgen, texgen_index, float_argument(argument)); return;
        case 0x42: viewport.scale_x = float_argument(argument); return;
        case 0x43: viewport.scale_y = float_argument(argument); return;
        case 0x44: viewport.scale_z = float_argument(argument); return;
        case 0x45: viewport.center_x = float_argument(argument); return;
        case 0x46: viewport.center_y = float_argument(argument); return;
        case 0x47: viewport.center_z = float_argument(argument); return;
        case 0x48: texture.scale_u = float_argument(argument); return;
        case 0x49: texture.scale_v = float_argument(argument); return;
        case 0x4A: texture.offset_u = float_argument(argument); return;
        case 0x4B: texture.offset_v = float_argument(argument); return;
        // The argument counts sixteenths: 28928 gives 1808.0.
        case 0x4C: viewport.offset_x = static_cast<float>(bits(argument, 0, 16)) * 0.0625f; return;
        case 0x4D: viewport.offset_y = static_cast<float>(bits(argument, 0, 16)) * 0.0625f; return;
        case 0x51: lighting.reverse_normals = bit(argument, 0); return;
        case 0x53: lighting.material_update = bits(argument, 0, 3); return;
        case 0x54: lighting.material_emissive = argument; return;
        // This command and 0x58 each keep the other's bits, so colour and alpha can arrive in
        // either order.
        case 0x55: material_ambient = (material_ambient & ~kLow24) | argument; return;
        case 0x56: lighting.material_diffuse = argument; return;
        case 0x57: lighting.material_specular = argument; return;
        case 0x58: material_ambient = (material_ambient & kLow24) | bits(argument, 0, 8) << 24; return;
        case 0x5B: lighting.specular_power = float_argument(argument); return;
        case 0x5C: lighting.ambient_color = argument; return;
        case 0x5D: lighting.ambient_alpha = bits(argument, 0, 8); return;
        case 0x5E: lighting.light_mode = bits(argument, 0, 1); return;
        case 0x9B: raster.cull_direction = bit(argument, 0); return;
        case 0x9C: framebuffer.address = with_pointer(framebuffer.address, argument); return;
        // One argument serves two fields: 0x040200 sets the stride to 512 and the address's high
        // byte to 0x04. The depth buffer, texture and transfer width commands are packed the same
        // way.
        case 0x9D:
            framebuffer.stride = bits(argument, 0, 16);
            framebuffer.address = with_high_byte(framebuffer.address, argument);
            return;
        case 0x9E: framebuffer.depth_address = with_pointer(framebuffer.depth_address, argument); return;
        case 0x9F:
            framebuffer.depth_stride = bits(argument, 0, 16);
            framebuffer.depth_address = with_high_byte(framebuffer.depth_address, argument);
            return;
        case 0xA0: texture.address = with_pointer(texture.address, argument); return;
        case 0xA8:
            texture.buffer_width = bits(argument, 0, 16);
            texture.address = with_high_byte(texture.address, argument);
            return;
        case 0xB0: texture.clut_address = with_pointer(texture.clut_address, argument); return;
        case 0xB1: texture.clut_address = with_high_byte(texture.clut_address, argument); return;
        case 0xB8:
            // Sizes arrive as powers of two: 0x0809 gives 512 x 256. The largest exponent, 15,
            // gives 32768, which still fits the 16-bit fields.
            texture.width = static_cast<std::uint16_t>(1u << bits(argument, 0, 4));
            texture.height = static_cast<std::uint16_t>(1u << bits(argument, 8, 4));
            return;
        case 0xC0:
            texture.map_mode = bits(argument, 0, 2);
            texture.projection_mode = bits(argument, 8, 2);
            return;
        case 0xC2: texture.swizzled = bit(argument, 0); return;
        case 0xC3: texture.format = static_cast<std::uint8_t>(bits(argument, 0, 4)); return;
        case 0xC5:
            // Argument 0x00FF03 gives format 3, shift 0, mask 0xFF and start 0.
            texture.clut_format = bits(argument, 0, 2);
            texture.clut_shift = bits(argument, 2, 5);
            texture.clut_mask = bits(argument, 8, 8);
            texture.clut_start = bits(argument, 16, 5);
            return;
        case 0xC6:
            texture.min_filter = bits(argument, 0, 3);
            texture.mag_filter = bits(argument, 8, 1);
            return;
        case 0xC7:
            texture.wrap_u = bits(argument, 0, 1);
            texture.wrap_v = bits(argument, 8, 1);
            return;
        case 0xC9:
            texture.function = bits(argument, 0, 3);
            texture.alpha = bit(argument, 8);
            texture.color_doubling = bit(argument, 16);
            return;
        case 0xCA: texture.env_color = argument; return;
        case 0xCD: fog.end = float_argument(argument); return;
        case 0xCE: fog.slope = float_argument(argument); return;
        case 0xCF: fog.color = argument; return;
        case 0xD2: framebuffer.format = bits(argument, 0, 2); return;
        case 0xD3:
            raster.clear_mode = bit(argument, 0);
            raster.clear_flags = bits(argument, 8, 3);
            return;
        case 0xD4:
            viewport.scissor_x1 = bits(argument, 0, 10);
            viewport.scissor_y1 = bits(argument, 10, 10);
            return;
        case 0xD5:
            // Two 10-bit fields share the argument: 0x043DDF gives x 479 and y 271.
            viewport.scissor_x2 = bits(argument, 0, 10);
            viewport.scissor_y2 = bits(argument, 10, 10);
            return;
        case 0xDB:
            alpha_test.func = bits(argument, 0, 3);
            alpha_test.ref = bits(argument, 8, 8);
            alpha_test.mask = bits(argument, 16, 8);
            return;
        case 0xDE: blend_depth.depth_func = bits(argument, 0, 3); return;
        case 0xDF:
            blend_depth.src_factor = bits(argument, 0, 4);
            blend_depth.dst_factor = bits(argument, 4, 4);
            blend_depth.equation = bits(argument, 8, 4);
            return;
        case 0xE0: blend_depth.fixed_a = argument; return;
        case 0xE1: blend_depth.fixed_b = argument; return;
        // The bit is inverted: an argument of 1 turns depth writing off.
        case 0xE7: blend_depth.depth_write = !bit(argument, 0); return;
        case 0xE8: stencil.color_mask = argument; return;
        case 0xE9: stencil.alpha_mask = bits(argument, 0, 8); return;
        case 0xEA: start_block_transfer(argument); return;
        default: break;
    }
    // Reached only by opcodes without a case above. The light range is decoded by arithmetic on
    // the opcode instead of sixty cases.
    if (opcode >= 0x5F && opcode <= 0x9A) {
        write_light(opcode, argument);
    } else if (trace_fb_textures_ && kUnhandled[opcode] && command_trace::early_arrival(opcode)) {
        std::cout << "[fbtex] unhandled GE command 0x" << std::hex << unsigned{opcode} << " data=0x" << argument
                  << std::dec << '\n';
    }
}

// 0x5F-0x9A: the four lights' kinds, vectors, spot terms and colours.
void CommandProcessor::write_light(std::uint8_t opcode, std::uint32_t argument) {
    // Only the vectors and spot terms use this value; kinds and colours read the raw argument.
    const float value = float_argument(argument);
    if (opcode <= 0x62) {
        Light& light = lighting.lights[opcode - 0x5F];
        light.kind = bits(argument, 0, 2);
        light.type = bits(argument, 8, 2);
    } else if (opcode <= 0x6E) {
        // Each light has three consecutive opcodes: 0x68 is 5 past 0x63, so it sets component 2 of
        // light 1. Direction and attenuation follow the same pattern from their own first opcodes.
        lighting.lights[(opcode - 0x63) / 3].position[(opcode - 0x63) % 3] = value;
    } else if (opcode <= 0x7A) {
        lighting.lights[(opcode - 0x6F) / 3].direction[(opcode - 0x6F) % 3] = value;
    } else if (opcode <= 0x86) {
        lighting.lights[(opcode - 0x7B) / 3].attenuation[(opcode - 0x7B) % 3] = value;
    } else if (opcode <= 0x8A) {
        lighting.lights[opcode - 0x87].spot_exponent = value;
    } else if (opcode <= 0x8E) {
        lighting.lights[opcode - 0x8B].spot_cutoff = value;
    } else {
        // This branch has no upper check and relies on the caller stopping at 0x9A; 0x9B would
        // already select a fifth light. Opcode 0x94 is 5 past 0x8F: light 1, specular.
        Light& light = lighting.lights[(opcode - 0x8F) / 3];
        switch ((opcode - 0x8F) % 3) {
            case 0: light.ambient = argument; break;
            case 1: light.diffuse = argument; break;
            default: light.specular = argument; break;
        }
    }
}

// The setup registers must hold their final values when this runs; commands after it affect only
// the next transfer. With 0xB2 at 0x088000 and 0xB3 at 0x040200 the source is 0x04088000 with a
// stride of 512.
void CommandProcessor::start_block_transfer(std::uint32_t argument) {
    const auto address = [this](std::uint8_t pointer, std::uint8_t width) {
        return edram_rule(bits(registers[width], 16, 8) << 24 | (registers[pointer] & kLow24));
    };
    BlockTransfer transfer;
    transfer.src_address = address(0xB2, 0xB3);
    transfer.src_stride = bits(registers[0xB3], 0, 16);
    transfer.dst_address = address(0xB4, 0xB5);
    transfer.dst_stride = bits(registers[0xB5], 0, 16);
    transfer.src_x = bits(registers[0xEB], 0, 10);
    transfer.src_y = bits(registers[0xEB], 10, 10);
    transfer.dst_x = bits(registers[0xEC], 0, 10);
    transfer.dst_y = bits(registers[0xEC], 10, 10);
    // Width and height are sent less one, so 479 means 480 and a transfer is at least 1 x 1 and at
    // most 1024 x 1024.
    transfer.width = bits(registers[0xEE], 0, 10) + 1;
    transfer.height = bits(registers[0xEE], 10, 10) + 1;
    transfer.bytes_per_pixel = bit(argument, 0) ? 4 : 2;
    if (trace_fb_textures_) {
        std::cout << "[fbtex] block transfer 0x" << std::hex << transfer.src_address << std::dec << " ("
                  << transfer.src_x << ',' << transfer.src_y << " row " << transfer.src_stride << ") -> 0x" << std::hex
                  << transfer.dst_address << std::dec << " (" << transfer.dst_x << ',' << transfer.dst_y << " row "
                  << transfer.dst_stride << ") " << transfer.width << 'x' << transfer.height << " x"
                  << transfer.bytes_per_pixel << " bytes\n";
    }
    // Without a sink nothing is copied, yet the transfer is still counted and charged below.
    if (transfer_sink) transfer_sink(transfer);
    ++transfers_executed;
    // A 480 x 272 transfer at 4 bytes a pixel is 522,240 bytes and charges 32,640. The division
    // rounds down, so a transfer of fewer than 16 bytes adds nothing.
    work_done += std::uint64_t{transfer.width} * transfer.height * transfer.bytes_per_pixel / kTransferBytesPerWork;
}

}  // namespace kelvra2::gpu
