#pragma once
// The GPU device of the renderer and the presentation, over the OpenGL 4.5
// core context that is current on the calling thread (the window's, or a
// headless one). Its rectangles, winding and depth range follow the
// conventions the renderer computes with: row 0 is the top of every texture,
// render target and read-back, rectangles are (left, top, right, bottom) in
// pixels with the right and bottom edges excluded, depth runs from 0 to 1,
// and vertex shaders written for the device negate y (see
// kVertexShaderConvention). Every creation step that fails throws
// quennivar::Error "<step>: 0x<code>" with the GL error code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.hpp"

namespace kelvra2::gpu {

// Throws quennivar::Error with the step text, ": " and the code as "0x" and
// eight uppercase hexadecimal digits.
[[noreturn]] void throw_step_failure(std::string_view step, std::uint32_t code);

// Throws as throw_step_failure when GL recorded an error since the last
// check; forgets every recorded error.
void check_gl(std::string_view step);

// The GLSL every vertex shader of the device ends with: the clip-space
// position with y negated, so that clip-space +1 is row 0.
inline constexpr std::string_view kVertexShaderConvention = "gl_Position = vec4(p.x, -p.y, p.z, p.w);";

// One owned GL object name; the deleter knows its kind.
class GlName {
public:
    using Deleter = void (*)(unsigned);
    GlName() = default;
    GlName(unsigned name, Deleter deleter) : name_(name), deleter_(deleter) {}
    GlName(GlName&& other) noexcept
        : name_(std::exchange(other.name_, 0)), deleter_(std::exchange(other.deleter_, nullptr)) {}
    GlName& operator=(GlName&& other) noexcept {
        if (this != &other) {
            reset();
            name_ = std::exchange(other.name_, 0);
            deleter_ = std::exchange(other.deleter_, nullptr);
        }
        return *this;
    }
    GlName(const GlName&) = delete;
    GlName& operator=(const GlName&) = delete;
    ~GlName() { reset(); }

    unsigned get() const { return name_; }
    explicit operator bool() const { return name_ != 0; }
    void reset() {
        if (name_ != 0 && deleter_ != nullptr) deleter_(name_);
        name_ = 0;
    }

private:
    unsigned name_ = 0;
    Deleter deleter_ = nullptr;
};

struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

// An RGBA8 texture (red in the low byte of each 32-bit texel), one level;
// or, made by create_float_texture, four 16-bit float channels.
class Texture {
public:
    Texture() = default;
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    unsigned name() const { return name_.get(); }
    explicit operator bool() const { return static_cast<bool>(name_); }

