/*
 * Flattens ImGui's indexed draw lists into one plain vertex array, uploads it in one go and then
 * draws each command as a range of that array. The constructor builds the device objects and
 * registers the font atlas with the current ImGui context, so that context must exist first. draw
 * walks the commands twice, once to fill staging_ and once to issue the draws. Both walks must
 * skip the same commands in the same order, because a running vertex count is all that ties a
 * command to its triangles.
 */
#include "display/overlay/ui_renderer.hpp"

#include <imgui.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <string_view>

namespace kelvra2::display {
namespace {

// These numbers repeat the binding and location values written in the shader sources below; change
// both together.
constexpr std::uint32_t kTextureSlot = 0;
constexpr std::uint32_t kProjectionBinding = 0;
constexpr std::uint32_t kLocationPosition = 0;
constexpr std::uint32_t kLocationUv = 1;
constexpr std::uint32_t kLocationColor = 2;
constexpr std::uint32_t kInitialVertexBytes = 64 * 1024;

// Positions in the library's coordinates (y down) to clip space; y is
// negated at the end as for every shader of the device.
constexpr std::string_view kVertexShader = R"(#version 450 core
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 color;
layout(std140, binding = 0) uniform Projection {
    vec2 scale;
    vec2 translate;
};
out vec2 v_uv;
out vec4 v_color;
void main() {
    v_uv = uv;
    v_color = color;
    vec4 p = vec4(position * scale + translate, 0.0, 1.0);
    gl_Position = vec4(p.x, -p.y, p.z, p.w);
}
)";

constexpr std::string_view kFragmentShader = R"(#version 450 core
layout(binding = 0) uniform sampler2D atlas;
in vec2 v_uv;
in vec4 v_color;
out vec4 result;
void main() {
    result = v_color * texture(atlas, v_uv);
}
)";

// Mirrors the std140 block of the vertex shader: two vec2 at offsets 0 and 8, 16 bytes without
// padding.
struct Projection {
    float scale[2];
    float translate[2];
};

// Takes one 8-bit channel of a packed colour to 0..1: channel(0x80FF0000, 24) gives 128 / 255,
// about 0.502.
constexpr float channel(ImU32 color, int shift) { return static_cast<float>((color >> shift) & 0xFF) / 255.0f; }

}  // namespace

UiRenderer::UiRenderer(gpu::Device& device)
    : device_(device),
      program_(device.create_program(kVertexShader, kFragmentShader, "Compile overlay shaders")),
      projection_(device.create_buffer(sizeof(Projection), "Create overlay projection")),
      vertices_(device.create_buffer(kInitialVertexBytes, "Create overlay vertices")),
      sampler_(device.create_sampler({.linear_min = true, .linear_mag = true}, "Create overlay sampler")) {
    static constexpr gpu::VertexAttribute kAttributes[] = {
        {kLocationPosition, 2, offsetof(Vertex, x)},
        {kLocationUv, 2, offsetof(Vertex, u)},
        {kLocationColor, 4, offsetof(Vertex, r)},
    };
    // Vertex is eight floats, so the stride is 32 bytes with position at 0, uv at 8 and colour at
    // 16.
    layout_ = device.create_attribute_layout(sizeof(Vertex), kAttributes, "Create overlay vertex layout");

    ImGuiIO& io = ImGui::GetIO();
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // The atlas keeps ownership of pixels, so nothing is freed here. RGBA32 means 4 bytes a pixel,
    // hence the row pitch of width * 4.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    font_ = device.create_texture(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), pixels,
                                  static_cast<std::uint32_t>(width) * 4, "Create overlay font");
    // The texture id is the address of font_, which draw casts back to a gpu::Texture pointer. Any
    // other id given to ImGui must point to a gpu::Texture too, and the renderer must stay at one
    // address.
    io.Fonts->SetTexID(&font_);
    io.BackendRendererName = "kelvra2_gpu_device";
    // Lets ImGui emit commands with a non-zero VtxOffset; draw adds that offset when it looks up
    // vertices.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
}

UiRenderer::~UiRenderer() {
    // The context may be destroyed before the renderer, and GetIO needs one. Otherwise the id is
    // cleared so that the atlas does not keep the address of the dying font_.
    if (ImGui::GetCurrentContext() != nullptr) ImGui::GetIO().Fonts->SetTexID(nullptr);
}

void UiRenderer::upload(const std::vector<Vertex>& vertices) {
    const auto bytes = static_cast<std::uint32_t>(vertices.size() * sizeof(Vertex));
    // Growth goes to the next power of two and is never undone: 2048 vertices fill the first 65536
    // bytes exactly, 2049 need 65568 and get 131072.
    if (bytes > vertices_.size()) {
        vertices_ = device_.create_buffer(std::bit_ceil(bytes), "Create overlay vertices");
    }
    vertices_.write(0, vertices.data(), bytes, true, "Write overlay vertices");
}

