// Headless rendering speed: whole frames of GE draws at render scale 1 and
// 2 on the software rasteriser, with the read-back the frame hook asks for,
// and texture decoding throughput per format.

#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "graphics/renderer/native_renderer.hpp"
#include "graphics/renderer/texture_decoding.hpp"
#include "platform/gpu/headless_context.hpp"

namespace {

using kelvra2::gpu::DrawCall;

constexpr std::uint32_t kFrame = 0x04000000;
// The texture and palette regions are 0x100000 bytes apart. The largest texture fill in these
// benchmarks is 256 * 256 * 4 = 0x40000 bytes, so it ends well before the palette.
constexpr std::uint32_t kTexture = 0x08800000;
constexpr std::uint32_t kClut = 0x08900000;

// The context is built on the first call and then kept until the process exits, so repeated
// benchmark runs share one.
kelvra2::gpu::HeadlessContext& context() {
    static kelvra2::gpu::HeadlessContext headless(true);
    return headless;
}

// Normals keep their defaults here; the lit meshes set nx, ny and nz on the result afterwards.
DrawCall::Vertex vertex(float x, float y, float z, std::uint32_t color, float u = 0, float v = 0) {
    DrawCall::Vertex result;
    result.x = x;
    result.y = y;
    result.z = z;
    result.u = u;
    result.v = v;
    result.color = color;
    return result;
}

// The address and format are the ones BM_RenderFrame passes to flush_framebuffer, so a change here
// has to be made there too or the read-back misses these draws.
DrawCall base_draw() {
    DrawCall draw;
    draw.framebuffer.address = kFrame;
    draw.framebuffer.format = 3;
    draw.vertex_color = true;
    return draw;
}

// In through mode the two vertices are opposite corners in pixels, so the one sprite covers the
// whole 480 x 272 screen.
DrawCall clear_draw(std::uint32_t color) {
    DrawCall clear = base_draw();
    clear.primitive = DrawCall::kSprites;
    clear.through = true;
    clear.raster.clear_mode = true;
    clear.raster.clear_flags = 7;
    clear.vertices = {vertex(0, 0, 0, color), vertex(480, 272, 0, color)};
    return clear;
}

// Texture coordinates run from 0 to size, one texel per pixel, whatever the texture's own side.
// The menu's 48-pixel sprites therefore read the top left 48 x 48 texels of a 256-texel atlas,
// while the scene's 64-pixel sprite runs to four times the side of its 16-texel texture.
DrawCall palette_sprite(float x, float y, float size, std::uint8_t format, std::uint16_t texture_size) {
    DrawCall sprite = base_draw();
    sprite.primitive = DrawCall::kSprites;
    sprite.through = true;
    sprite.texture.enabled = true;
    sprite.texture.address = kTexture;
    sprite.texture.width = texture_size;
    sprite.texture.height = texture_size;
    sprite.texture.buffer_width = texture_size;
    sprite.texture.format = format;
    sprite.texture.clut_address = kClut;
    sprite.texture.clut_format = 3;
    sprite.texture.clut_mask = 0xFF;
    sprite.vertices = {vertex(x, y, 0, 0xFFFFFFFF, 0, 0), vertex(x + size, y + size, 0, 0xFFFFFFFF, size, size)};
    return sprite;
}

// The frames the test game draws, as the renderer receives them: its scene
// (a clear, a 64-pixel sprite of a 16 x 16 8-bit palette texture, a lit
// quad and a 4 x 4 Bezier patch, both under the GE's initial zero viewport)
// and then, every frame, one list of two through-mode sprites: the bottom
// strip in the clear colour and a 32 x 8 marker.
enum class Frame { scene, steady, menu };

std::vector<DrawCall> test_game_scene() {
    std::vector<DrawCall> draws = {clear_draw(0xFF302010), palette_sprite(100, 50, 64, 5, 16)};
    // This changes the palette sprite, so it has to come before the next push_back.
    draws.back().texture.swizzled = true;
    DrawCall lit = base_draw();
    lit.primitive = DrawCall::kTriangles;
    lit.vertex_color = false;
    lit.lighting_enabled = true;
    lit.lighting.material_diffuse = 0xC08040;
    lit.lighting.lights[0].enabled = true;
    lit.lighting.lights[0].position = {0, 0, 1};
    lit.lighting.lights[0].diffuse = 0xFFFFFF;
    // Two triangles that share the diagonal from (1, -1) to (-1, 1). Their normals point along +z,
    // towards the light set above; the vertex colour of 0 is not used, as vertex_color is off.
    for (const auto& [x, y] : {std::pair{-1, -1}, {1, -1}, {-1, 1}, {-1, 1}, {1, -1}, {1, 1}}) {
        DrawCall::Vertex v = vertex(static_cast<float>(x), static_cast<float>(y), 0, 0);
        v.nz = 1;
        lit.vertices.push_back(v);
    }
    draws.push_back(lit);
    DrawCall patch = base_draw();
    patch.primitive = DrawCall::kTriangles;
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            // Grid indices 0 to 4 map to -2 to 1, for example 4 * 0.75 - 2 = 1. Neighbouring cells
            // compute shared corners from the same indices, so they meet exactly. The 16 cells
            // give 32 triangles, or 96 vertices.
            auto at = [](int i, int j) {
                return vertex(static_cast<float>(i) * 0.75f - 2, static_cast<float>(j) * 0.75f - 2, 0, 0xFF00FF00);
            };
            patch.vertices.insert(patch.vertices.end(),
                                  {at(column, row), at(column + 1, row), at(column, row + 1), at(column, row + 1),
                                   at(column + 1, row), at(column + 1, row + 1)});
        }
    }
    draws.push_back(patch);
    return draws;
}