    // Replaces the whole image; row_pitch is in bytes.
    void upload(const void* texels, std::uint32_t row_pitch, std::string_view step);

private:
    friend class Device;
    GlName name_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

// A 24-bit depth and 8-bit stencil buffer.
class DepthBuffer {
public:
    unsigned name() const { return name_.get(); }

private:
    friend class Device;
    GlName name_;
};

// The output of draws: a colour texture and, optionally, a depth buffer.
// It refers to them; both must outlive it.
class DrawTarget {
public:
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    unsigned name() const { return name_.get(); }
    explicit operator bool() const { return static_cast<bool>(name_); }

private:
    friend class Device;
    GlName name_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    bool has_depth_ = false;
};

// A CPU-readable copy of a render target with a completion fence.
class ReadbackBuffer {
public:
    ReadbackBuffer() = default;
    ReadbackBuffer(ReadbackBuffer&& other) noexcept;
    ReadbackBuffer& operator=(ReadbackBuffer&& other) noexcept;
    ReadbackBuffer(const ReadbackBuffer&) = delete;
    ReadbackBuffer& operator=(const ReadbackBuffer&) = delete;
    ~ReadbackBuffer();

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint32_t row_pitch() const { return width_ * 4; }
    unsigned name() const { return name_.get(); }
    // True once a copy was issued.
    bool has_copy() const { return fence_ != nullptr; }
    // Whether the last copy is complete; never waits and never flushes.
    bool poll() const;
    // The pixels of the last copy, waiting for the GPU; row 0 is the top.
    // Valid until unmap.
    const std::uint8_t* map(std::string_view step);
    void unmap();

private:
    friend class Device;
    void drop_fence();
    GlName name_;
    void* fence_ = nullptr;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    bool mapped_ = false;
};

// A buffer of vertices or shader constants, written by the CPU.
class Buffer {
public:
    std::uint32_t size() const { return size_; }
    unsigned name() const { return name_.get(); }
    explicit operator bool() const { return static_cast<bool>(name_); }
    // Replaces the whole content.
    void update(const void* bytes, std::uint32_t size);
    // Writes bytes at offset. discard lets the GPU keep using the old content
    // under a new store; otherwise the caller promises the range is not in
    // use by an earlier draw. Throws with the step on failure.
    void write(std::uint32_t offset, const void* bytes, std::uint32_t size, bool discard, std::string_view step);

private:
    friend class Device;
    GlName name_;
    std::uint32_t size_ = 0;
};

class Program {
public:
    unsigned name() const { return name_.get(); }

private:
    friend class Device;
    GlName name_;
};

enum class Topology : std::uint8_t { points, lines, line_strip, triangles };
enum class CompareFunction : std::uint8_t { never, always, equal, not_equal, less, less_equal, greater, greater_equal };
enum class BlendFactor : std::uint8_t {
    zero,
    one,
    source_color,
    inverse_source_color,
    source_alpha,
    inverse_source_alpha,
    destination_alpha,
    inverse_destination_alpha,
    destination_color,
    inverse_destination_color,
};
enum class BlendOperation : std::uint8_t { add, subtract, reverse_subtract, minimum, maximum };
enum class CullMode : std::uint8_t { none, front, back };

// Winding is in screen space with row 0 at the top: a triangle whose
// corners run counter-clockwise on screen is front-facing when
// front_counter_clockwise is set.
struct RasterizerState {
    CullMode cull = CullMode::none;
    bool front_counter_clockwise = false;
    bool scissor = false;
};

struct DepthState {
    bool enable = false;
    bool write = false;
    CompareFunction function = CompareFunction::always;
};

// Colour blending; alpha is always written unblended (source one,
// destination zero).
struct BlendState {
    bool enable = false;
    BlendFactor source = BlendFactor::one;
    BlendFactor destination = BlendFactor::zero;
    BlendOperation operation = BlendOperation::add;
    std::uint8_t write_mask = 0xF;  // bit 0 red, 1 green, 2 blue, 3 alpha
};

struct SamplerDesc {
    bool linear_min = false;
    bool linear_mag = false;
    bool clamp_u = true;
    bool clamp_v = true;
    std::uint32_t max_anisotropy = 1;  // above 1: anisotropic filtering
};

class Sampler {
public:
    unsigned name() const { return name_.get(); }

private:
    friend class Device;
    GlName name_;
};

// Float vertex attributes read from one buffer slot.
struct VertexAttribute {
    std::uint32_t location;
    std::uint32_t components;
    std::uint32_t offset;
};

class AttributeLayout {
public:
    std::uint32_t stride() const { return stride_; }

private:
    friend class Device;
    GlName array_;
    std::uint32_t stride_ = 0;
};

class Device {
public:
    // Takes the context current on this thread (OpenGL 4.5 core) and sets the
    // conventions; throws when it is missing or too old.
    Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The GL renderer and version strings.
    std::string renderer_name() const;
    std::string version() const;

