// The command processor's register machine: each state command's effect on
// the render state, the EDRAM address rule, matrix and bone uploads, and the
// block transfer records it hands to its sink.

#include "graphics/ge/command_processor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/graphics/ge/support/ge_commands.hpp"

namespace {

using kelvra2::gpu::BlockTransfer;
using kelvra2::gpu::CommandProcessor;
using kelvra2::test::ge_commands::float_argument;

// One command before it is packed into a word. The opcode doubles as the index into the
// processor's register array, so it is kept wide here and cut to one byte only at the call.
struct Command {
    std::uint32_t opcode;
    // At most 24 bits, the part of a command word below the opcode byte. Floats go through
    // float_argument, which keeps the upper 24 bits of the float: 8.0f is 0x41000000 and travels
    // as 0x410000.
    std::uint32_t argument;
};

// Commands in order, then one value of the state read back.
struct RegisterCase {
    // Shown by SCOPED_TRACE when a check fails, which is the only way to tell which entry of the
    // table it came from.
    std::string name;
    // Sent in this order to a new processor. An empty list is allowed and makes the case a check
    // of a starting value.
    std::vector<Command> commands;
    // Returns double so that addresses, flags and floats fit one table: a double holds any 32-bit
    // integer and any float exactly. A case that needs two fields packs them into one number, as
    // 479 * 1000 + 271 does for the scissor corner.
    std::function<double(const CommandProcessor&)> read;
    // Compared for exact equality, so a float sent in a case must survive losing its low 8 bits.
    // Values such as 0.25, 7 and 100 do; 0.1 would not.
    double expected;
};

// Widens any integer state value, not just an opcode. A bool arrives as 0 or 1, which is why flags
// are expected as those numbers.
double f(std::uint32_t opcode) { return static_cast<double>(opcode); }

// Worked values: pointer 0x123456 with width 0x080200 takes its top byte from the width, giving
// 0x08123456 and stride 0x200; a top byte of 0 gives 0x04, EDRAM. Base 0x080000 is shifted left 8
// bits, as is offset 0x000100, so 0x08000000 + 0x10000 + 0x1000 is 0x08011000. The index case sums
// to 0x10FFFFF0 and loses its top four bits. For the world matrix the twelfth float lands in
// element 14; the next one leaves element 15 at 1 yet still moves the index to 13.
const RegisterCase kRegisterCases[] = {
    // The EDRAM rule, pointer first and width first.
    {"a bare pointer lands in EDRAM",
     {{0x9C, 0x123456}},
     [](auto& cp) { return f(cp.framebuffer.address); },
     0x04123456},
    {"a width with a high byte moves it into RAM",
     {{0x9C, 0x123456}, {0x9D, 0x080200}},
     [](auto& cp) { return f(cp.framebuffer.address); },
     0x08123456},
    {"the width's low bits are the stride",
     {{0x9C, 0x123456}, {0x9D, 0x080200}},
     [](auto& cp) { return f(cp.framebuffer.stride); },
     0x200},
    {"a later pointer keeps the high byte",
     {{0x9C, 0x123456}, {0x9D, 0x080200}, {0x9C, 0x000010}},
     [](auto& cp) { return f(cp.framebuffer.address); },
     0x08000010},
    {"width first, then the pointer",
     {{0x9F, 0x090040}, {0x9E, 0x00ABC0}},
     [](auto& cp) { return f(cp.framebuffer.depth_address); },
     0x0900ABC0},
    {"a width without a high byte returns to EDRAM",
     {{0x9F, 0x090040}, {0x9E, 0x00ABC0}, {0x9F, 0x000040}},
     [](auto& cp) { return f(cp.framebuffer.depth_address); },
     0x0400ABC0},
    {"texture address",
     {{0xA0, 0x001000}, {0xA8, 0x090100}},
     [](auto& cp) { return f(cp.texture.address); },
     0x09001000},
    {"texture buffer width", {{0xA8, 0x090100}}, [](auto& cp) { return f(cp.texture.buffer_width); }, 0x100},
    {"CLUT address",
     {{0xB1, 0x080000}, {0xB0, 0x345670}},
     [](auto& cp) { return f(cp.texture.clut_address); },
     0x08345670},
    {"frame-buffer stride starts at 512", {}, [](auto& cp) { return f(cp.framebuffer.stride); }, 512},
    // Texture.
    {"texture size 512 wide", {{0xB8, 0x0809}}, [](auto& cp) { return f(cp.texture.width); }, 512},
    {"texture size 256 high", {{0xB8, 0x0809}}, [](auto& cp) { return f(cp.texture.height); }, 256},
    {"texture format", {{0xC3, 0xFF5}}, [](auto& cp) { return f(cp.texture.format); }, 5},
    {"swizzle", {{0xC2, 1}}, [](auto& cp) { return f(cp.texture.swizzled); }, 1},
    {"CLUT format", {{0xC5, 0x1FFF7F}}, [](auto& cp) { return f(cp.texture.clut_format); }, 3},
    {"CLUT shift", {{0xC5, 0x1FFF7F}}, [](auto& cp) { return f(cp.texture.clut_shift); }, 31},
    {"CLUT mask", {{0xC5, 0x1FFF7F}}, [](auto& cp) { return f(cp.texture.clut_mask); }, 0xFF},
    {"CLUT start", {{0xC5, 0x1FFF7F}}, [](auto& cp) { return f(cp.texture.clut_start); }, 31},
    {"texture function", {{0xC9, 0x010106}}, [](auto& cp) { return f(cp.texture.function); }, 6},
    {"texture alpha", {{0xC9, 0x010106}}, [](auto& cp) { return f(cp.texture.alpha); }, 1},
    {"colour doubling", {{0xC9, 0x010106}}, [](auto& cp) { return f(cp.texture.color_doubling); }, 1},
    {"minifying filter", {{0xC6, 0x0107}}, [](auto& cp) { return f(cp.texture.min_filter); }, 7},
    {"magnifying filter", {{0xC6, 0x0107}}, [](auto& cp) { return f(cp.texture.mag_filter); }, 1},
    {"wrap v", {{0xC7, 0x0100}}, [](auto& cp) { return f(cp.texture.wrap_v); }, 1},
    {"map and projection mode",
     {{0xC0, 0x0302}},
     [](auto& cp) { return f(cp.texture.projection_mode * 4 + cp.texture.map_mode); },
     14},
    {"texture scale u", {{0x48, float_argument(0.5f)}}, [](auto& cp) { return cp.texture.scale_u; }, 0.5},
    {"texture scale starts at 1", {}, [](auto& cp) { return cp.texture.scale_v; }, 1.0},
    // Blending, depth, alpha test, masks.
    {"blend factors",
     {{0xDF, 0x0A54}},
     [](auto& cp) { return f(cp.blend_depth.src_factor * 100 + cp.blend_depth.dst_factor); },
     405},
    {"blend equation", {{0xDF, 0x0A54}}, [](auto& cp) { return f(cp.blend_depth.equation); }, 0xA},
    {"depth write starts on", {}, [](auto& cp) { return f(cp.blend_depth.depth_write); }, 1},
    {"a set bit 0 masks depth writes", {{0xE7, 1}}, [](auto& cp) { return f(cp.blend_depth.depth_write); }, 0},
    {"depth function", {{0xDE, 0xF}}, [](auto& cp) { return f(cp.blend_depth.depth_func); }, 7},
    {"alpha test function", {{0xDB, 0x40FF06}}, [](auto& cp) { return f(cp.alpha_test.func); }, 6},
    {"alpha test reference", {{0xDB, 0x40FF06}}, [](auto& cp) { return f(cp.alpha_test.ref); }, 0xFF},
    {"alpha test mask", {{0xDB, 0x40FF06}}, [](auto& cp) { return f(cp.alpha_test.mask); }, 0x40},
    {"alpha test mask starts at 0xFF", {}, [](auto& cp) { return f(cp.alpha_test.mask); }, 0xFF},
    {"colour write mask", {{0xE8, 0xABCDEF}}, [](auto& cp) { return f(cp.stencil.color_mask); }, 0xABCDEF},
    {"alpha write mask", {{0xE9, 0x1234}}, [](auto& cp) { return f(cp.stencil.alpha_mask); }, 0x34},
    {"stencil test", {{0x24, 3}}, [](auto& cp) { return f(cp.stencil.enabled); }, 1},
    // Viewport and scissor.
    {"viewport centre y", {{0x46, float_argument(136.0f)}}, [](auto& cp) { return cp.viewport.center_y; }, 136},
    {"screen offset 0x8000 is 2048", {{0x4C, 0x8000}}, [](auto& cp) { return cp.viewport.offset_x; }, 2048},
    {"screen offset keeps 16 bits", {{0x4D, 0xFF0010}}, [](auto& cp) { return cp.viewport.offset_y; }, 1},
    {"scissor x1", {{0xD4, 0x0C8064}}, [](auto& cp) { return f(cp.viewport.scissor_x1); }, 100},
    {"scissor y1", {{0xD4, 0x0C8064}}, [](auto& cp) { return f(cp.viewport.scissor_y1); }, 800},
    {"scissor starts at 479 x 271",
     {},
     [](auto& cp) { return f(cp.viewport.scissor_x2 * 1000 + cp.viewport.scissor_y2); },
     479271},
    {"clear mode", {{0xD3, 0x0701}}, [](auto& cp) { return f(cp.raster.clear_mode * 10 + cp.raster.clear_flags); }, 17},
    {"cull direction", {{0x9B, 1}}, [](auto& cp) { return f(cp.raster.cull_direction); }, 1},
    // Material and lights.
    {"material ambient colour keeps its alpha",
     {{0x55, 0x112233}},
     [](auto& cp) { return f(cp.material_ambient); },
     0xFF112233},
    {"material ambient alpha keeps the colour",
     {{0x55, 0x112233}, {0x58, 0x1244}},
     [](auto& cp) { return f(cp.material_ambient); },
     0x44112233},
    {"ambient alpha starts at 0xFF", {}, [](auto& cp) { return f(cp.lighting.ambient_alpha); }, 0xFF},
    {"specular power starts at 1", {}, [](auto& cp) { return cp.lighting.specular_power; }, 1},
    {"specular power", {{0x5B, float_argument(8.0f)}}, [](auto& cp) { return cp.lighting.specular_power; }, 8},
    {"material update", {{0x53, 0xF}}, [](auto& cp) { return f(cp.lighting.material_update); }, 7},
    {"light 2 enabled", {{0x1A, 1}}, [](auto& cp) { return f(cp.lighting.lights[2].enabled); }, 1},
    {"light 1 kind and type",
     {{0x60, 0x0302}},
     [](auto& cp) { return f(cp.lighting.lights[1].kind * 10 + cp.lighting.lights[1].type); },
     23},
    {"light 2 position y",
     {{0x6A, float_argument(-3.0f)}},
     [](auto& cp) { return cp.lighting.lights[2].position[1]; },
     -3},
    {"light 3 direction z",
     {{0x7A, float_argument(0.25f)}},
     [](auto& cp) { return cp.lighting.lights[3].direction[2]; },
     0.25},
    {"light 3 attenuation starts at (1, 0, 0)", {}, [](auto& cp) { return cp.lighting.lights[3].attenuation[0]; }, 1},
    {"light 3 attenuation z",
     {{0x86, float_argument(2.0f)}},
     [](auto& cp) { return cp.lighting.lights[3].attenuation[2]; },
     2},
    {"light 0 spot exponent",
     {{0x87, float_argument(4.0f)}},
     [](auto& cp) { return cp.lighting.lights[0].spot_exponent; },
     4},
    {"light 1 spot cutoff",
     {{0x8C, float_argument(0.5f)}},
     [](auto& cp) { return cp.lighting.lights[1].spot_cutoff; },
     0.5},
    {"light 1 diffuse", {{0x93, 0x102030}}, [](auto& cp) { return f(cp.lighting.lights[1].diffuse); }, 0x102030},
    {"light 3 specular", {{0x9A, 0x405060}}, [](auto& cp) { return f(cp.lighting.lights[3].specular); }, 0x405060},
    {"fog end", {{0xCD, float_argument(100.0f)}}, [](auto& cp) { return cp.fog.end; }, 100},
    {"fog colour", {{0xCF, 0x123456}}, [](auto& cp) { return f(cp.fog.color); }, 0x123456},
    // Vertex and index addresses.
    {"vertex address with base and offset",
     {{0x10, 0x080000}, {0x13, 0x000100}, {0x01, 0x001000}},
     [](auto& cp) { return f(cp.vertex_address); },
     0x08011000},
    {"index address wraps within 28 bits",
     {{0x10, 0x0F0000}, {0x13, 0x010000}, {0x02, 0xFFFFF0}},
     [](auto& cp) { return f(cp.index_address); },
     0x00FFFFF0},
    {"vertex type", {{0x12, 0x8011FF}}, [](auto& cp) { return f(cp.vertex_type); }, 0x8011FF},
    // Matrices.
    {"world data fills rows of three",
     {{0x3A, 0}, {0x3B, 0}, {0x3B, 0}, {0x3B, 0}, {0x3B, float_argument(7.0f)}},
     [](auto& cp) { return cp.world[4]; },
     7},
    {"a world upload clears column 3",
     {{0x3A, 0}, {0x3B, float_argument(2.0f)}},
     [](auto& cp) { return cp.world[3] + cp.world[7] + cp.world[11] + cp.world[15]; },
     1},
    {"the thirteenth world float is dropped",
     {{0x3A, 0},
      {0x3B, 0},
      {0x3B, 0},
      {0x3B, 0},
      {0x3B, 0},
      {0x3B, 0},
      {0x3B, 0},
      {0x3B, 0},
      {0x3B, 0},
      {0x3B, 0},
      {0x3B, 0},
      {0x3B, 0},
      {0x3B, float_argument(5.0f)},
      {0x3B, float_argument(9.0f)}},
     [](auto& cp) { return cp.world[14] * 100 + cp.world[15] * 10 + cp.world_index; },
     500 + 10 + 13},
    {"view index takes bits 0 to 3", {{0x3C, 0x1F}}, [](auto& cp) { return f(cp.view_index); }, 15},
    {"view data past the matrix only counts",
     {{0x3C, 0xF}, {0x3D, float_argument(3.0f)}},
     [](auto& cp) { return cp.view_index * 100 + cp.view[15]; },
     1601},
    {"projection takes sixteen floats",
     {{0x3E, 15}, {0x3F, float_argument(-1.0f)}},
     [](auto& cp) { return cp.projection[15]; },
     -1},
    {"texgen data", {{0x40, 11}, {0x41, float_argument(6.0f)}}, [](auto& cp) { return cp.texgen[14]; }, 6},
    // Bones.
    {"bone index takes bits 0 to 6", {{0x2A, 0xFF}}, [](auto& cp) { return f(cp.bone_index); }, 127},
    {"bone data at the index", {{0x2A, 95}, {0x2B, float_argument(1.5f)}}, [](auto& cp) { return cp.bones[95]; }, 1.5},
    {"bone data past the last bone only counts",
     {{0x2A, 95}, {0x2B, float_argument(1.5f)}, {0x2B, float_argument(2.5f)}},
     [](auto& cp) { return cp.bone_index * 10 + cp.bones[95]; },
     971.5},
};

// Drives the table above through write_register alone, so neither the splitting of command words
// nor list flow is involved. It checks the raw register after each command and the decoded state
// once at the end.
TEST(CommandProcessorRegisters, EachCommandSetsItsState) {
    // One guest memory serves the whole table; a case must not depend on what an earlier one left
    // there.
    quennivar::GuestMemory memory(quennivar::kRamSize32);
    for (const RegisterCase& c : kRegisterCases) {
        SCOPED_TRACE(c.name);
        // A new processor per case keeps registers, matrix indices and address bytes from leaking
        // into the next one. The cases without commands rely on it, as they read starting values.
        CommandProcessor cp;
        for (const Command& command : c.commands) {
            // The cast would turn opcode 0x100 into 0 while the check below still indexed with
            // 0x100, so table opcodes must stay below that.
            cp.write_register(memory, static_cast<std::uint8_t>(command.opcode), command.argument);
            // The register keeps the argument whole even where the state takes only some bits:
            // 0xC3 with 0xFF5 gives texture format 5 but register 0xFF5. The check sits inside the
            // loop because a later command with the same opcode, such as the second 0x9C of a
            // case, replaces the value.
            EXPECT_EQ(cp.registers[command.opcode], command.argument);
        }
        // Read only after the last command, so a state passed through on the way is not checked;
        // that needs a shorter case of its own.
        EXPECT_EQ(c.read(cp), c.expected);
    }
}

// Covers a whole matrix, where the table reads single elements: the identity before any upload,
// then all sixteen elements after twelve floats.
TEST(CommandProcessorRegisters, MatricesStartAsIdentityAndUploadAsRows) {
    quennivar::GuestMemory memory(quennivar::kRamSize32);
    CommandProcessor cp;
    EXPECT_EQ(cp.world, kelvra2::gpu::kIdentityMatrix);
    EXPECT_EQ(cp.projection, kelvra2::gpu::kIdentityMatrix);
    // Puts the view index at 0 first, since data commands write at the index and advance it.
    cp.write_register(memory, 0x3C, 0);
    // Small whole numbers lose nothing in the 24-bit form, so the comparison below can be exact.
    // Twelve floats fill the matrix; a thirteenth would only move the index.
    for (int i = 1; i <= 12; ++i) cp.write_register(memory, 0x3D, float_argument(static_cast<float>(i)));
    // Float n, counted from 0, lands in element n / 3 * 4 + n % 3: the value 5 is n = 4 and goes
    // to element 5. The fourth column is never uploaded and reads 0, 0, 0, 1.
    const kelvra2::gpu::Matrix4 expected = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 1};
    EXPECT_EQ(cp.view, expected);
}