// Each pair of vertices is one sprite, and both go in a single draw. The marker comes second so
// that it lands on top of the strip. Nothing clears the screen, so only the bottom 16 rows are
// redrawn.
std::vector<DrawCall> test_game_steady_frame() {
    DrawCall strip = base_draw();
    strip.primitive = DrawCall::kSprites;
    strip.through = true;
    strip.vertices = {vertex(0, 256, 0, 0xFF302010), vertex(480, 272, 0, 0xFF302010), vertex(96, 260, 0, 0xFFFFFFFF),
                      vertex(128, 268, 0, 0xFFFFFFFF)};
    return {strip};
}

// A menu-like frame: a clear, a full-screen backdrop, 40 textured sprites
// (a 4-bit palette atlas) and a lit mesh of 1,536 triangles.
std::vector<DrawCall> menu_frame() {
    std::vector<DrawCall> draws = {clear_draw(0xFF000000)};
    // Copying the clear keeps its sprite type, through mode and target; resetting the raster state
    // then turns clear mode off, so this is an ordinary draw.
    DrawCall backdrop = draws.back();
    backdrop.raster = {};
    backdrop.vertices = {vertex(0, 0, 0, 0xFF402010), vertex(480, 272, 0, 0xFF102040)};
    draws.push_back(backdrop);

    // Eight columns 58 pixels apart and five rows 52 apart. The last sprite starts at (406, 208)
    // and ends at (454, 256), so none overlap or leave the screen.
    for (int i = 0; i < 40; ++i) {
        DrawCall sprite =
            palette_sprite(static_cast<float>((i % 8) * 58), static_cast<float>((i / 8) * 52), 48, 4, 256);
        sprite.texture.alpha = true;
        // Blending combines a sprite with the pixels already there, so the backdrop has to be
        // drawn first.
        sprite.blend_depth.blend_enabled = true;
        sprite.blend_depth.src_factor = 2;
        sprite.blend_depth.dst_factor = 3;
        draws.push_back(sprite);
    }

    DrawCall mesh = base_draw();
    mesh.primitive = DrawCall::kTriangles;
    mesh.vertex_color = false;
    mesh.lighting_enabled = true;
    mesh.lighting.material_diffuse = 0xC0C0C0;
    mesh.lighting.lights[0].enabled = true;
    mesh.lighting.lights[0].position = {1, 1, 1};
    mesh.lighting.lights[0].diffuse = 0xFFFFFF;
    // Scale, centre, scissor and offset. A normalised x of 1 lands at 120 + 2288 - 2048 = 360, and
    // a y of 1 at -68 + 2184 - 2048 = 68: the negative scale puts positive y towards the top.
    mesh.viewport = {120, -68, 32767.5f, 2048 + 240, 2048 + 136, 32767.5f, 0, 0, 479, 271, 2048, 2048};
    mesh.blend_depth.depth_test = true;
    mesh.blend_depth.depth_func = 7;
    constexpr int kRings = 16;
    constexpr int kSegments = 32;
    // A point on the unit sphere, which is why its position also serves as its normal. Ring 0 is
    // the pole at y = 1, ring 16 the one at y = -1, and segment 32 comes back round to segment 0.
    auto point = [](int ring, int segment) {
        const float theta = 3.14159265f * static_cast<float>(ring) / kRings;
        const float phi = 6.2831853f * static_cast<float>(segment) / kSegments;
        DrawCall::Vertex v =
            vertex(std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi), 0xFFFFFFFF);
        v.nx = v.x;
        v.ny = v.y;
        v.nz = v.z;
        return v;
    };
    // 16 x 32 quads of two triangles make 1,024 triangles, or 3,072 unindexed vertices. At ring 0,
    // a and c are both the pole, so the first triangle of each quad there has no area.
    for (int ring = 0; ring < kRings; ++ring) {
        for (int segment = 0; segment < kSegments; ++segment) {
            const auto a = point(ring, segment), b = point(ring + 1, segment);
            const auto c = point(ring, segment + 1), d = point(ring + 1, segment + 1);
            mesh.vertices.insert(mesh.vertices.end(), {a, b, c, c, b, d});
        }
    }
    draws.push_back(mesh);
    return draws;
}