    Texture create_texture(std::uint32_t width, std::uint32_t height, const void* texels, std::uint32_t row_pitch,
                           std::string_view step);
    // Four 16-bit float channels (red, green, blue, alpha), for output in a
    // linear colour space that goes beyond 1.0.
    Texture create_float_texture(std::uint32_t width, std::uint32_t height, std::string_view step);
    DepthBuffer create_depth_buffer(std::uint32_t width, std::uint32_t height, std::string_view step);
    DrawTarget create_draw_target(const Texture& color, const DepthBuffer* depth, std::string_view step);
    ReadbackBuffer create_readback(std::uint32_t width, std::uint32_t height, std::string_view step);
    Buffer create_buffer(std::uint32_t size, std::string_view step);
    // Compile failures throw the compiler's log, or compile_step with the GL
    // error when there is no log.
    Program create_program(std::string_view vertex_source, std::string_view fragment_source,
                           std::string_view compile_step);
    Sampler create_sampler(const SamplerDesc& desc, std::string_view step);
    AttributeLayout create_attribute_layout(std::uint32_t stride, std::span<const VertexAttribute> attributes,
                                            std::string_view step);
    // Tests of failure paths: the next creation step with this text fails as
    // if GL had run out of memory.
    void fail_next_step(std::string step) { failing_step_ = std::move(step); }

    // The largest anisotropy the samplers accept.
    float max_anisotropy() const { return max_anisotropy_; }

    // Output; null unbinds. Draws need a bound target.
    void bind_target(const DrawTarget* target);
    void set_viewport(const Rect& rect);
    void set_scissor(const Rect& rect);
    void set_raster(const RasterizerState& state);
    void set_depth(const DepthState& state);
    void set_blend(const BlendState& state);
    void bind_texture(std::uint32_t slot, const Texture* texture);
    void bind_sampler(std::uint32_t slot, const Sampler* sampler);
    void bind_constants(std::uint32_t binding, const Buffer& buffer);
    void use_program(const Program& program);
    void bind_vertices(const AttributeLayout& layout, const Buffer& buffer, std::uint32_t offset);
    // Draws with no vertex buffer: the vertex shader works from its index.
    void bind_no_vertices();
    void draw(Topology topology, std::uint32_t first, std::uint32_t count);

    // Clears the whole depth buffer, whatever the scissor and write masks.
    void clear_depth_stencil(const DrawTarget& target, float depth, std::uint8_t stencil);
    // Clears the whole colour texture to an RGBA8 value, whatever the scissor
    // and write masks.
    void clear_color(const DrawTarget& target, std::uint32_t rgba);
    // Clears a rectangle of the target: the colour channels write_mask names
    // (bit 0 red .. bit 3 alpha) to an RGBA8 value, and, when a depth is
    // given, the depth to it and the stencil to 0 (one combined clear is
    // what the software rasteriser does fast).
    void clear_area(const DrawTarget& target, const Rect& area, std::uint32_t rgba, std::uint8_t write_mask,
                    std::optional<float> depth);
    // Starts an asynchronous copy of the target's pixels into the buffer
    // (sizes must match) and places its fence.
    void copy_to_readback(const DrawTarget& target, ReadbackBuffer& buffer, std::string_view step);
    // The same for rows first_row..first_row + row_count - 1 only; the
    // buffer's other rows are left as they were.
    void copy_rows_to_readback(const DrawTarget& target, ReadbackBuffer& buffer, std::uint32_t first_row,
                               std::uint32_t row_count, std::string_view step);
    // The target's pixels as floats, four per pixel, rows from the top;
    // waits for the GPU.
    std::vector<float> read_float_pixels(const DrawTarget& target, std::string_view step);
    // Copies the target into the window's back buffer of width x height
    // pixels, whose rows run from the bottom up, scaled to fill it.
    void copy_to_window(const DrawTarget& source, std::uint32_t width, std::uint32_t height);
    // Sends the queued commands to the GPU without waiting.
    void flush();
    // Waits until the GPU has carried out every command sent so far.
    // Needed after a draw that samples a texture something else renders
    // into next: the software rasteriser's threads otherwise let that later
    // rendering be lost (seen as stale write-backs), whatever is waited for
    // afterwards.
    void wait_for_gpu(std::string_view step);

private:
    void check_injected_failure(std::string_view step);
    // An empty single-level texture of the given GL internal format.
    Texture create_texture_storage(std::uint32_t width, std::uint32_t height, unsigned internal_format,
                                   std::string_view step);

    GlName empty_array_;
    std::string failing_step_;
    float max_anisotropy_ = 1.0f;
    unsigned bound_target_ = 0;
};

}  // namespace kelvra2::gpu