// ORIGIN sets the vertex offset to its own address without touching the
// register file; other opcodes pass through write_register.
TEST(CommandProcessorRegisters, OriginTakesTheCommandAddress) {
    quennivar::GuestMemory memory(quennivar::kRamSize32);
    CommandProcessor cp;
    // Unlike write_register, execute takes the address of the word and the whole word, with the
    // opcode in the top byte. Here that is 0x14 with argument 0.
    cp.execute(memory, 0x08804560, 0x14000000);
    // The offset is the address of the ORIGIN word itself, not of the word after it.
    EXPECT_EQ(cp.offset, 0x08804560u);
    EXPECT_EQ(cp.registers[0x14], 0u);
    // An ordinary word as the contrast: 0x2C123456 splits into opcode 0x2C and argument 0x123456,
    // and the argument is kept in the register file.
    cp.execute(memory, 0x08804564, 0x2C123456);
    EXPECT_EQ(cp.registers[0x2C], 0x123456u);
}

// Checks the decoding of the transfer registers only: the sink records what it is given and no
// pixels are copied. The registers hold their values between transfers, so the second one changes
// just the size and the pixel size.
TEST(CommandProcessorTransfers, BuildsTheTransferFromItsRegisters) {
    quennivar::GuestMemory memory(quennivar::kRamSize32);
    CommandProcessor cp;
    std::vector<BlockTransfer> transfers;
    // Stores a copy of the record on each call, so the first can be examined after the second has
    // been built.
    cp.set_transfer_sink([&](const BlockTransfer& transfer) { transfers.push_back(transfer); });
    // Positions hold x in the low ten bits and y in the next ten: 0x0C8064 is 800 * 1024 + 100,
    // hence x 100 and y 800. The size uses the same layout with one less than the real value, so
    // 0x0003FF means 1024 by 1. Source and destination pointers follow the EDRAM rule: 0x080200
    // supplies the byte 0x08, while 0x000040 supplies none and the address becomes 0x04000100.
    const std::pair<std::uint32_t, std::uint32_t> commands[] = {
        {0xB2, 0x123450}, {0xB3, 0x080200}, {0xB4, 0x000100}, {0xB5, 0x000040},
        {0xEB, 0x0C8064}, {0xEC, 0x000C05}, {0xEE, 0x0003FF},
    };
    for (const auto& [opcode, argument] : commands)
        cp.write_register(memory, static_cast<std::uint8_t>(opcode), argument);
    // 0xEA starts the transfer, so it must follow the registers it uses. Bit 0 of its argument
    // selects 4-byte pixels when set and 2-byte pixels when clear.
    cp.write_register(memory, 0xEA, 1);
    // The opposite extreme of the size: the low ten bits are 0 and the next ten are 0x3FF, so
    // width 1 and height 1024.
    cp.write_register(memory, 0xEE, 0x0FFC00);
    cp.write_register(memory, 0xEA, 0);
    // Exactly two records show that the setup writes start nothing by themselves. It is an ASSERT
    // because the checks below index the vector.
    ASSERT_EQ(transfers.size(), 2u);
    // Compares the whole record, so two swapped fields would show. Width 1024 also proves it was
    // built before the size register was rewritten.
    EXPECT_EQ(transfers[0], (BlockTransfer{.src_address = 0x08123450,
                                           .src_stride = 0x200,
                                           .src_x = 100,
                                           .src_y = 800,
                                           .dst_address = 0x04000100,
                                           .dst_stride = 0x40,
                                           .dst_x = 5,
                                           .dst_y = 3,
                                           .width = 1024,
                                           .height = 1,
                                           .bytes_per_pixel = 4}));
    EXPECT_EQ(transfers[1].width, 1u);
    EXPECT_EQ(transfers[1].height, 1024u);
    EXPECT_EQ(transfers[1].bytes_per_pixel, 2u);
}

}  // namespace
