#pragma once
// The GE's render state as the command processor keeps it and as every
// DrawCall carries a copy of it: one record per group of related registers.
// Colours are 24-bit 0xBBGGRR in the low bits unless a field says otherwise;
// floats come from a command argument shifted left by 8 and read as IEEE bits.
// The renderer reads these records; only the command processor writes them.

#include <array>
#include <cstdint>

namespace kelvra2::gpu {

using Vec3 = std::array<float, 3>;
// Row-major 4x4.
using Matrix4 = std::array<float, 16>;

inline constexpr Matrix4 kIdentityMatrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

struct TextureState {
    bool enabled = false;               // 0x1E bit 0
    std::uint32_t map_mode = 0;         // 0xC0 bits 0-1
    std::uint32_t projection_mode = 0;  // 0xC0 bits 8-9
    std::uint32_t address = 0;          // level 0: 0xA0 + 0xA8 bits 16-23, EDRAM rule
    std::uint32_t buffer_width = 0;     // 0xA8 bits 0-15
    std::uint16_t width = 0;            // 0xB8: 1 << bits 0-3
    std::uint16_t height = 0;           // 0xB8: 1 << bits 8-11
    std::uint8_t format = 0;            // 0xC3 bits 0-3
    bool swizzled = false;              // 0xC2 bit 0
    std::uint32_t clut_address = 0;     // 0xB0 + 0xB1 bits 16-23, EDRAM rule
    std::uint32_t clut_format = 0;      // 0xC5 bits 0-1
    std::uint32_t clut_shift = 0;       // 0xC5 bits 2-6
    std::uint32_t clut_mask = 0;        // 0xC5 bits 8-15
    std::uint32_t clut_start = 0;       // 0xC5 bits 16-20
    std::uint32_t function = 0;         // 0xC9 bits 0-2
    bool alpha = false;                 // 0xC9 bit 8
    std::uint32_t min_filter = 0;       // 0xC6 bits 0-2
    std::uint32_t mag_filter = 0;       // 0xC6 bit 8
    std::uint32_t wrap_u = 0;           // 0xC7 bit 0
    std::uint32_t wrap_v = 0;           // 0xC7 bit 8
    float scale_u = 1.0f;               // 0x48
    float scale_v = 1.0f;               // 0x49
    float offset_u = 0.0f;              // 0x4A
    float offset_v = 0.0f;              // 0x4B
    std::uint32_t env_color = 0;        // 0xCA, whole argument
    bool color_doubling = false;        // 0xC9 bit 16

    bool operator==(const TextureState&) const = default;
};

struct FramebufferState {
    std::uint32_t address = 0;         // 0x9C + 0x9D bits 16-23, EDRAM rule
    std::uint32_t stride = 512;        // 0x9D bits 0-15, pixels
    std::uint32_t format = 0;          // 0xD2 bits 0-1
    std::uint32_t depth_address = 0;   // 0x9E + 0x9F bits 16-23, EDRAM rule
    std::uint32_t depth_stride = 512;  // 0x9F bits 0-15

    bool operator==(const FramebufferState&) const = default;
};

struct BlendDepthState {
    bool blend_enabled = false;    // 0x21 bit 0
    std::uint32_t src_factor = 0;  // 0xDF bits 0-3
    std::uint32_t dst_factor = 0;  // 0xDF bits 4-7
    std::uint32_t equation = 0;    // 0xDF bits 8-11
    std::uint32_t fixed_a = 0;     // 0xE0
    std::uint32_t fixed_b = 0;     // 0xE1
    bool depth_test = false;       // 0x23 bit 0
    bool depth_write = true;       // 0xE7: true when bit 0 is clear
    std::uint32_t depth_func = 0;  // 0xDE bits 0-2

    bool operator==(const BlendDepthState&) const = default;
};

struct AlphaTestState {
    bool enabled = false;       // 0x22 bit 0
    std::uint32_t func = 0;     // 0xDB bits 0-2
    std::uint32_t ref = 0;      // 0xDB bits 8-15
    std::uint32_t mask = 0xFF;  // 0xDB bits 16-23

    bool operator==(const AlphaTestState&) const = default;
};

struct StencilState {
    bool enabled = false;          // 0x24 bit 0
    std::uint32_t color_mask = 0;  // 0xE8 bits 0-23: one write-mask byte per colour channel
    std::uint32_t alpha_mask = 0;  // 0xE9 bits 0-7

    bool operator==(const StencilState&) const = default;
};

struct ViewportState {
    float scale_x = 0.0f;            // 0x42
    float scale_y = 0.0f;            // 0x43
    float scale_z = 0.0f;            // 0x44
    float center_x = 0.0f;           // 0x45
    float center_y = 0.0f;           // 0x46
    float center_z = 0.0f;           // 0x47
    std::uint32_t scissor_x1 = 0;    // 0xD4 bits 0-9
    std::uint32_t scissor_y1 = 0;    // 0xD4 bits 10-19
    std::uint32_t scissor_x2 = 479;  // 0xD5 bits 0-9
    std::uint32_t scissor_y2 = 271;  // 0xD5 bits 10-19
    float offset_x = 0.0f;           // 0x4C bits 0-15 / 16
    float offset_y = 0.0f;           // 0x4D bits 0-15 / 16

    bool operator==(const ViewportState&) const = default;
};

struct RasterState {
    bool cull_enabled = false;      // 0x1D bit 0
    bool cull_direction = false;    // 0x9B bit 0
    bool clear_mode = false;        // 0xD3 bit 0
    std::uint32_t clear_flags = 0;  // 0xD3 bits 8-10

    bool operator==(const RasterState&) const = default;
};

// Light n = 0..3.
struct Light {
    bool enabled = false;          // 0x18 + n bit 0
    std::uint32_t kind = 0;        // 0x5F + n bits 0-1
    std::uint32_t type = 0;        // 0x5F + n bits 8-9
    Vec3 position = {0, 0, 0};     // 0x63 + 3n + c
    Vec3 direction = {0, 0, 0};    // 0x6F + 3n + c
    Vec3 attenuation = {1, 0, 0};  // 0x7B + 3n + c
    float spot_exponent = 0.0f;    // 0x87 + n
    float spot_cutoff = 0.0f;      // 0x8B + n
    std::uint32_t ambient = 0;     // 0x8F + 3n
    std::uint32_t diffuse = 0;     // 0x90 + 3n
    std::uint32_t specular = 0;    // 0x91 + 3n

    bool operator==(const Light&) const = default;
};

struct LightingState {
    std::uint32_t material_update = 0;    // 0x53 bits 0-2
    std::uint32_t material_emissive = 0;  // 0x54
    std::uint32_t material_diffuse = 0;   // 0x56
    std::uint32_t material_specular = 0;  // 0x57
    float specular_power = 1.0f;          // 0x5B
    std::uint32_t ambient_color = 0;      // 0x5C bits 0-23
    std::uint32_t ambient_alpha = 0xFF;   // 0x5D bits 0-7
    std::uint32_t light_mode = 0;         // 0x5E bit 0
    bool reverse_normals = false;         // 0x51 bit 0
    std::array<Light, 4> lights{};

    bool operator==(const LightingState&) const = default;
};

struct FogState {
    bool enabled = false;     // 0x1F bit 0
    float end = 0.0f;         // 0xCD
    float slope = 0.0f;       // 0xCE
    std::uint32_t color = 0;  // 0xCF bits 0-23

    bool operator==(const FogState&) const = default;
};

}  // namespace kelvra2::gpu