std::vector<DrawCall> frame_draws(Frame frame) {
    switch (frame) {
        case Frame::scene: return test_game_scene();
        case Frame::steady: return test_game_steady_frame();
        case Frame::menu: return menu_frame();
    }
    // Reached only by a value outside the enum, which the cast in BM_RenderFrame would let
    // through.
    return {};
}

// The generator restarts from the same seed on each call, so every run gets the same bytes and
// timings stay comparable.
void fill_random(quennivar::GuestMemory& memory, std::uint32_t address, std::uint32_t length) {
    std::mt19937 random(7);
    for (std::uint32_t i = 0; i < length; ++i) memory.write8(address + i, static_cast<std::uint8_t>(random()));
}

void BM_RenderFrame(benchmark::State& state) {
    // The renderer constructed below needs a current GL context.
    context();
    quennivar::GuestMemory memory(quennivar::kRamSize32);
    // Half a byte per texel for the menu's 4-bit atlas; the scene's 16 x 16 8-bit texture uses
    // just the first 256 bytes. The palette below is 256 entries of four bytes.
    fill_random(memory, kTexture, 256 * 256 / 2);
    fill_random(memory, kClut, 1024);
    kelvra2::gpu::NativeRenderer renderer;
    renderer.set_render_scale(static_cast<float>(state.range(0)));
    // One guest-write epoch per frame, as start-up wires it: guest code runs
    // between frames, not between the draws of one list.
    std::uint64_t epoch = 0;
    renderer.set_guest_write_epoch([&epoch] { return epoch; });
    // Built before the loop, so the timing leaves out making the vertices.
    const std::vector<DrawCall> draws = frame_draws(static_cast<Frame>(state.range(1)));
    for (auto _ : state) {
        for (const DrawCall& draw : draws) renderer.draw(memory, draw);
        // Inside the timed loop, so each frame's time includes its read-back. The final flush
        // after the loop is not timed.
        renderer.flush_framebuffer(memory, kFrame, 512, 3);
        ++epoch;
    }
    renderer.flush_framebuffers(memory);
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["draws"] = static_cast<double>(draws.size());
}
BENCHMARK(BM_RenderFrame)
    ->ArgNames({"scale", "frame"})  // frame 0: the test game's scene, 1: its steady frame, 2: a menu
    ->ArgsProduct({{1, 2}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DecodeTexture(benchmark::State& state) {
    quennivar::GuestMemory memory(quennivar::kRamSize32);
    // Sized for four bytes per texel; the narrower formats read only part of it.
    fill_random(memory, kTexture, 256 * 256 * 4);
    fill_random(memory, kClut, 2048);
    kelvra2::gpu::TextureState texture;
    texture.address = kTexture;
    texture.width = 256;
    texture.height = 256;
    texture.format = static_cast<std::uint8_t>(state.range(0));
    texture.swizzled = state.range(1) != 0;
    texture.clut_address = kClut;
    texture.clut_format = 3;
    texture.clut_mask = 0xFF;
    // Kept across iterations so that its storage can be reused.
    std::vector<std::uint32_t> texels;
    for (auto _ : state) {
        if (!kelvra2::gpu::decode_ge_texture(memory, texture, texels)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(texels.data());
    }
    // Items are texels, so the rates of formats with different texel sizes compare directly.
    state.SetItemsProcessed(state.iterations() * 256 * 256);
}
// All eleven formats run unswizzled, then 4 and 3 again swizzled.
BENCHMARK(BM_DecodeTexture)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0}})
    ->Args({4, 1})
    ->Args({3, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_HashTexture(benchmark::State& state) {
    quennivar::GuestMemory memory(quennivar::kRamSize32);
    kelvra2::gpu::TextureState texture;
    texture.address = kTexture;
    texture.width = 256;
    texture.height = 256;
    texture.format = 3;
    for (auto _ : state) benchmark::DoNotOptimize(kelvra2::gpu::hash_ge_texture(memory, texture));
    // Four bytes per texel in format 3, so each iteration counts as 262,144 bytes.
    state.SetBytesProcessed(state.iterations() * 256 * 256 * 4);
}
BENCHMARK(BM_HashTexture);

}  // namespace
