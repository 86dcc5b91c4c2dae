#pragma once
// The GE's register machine. The display-list processor hands it every
// command word that is not list flow; it keeps the render state (addresses,
// vertex type, matrices, lights, material, texture and CLUT, blending, depth,
// stencil, masks, fog, viewport, scissor), turns every PRIM, BEZIER and SPLINE
// into a DrawCall for the draw sink and every block transfer into a
// BlockTransfer for the transfer sink. It never draws.
//
// Diagnostic switches, read once: KELVRA2_TRACE_MATERIAL,
// KELVRA2_TRACE_LIGHTING and KELVRA2_TRACE_FB_TEXTURES print GE commands and
// draws to standard output.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "graphics/ge/draw_call.hpp"
#include "graphics/ge/render_state.hpp"
#include "graphics/ge/texture_layout.hpp"
#include "graphics/ge/vertex_decoder.hpp"
#include "runtime/guest_memory.hpp"

namespace kelvra2::gpu {

// Opcodes the command processor acts on outside write_register.
inline constexpr std::uint8_t kOpPrim = 0x04;
inline constexpr std::uint8_t kOpBezier = 0x05;
inline constexpr std::uint8_t kOpSpline = 0x06;
inline constexpr std::uint8_t kOpOrigin = 0x14;

// What the display-list processor's budget charges for the work a command
// starts besides reading its word, in command words. A list that loops over
// large or small draws, patches, large textures, changing frame buffers or
// block transfers then ends within seconds, as one of plain commands does:
// within about three on the software rasteriser at render scale 1
// (bench/list_budget_bench). Pixels are not counted: the rasteriser's time
// for large triangles at a high render scale is its own.
inline constexpr std::uint64_t kWorkPerVertex = 1;      // per index read and per vertex decoded
inline constexpr std::uint64_t kWorkPerPatchPoint = 8;  // a point blends 16 control points
inline constexpr std::uint64_t kWorkPerDraw = 512;      // what a draw costs the renderer however small
// A draw into another frame buffer than the last draw's: the renderer may
// have to make a target and write back the one it replaces.
inline constexpr std::uint64_t kWorkPerFramebufferChange = 32768;
inline constexpr std::uint64_t kTextureBytesPerWork = 256;  // the renderer hashes a texture at every draw
inline constexpr std::uint64_t kTransferBytesPerWork = 16;  // copied twice, through a row buffer

// The largest difference between a draw's highest and lowest index: rebased
// indices must fit in 16 bits, so a draw reaches at most 65,536 vertices.
inline constexpr std::uint32_t kMaxIndexSpan = 65535;

class CommandProcessor {
public:
    CommandProcessor();

    // One command word that is not list flow, read at command_address.
    void execute(quennivar::GuestMemory& memory, std::uint32_t command_address, std::uint32_t word);
    // Applies one state command.
    void write_register(quennivar::GuestMemory& memory, std::uint8_t opcode, std::uint32_t argument);
    // Replace the sink; an empty one drops what it would receive.
    void set_draw_sink(DrawSink sink) { draw_sink = std::move(sink); }
    void set_transfer_sink(TransferSink sink) { transfer_sink = std::move(sink); }

    // Fills draw for count vertices or indices of the primitive type and
    // advances the vertex or index address; false (nothing to draw, the
    // addresses unchanged) when the count or vertex address is 0, a range
    // leaves guest memory, the vertex type has no component, or 32-bit
    // indices span more than 65,536 vertices, which 16-bit indices cannot reach.
    bool prim(const quennivar::GuestMemory& memory, std::uint32_t primitive_type, std::uint32_t count);
    // Hands draw to the draw sink.
    void emit_draw();

    std::array<std::uint32_t, 256> registers{};
    FramebufferState framebuffer;
    TextureState texture;
    BlendDepthState blend_depth;
    AlphaTestState alpha_test;
    StencilState stencil;
    ViewportState viewport;
    RasterState raster;
    std::uint32_t material_ambient = 0xFFFFFFFFu;  // bits 0-23 from 0x55, 24-31 from 0x58
    bool lighting_enabled = false;
    LightingState lighting;
    FogState fog;
    std::uint32_t vertex_type = 0;
    std::uint32_t vertex_address = 0;  // advanced by draws without indices
    std::uint32_t index_address = 0;   // advanced by indexed draws
    std::uint32_t base = 0;            // bits 24-27 of vertex, index, jump and call addresses
    std::uint32_t offset = 0;          // added to vertex and index addresses
    Matrix4 world = kIdentityMatrix;
    Matrix4 view = kIdentityMatrix;
    Matrix4 projection = kIdentityMatrix;
    Matrix4 texgen = kIdentityMatrix;
    BoneMatrices bones{};
    // Upload positions of the matrix data commands; they count on past the
    // matrix, dropping the data.
    std::uint32_t world_index = 0;
    std::uint32_t view_index = 0;
    std::uint32_t projection_index = 0;
    std::uint32_t texgen_index = 0;
    std::uint32_t bone_index = 0;
    std::uint32_t primitive_address = 0;  // the last PRIM, BEZIER or SPLINE word
    DrawCall draw;                        // refilled for every draw
    std::vector<DrawCall::Vertex> control_points;
    DrawSink draw_sink;
    TransferSink transfer_sink;
    std::uint64_t draws_decoded = 0;
    // The work done so far in command words (kWorkPerVertex and the rest),
    // for the display-list processor's budget.
    std::uint64_t work_done = 0;
    // Block transfers handed on; each may have written guest memory. Counted
    // once the sink has copied, so that the renderer's guest-write epoch
    // moves after the write.
    std::uint64_t transfers_executed = 0;

private:
    void draw_patch(const quennivar::GuestMemory& memory, std::uint8_t opcode, std::uint32_t argument);
    void start_block_transfer(std::uint32_t argument);
    void write_light(std::uint8_t opcode, std::uint32_t argument);
    void trace_command(std::uint8_t opcode, std::uint32_t argument) const;
    void trace_lit_draw() const;
    // Adds what handing draw on costs the renderer to work_done.
    void charge_draw();

    // The layout of vertex_type with skinning possible, worked out again only
    // when the type changes.
    const VertexLayout& current_layout();

    VertexLayout layout_;
    std::uint32_t layout_type_ = 0;
    // The frame buffer of the last draw handed on, if any.
    std::optional<FramebufferState> drawn_framebuffer_;
    bool trace_material_ = false;
    bool trace_lighting_ = false;
    bool trace_fb_textures_ = false;
};

}  // namespace kelvra2::gpu