void UiRenderer::draw(const ImDrawData& data, std::uint32_t width, std::uint32_t height) {
    // The size checks also protect the divisions by DisplaySize below.
    if (!data.Valid || data.TotalIdxCount == 0 || data.DisplaySize.x <= 0.0f || data.DisplaySize.y <= 0.0f) return;

    // Every command's triangles, one after the other.
    staging_.clear();
    staging_.reserve(static_cast<std::size_t>(data.TotalIdxCount));
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList& list = *data.CmdLists[n];
        for (const ImDrawCmd& command : list.CmdBuffer) {
            if (command.UserCallback != nullptr) continue;
            for (unsigned i = 0; i < command.ElemCount; ++i) {
                // Indices are relative to the command's VtxOffset: index 5 with an offset of 100
                // reads vertex 105.
                const ImDrawVert& vertex = list.VtxBuffer[static_cast<int>(
                    command.VtxOffset + list.IdxBuffer[static_cast<int>(command.IdxOffset + i)])];
                staging_.push_back({vertex.pos.x, vertex.pos.y, vertex.uv.x, vertex.uv.y, channel(vertex.col, 0),
                                    channel(vertex.col, 8), channel(vertex.col, 16), channel(vertex.col, 24)});
            }
        }
    }
    if (staging_.empty()) return;
    upload(staging_);

    // For a 1280 x 720 display at position 0, x runs from -1 at 0 to 1 at 1280, and y from 1 at 0
    // to -1 at 720, before the shader negates y.
    const float scale_x = 2.0f / data.DisplaySize.x;
    const float scale_y = -2.0f / data.DisplaySize.y;
    const Projection projection{{scale_x, scale_y},
                                {-1.0f - data.DisplayPos.x * scale_x, 1.0f - data.DisplayPos.y * scale_y}};
    projection_.update(&projection, sizeof projection);

    device_.set_viewport({0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)});
    device_.set_raster({.scissor = true});
    device_.set_depth({});
    device_.set_blend({.enable = true,
                       .source = gpu::BlendFactor::source_alpha,
                       .destination = gpu::BlendFactor::inverse_source_alpha});
    device_.use_program(program_);
    device_.bind_vertices(layout_, vertices_, 0);
    device_.bind_constants(kProjectionBinding, projection_);
    device_.bind_sampler(kTextureSlot, &sampler_);

    const ImVec2 origin = data.DisplayPos;
    const ImVec2 pixels_per_unit = data.FramebufferScale;
    std::uint32_t first = 0;
    for (int n = 0; n < data.CmdListsCount; ++n) {
        for (const ImDrawCmd& command : data.CmdLists[n]->CmdBuffer) {
            if (command.UserCallback != nullptr) continue;
            // Display coordinates become target pixels: with origin 0, scale 2 and limit 1920,
            // 100.5 gives 201 and 1000 gives 1920. Clamping comes before the cast, so negative
            // edges become 0.
            const auto clip = [&](float value, float start, float per_unit, std::uint32_t limit) {
                return static_cast<std::int32_t>(
                    std::clamp((value - start) * per_unit, 0.0f, static_cast<float>(limit)));
            };
            const gpu::Rect rect{clip(command.ClipRect.x, origin.x, pixels_per_unit.x, width),
                                 clip(command.ClipRect.y, origin.y, pixels_per_unit.y, height),
                                 clip(command.ClipRect.z, origin.x, pixels_per_unit.x, width),
                                 clip(command.ClipRect.w, origin.y, pixels_per_unit.y, height)};
            // A rectangle wholly outside the target has both edges clamped to the same value and
            // is dropped here.
            if (rect.right > rect.left && rect.bottom > rect.top) {
                device_.set_scissor(rect);
                device_.bind_texture(kTextureSlot, static_cast<const gpu::Texture*>(command.GetTexID()));
                device_.draw(gpu::Topology::triangles, first, command.ElemCount);
            }
            // Advances for clipped commands too, since their vertices are in the buffer: after
            // commands of 6 and 12 elements the third starts at 18, drawn or not.
            first += command.ElemCount;
        }
    }
    // Texture slot, raster and blend state are put back to defaults; viewport, program and the
    // other bindings stay as set above.
    device_.bind_texture(kTextureSlot, nullptr);
    device_.set_raster({});
    device_.set_blend({});
}

}  // namespace kelvra2::display
