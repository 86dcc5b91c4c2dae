/*
 * Wraps an OpenGL 4.5 context as a device that makes GPU resources, sets draw state, draws, clears
 * and reads pixels back. Creation functions discard stale GL errors, put the new name under a
 * GlName that frees it if a later step throws, and turn any error they caused into an exception.
 * Draw state lives in the GL context and stays until changed; the clears and the window copy
 * overwrite scissor and write-mask settings without restoring them, so raster, depth and blend
 * state must be set again before a draw that relies on them. A read-back goes from a copy, which
 * places a fence, through poll to map and unmap.
 */
#include "platform/gpu/device.hpp"

#include <array>
#include <cstring>

#include "platform/gpu/gl.hpp"

namespace kelvra2::gpu {
namespace {

// An RGBA8 value (red in the low byte) as the floats a clear takes.
std::array<float, 4> rgba8_floats(std::uint32_t rgba) {
    // Each channel is divided by 255, so 0xFF000080 gives red 128/255 (about 0.502), green and
    // blue 0 and alpha 1.
    return {static_cast<float>(rgba & 0xFF) / 255.0f, static_cast<float>((rgba >> 8) & 0xFF) / 255.0f,
            static_cast<float>((rgba >> 16) & 0xFF) / 255.0f, static_cast<float>((rgba >> 24) & 0xFF) / 255.0f};
}

// Not in the core header: the anisotropic filtering of OpenGL 4.6 and
// EXT_texture_filter_anisotropic share these values.
constexpr GLenum kTextureMaxAnisotropy = 0x84FE;
// The constant above is the parameter set on a sampler; this one queries the limit that caps it.
constexpr GLenum kMaxTextureMaxAnisotropy = 0x84FF;

// These wrappers give the differing GL delete calls the one signature GlName stores,
// void(unsigned). Like the GL calls themselves, they need the owning context to be current when a
// GlName is destroyed.
void delete_texture(unsigned name) { glDeleteTextures(1, &name); }
void delete_renderbuffer(unsigned name) { glDeleteRenderbuffers(1, &name); }
void delete_framebuffer(unsigned name) { glDeleteFramebuffers(1, &name); }
void delete_buffer(unsigned name) { glDeleteBuffers(1, &name); }
void delete_program(unsigned name) { glDeleteProgram(name); }
void delete_sampler(unsigned name) { glDeleteSamplers(1, &name); }
void delete_vertex_array(unsigned name) { glDeleteVertexArrays(1, &name); }

// GL can hold several error flags at once and each read clears one, hence the loop. Calling this
// at the start of a step makes the check_gl at its end report only that step's errors.
void forget_errors() {
    while (glGetError() != GL_NO_ERROR) {
    }
}

GLenum to_gl(Topology topology) {
    switch (topology) {
        case Topology::points: return GL_POINTS;
        case Topology::lines: return GL_LINES;
        case Topology::line_strip: return GL_LINE_STRIP;
        case Topology::triangles: return GL_TRIANGLES;
    }
    // Reached only by a value outside the enumerators. Leaving out a default label lets the
    // compiler warn when a new enumerator has no case.
    return GL_TRIANGLES;
}

GLenum to_gl(CompareFunction function) {
    switch (function) {
        case CompareFunction::never: return GL_NEVER;
        case CompareFunction::always: return GL_ALWAYS;
        case CompareFunction::equal: return GL_EQUAL;
        case CompareFunction::not_equal: return GL_NOTEQUAL;
        case CompareFunction::less: return GL_LESS;
        case CompareFunction::less_equal: return GL_LEQUAL;
        case CompareFunction::greater: return GL_GREATER;
        case CompareFunction::greater_equal: return GL_GEQUAL;
    }
    return GL_ALWAYS;
}

GLenum to_gl(BlendFactor factor) {
    switch (factor) {
        case BlendFactor::zero: return GL_ZERO;
        case BlendFactor::one: return GL_ONE;
        case BlendFactor::source_color: return GL_SRC_COLOR;
        case BlendFactor::inverse_source_color: return GL_ONE_MINUS_SRC_COLOR;
        case BlendFactor::source_alpha: return GL_SRC_ALPHA;
        case BlendFactor::inverse_source_alpha: return GL_ONE_MINUS_SRC_ALPHA;
        case BlendFactor::destination_alpha: return GL_DST_ALPHA;
        case BlendFactor::inverse_destination_alpha: return GL_ONE_MINUS_DST_ALPHA;
        case BlendFactor::destination_color: return GL_DST_COLOR;
        case BlendFactor::inverse_destination_color: return GL_ONE_MINUS_DST_COLOR;
    }
    return GL_ONE;
}

GLenum to_gl(BlendOperation operation) {
    switch (operation) {
        case BlendOperation::add: return GL_FUNC_ADD;
        case BlendOperation::subtract: return GL_FUNC_SUBTRACT;
        case BlendOperation::reverse_subtract: return GL_FUNC_REVERSE_SUBTRACT;
        case BlendOperation::minimum: return GL_MIN;
        case BlendOperation::maximum: return GL_MAX;
    }
    return GL_FUNC_ADD;
}

std::string gl_string(GLenum which) {
    const GLubyte* text = glGetString(which);
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// Returns a shader the caller owns as a bare name and must delete. A compile failure is not a GL
// error, so it is read from the compile status instead of through check_gl.
GLuint compile_stage(GLenum kind, std::string_view source, std::string_view step) {
    GLuint shader = glCreateShader(kind);
    if (shader == 0) check_gl(step);
    const GLchar* text = source.data();
    // The length is passed explicitly because a string_view need not end in a null character.
    const GLint length = static_cast<GLint>(source.size());
    glShaderSource(shader, 1, &text, &length);
    glCompileShader(shader);
    GLint compiled = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled == GL_TRUE) return shader;
    GLint log_length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &log_length);
    // The reported length counts the terminating null, which the trimming below removes together
    // with trailing newlines.
    std::string log(static_cast<std::size_t>(log_length > 0 ? log_length : 0), '\0');
    if (log_length > 0) glGetShaderInfoLog(shader, log_length, nullptr, log.data());
    // No GlName owns the shader here, so it has to go before either throw.
    glDeleteShader(shader);
    while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
    // When the compiler gave a log, the log alone becomes the message and the step text is left
    // out.
    if (log.empty()) throw_step_failure(step, glGetError());
    throw quennivar::Error(log);
}

}  // namespace

void throw_step_failure(std::string_view step, std::uint32_t code) {
    throw quennivar::Error(std::string(step) + ": " + quennivar::format_hex32(code));
}

void check_gl(std::string_view step) {
    const GLenum error = glGetError();
    if (error == GL_NO_ERROR) return;
    // Remaining flags are cleared before the throw, so a later step is not blamed for them.
    forget_errors();
    throw_step_failure(step, error);
}

// The source must hold height_ rows of row_pitch bytes each. The pitch must be a multiple of 4 and
// may exceed the width to skip padding.
void Texture::upload(const void* texels, std::uint32_t row_pitch, std::string_view step) {
    forget_errors();
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // GL counts the row length in texels, not bytes: a pitch of 1040 gives 260, which for a
    // 256-texel image skips four texels per row. A pitch of 0 makes GL take the rows as tightly
    // packed.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(row_pitch / 4));
    glTextureSubImage2D(name(), 0, 0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_), GL_RGBA,
                        GL_UNSIGNED_BYTE, texels);
    // The row length is context state, so it goes back to 0 lest a later upload inherit this
    // pitch.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    check_gl(step);
}

// The fence and the mapped flag are plain values without an owner type, so they are taken out of
// the source. Otherwise both destructors would release the same fence and mapping.
ReadbackBuffer::ReadbackBuffer(ReadbackBuffer&& other) noexcept
    : name_(std::move(other.name_)),
      fence_(std::exchange(other.fence_, nullptr)),
      width_(other.width_),
      height_(other.height_),
      mapped_(std::exchange(other.mapped_, false)) {}

ReadbackBuffer& ReadbackBuffer::operator=(ReadbackBuffer&& other) noexcept {
    if (this != &other) {
        // The old fence is a bare pointer and must be deleted before it is overwritten. The old
        // buffer needs no such step: assigning name_ deletes it, and GL ends a mapping when its
        // buffer is deleted.
        drop_fence();
        name_ = std::move(other.name_);
        fence_ = std::exchange(other.fence_, nullptr);
        width_ = other.width_;
        height_ = other.height_;
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

// The body runs before name_ is destroyed, so the buffer still exists when it is unmapped.
ReadbackBuffer::~ReadbackBuffer() {
    if (mapped_) unmap();
    drop_fence();
}

void ReadbackBuffer::drop_fence() {
    if (fence_ != nullptr) glDeleteSync(static_cast<GLsync>(fence_));
    fence_ = nullptr;
}

// Also true when no copy was ever issued, so has_copy tells the two cases apart. A timed-out or
// failed wait gives false. As nothing is flushed here, a polling loop needs a Device::flush after
// the copy or the fence may never signal.
bool ReadbackBuffer::poll() const {
    if (fence_ == nullptr) return true;
    const GLenum status = glClientWaitSync(static_cast<GLsync>(fence_), 0, 0);
    return status == GL_ALREADY_SIGNALED || status == GL_CONDITION_SATISFIED;
}

// Without the unsynchronized flag GL itself waits for pending writes to the buffer, so the fence
// is not consulted. Mapping again before unmap is a GL error and throws.
const std::uint8_t* ReadbackBuffer::map(std::string_view step) {
    forget_errors();
    void* bytes = glMapNamedBufferRange(name(), 0, static_cast<GLsizeiptr>(row_pitch()) * height_, GL_MAP_READ_BIT);
    if (bytes == nullptr) {
        const GLenum error = glGetError();
        // A null result without a recorded error still needs a code to report, so invalid
        // operation stands in.
        throw_step_failure(step, error == GL_NO_ERROR ? GL_INVALID_OPERATION : error);
    }
    mapped_ = true;
    return static_cast<const std::uint8_t*>(bytes);
}

void ReadbackBuffer::unmap() {
    if (!mapped_) return;
    glUnmapNamedBuffer(name());
    mapped_ = false;
}

// Writing starts at offset 0. A size below size() leaves the tail as it was; a larger one is a GL
// error and writes nothing.
void Buffer::update(const void* bytes, std::uint32_t size) { glNamedBufferSubData(name(), 0, size, bytes); }

void Buffer::write(std::uint32_t offset, const void* bytes, std::uint32_t size, bool discard, std::string_view step) {
    forget_errors();
    // Discarding drops the whole store, not just the written range, so bytes outside it become
    // undefined. The unsynchronized path keeps the other bytes and does not wait for the GPU. This
    // suits filling a buffer in pieces: discard at offset 0, then append at rising offsets.
    const GLbitfield access = GL_MAP_WRITE_BIT | (discard ? GL_MAP_INVALIDATE_BUFFER_BIT : GL_MAP_UNSYNCHRONIZED_BIT);
    void* target = glMapNamedBufferRange(name(), offset, size, access);
    if (target == nullptr) {
        const GLenum error = glGetError();
        throw_step_failure(step, error == GL_NO_ERROR ? GL_INVALID_OPERATION : error);
    }
    std::memcpy(target, bytes, size);
    glUnmapNamedBuffer(name());
}

Device::Device() {
    GLint major = 0;
    GLint minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    // Version 4.5 becomes 45 and passes, while 3.3 becomes 33 and is thrown as code 0x00000021.
    // Both numbers start at 0, so a query that writes nothing is refused too.
    if (major * 10 + minor < 45)
        throw_step_failure("Require OpenGL 4.5", static_cast<std::uint32_t>(major * 10 + minor));
    // Errors left by whoever set up the context would otherwise surface in the check at the end.
    forget_errors();
    // Depth from 0 to 1 as the renderer computes it; lower-left origin with
    // y negated in every vertex shader keeps the top-left fill rule.
    glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // With sRGB encoding and dithering off, shader output reaches the target without either
    // altering it, which matters when pixels are read back.
    glDisable(GL_FRAMEBUFFER_SRGB);
    glDisable(GL_DITHER);
    glDisable(GL_MULTISAMPLE);
    glGetFloatv(kMaxTextureMaxAnisotropy, &max_anisotropy_);
    // 1 means no anisotropic filtering, so the cap in create_sampler never falls below it.
    if (max_anisotropy_ < 1.0f) max_anisotropy_ = 1.0f;
    GLuint array = 0;
    // Core GL refuses to draw without a bound vertex array, so bind_no_vertices binds this one,
    // which has no attributes enabled.
    glCreateVertexArrays(1, &array);
    empty_array_ = GlName(array, delete_vertex_array);
    check_gl("Create device state");
}

// The text must match exactly; other steps leave the request armed. It is cleared before the
// throw, so a retry of the same step goes through.
void Device::check_injected_failure(std::string_view step) {
    if (failing_step_.empty() || failing_step_ != step) return;
    failing_step_.clear();
    throw_step_failure(step, GL_OUT_OF_MEMORY);
}

std::string Device::renderer_name() const { return gl_string(GL_RENDERER); }
std::string Device::version() const { return gl_string(GL_VERSION); }

// With null texels the contents are undefined until something is drawn, cleared or uploaded. If
// the upload throws, the local texture frees its storage.
Texture Device::create_texture(std::uint32_t width, std::uint32_t height, const void* texels, std::uint32_t row_pitch,
                               std::string_view step) {
    Texture texture = create_texture_storage(width, height, GL_RGBA8, step);
    if (texels != nullptr) texture.upload(texels, row_pitch, step);
    return texture;
}

Texture Device::create_float_texture(std::uint32_t width, std::uint32_t height, std::string_view step) {
    return create_texture_storage(width, height, GL_RGBA16F, step);
}

Texture Device::create_texture_storage(std::uint32_t width, std::uint32_t height, unsigned internal_format,
                                       std::string_view step) {
    check_injected_failure(step);
    forget_errors();
    GLuint name = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &name);
    Texture texture;
    texture.name_ = GlName(name, delete_texture);
    texture.width_ = width;
    texture.height_ = height;
    // This storage is immutable: a different size needs a new texture. A zero width or height is a
    // GL error and throws below.
    glTextureStorage2D(name, 1, internal_format, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
    glTextureParameteri(name, GL_TEXTURE_MAX_LEVEL, 0);
    check_gl(step);
    return texture;
}

DepthBuffer Device::create_depth_buffer(std::uint32_t width, std::uint32_t height, std::string_view step) {
    check_injected_failure(step);
    forget_errors();
    GLuint name = 0;
    // A renderbuffer can be attached to a target but not sampled by a shader.
    glCreateRenderbuffers(1, &name);
    DepthBuffer depth;
    depth.name_ = GlName(name, delete_renderbuffer);
    glNamedRenderbufferStorage(name, GL_DEPTH24_STENCIL8, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
    check_gl(step);
    return depth;
}

// The target takes its size from the colour texture. GL accepts a depth buffer of another size,
// but then draws reach only the area both cover.
DrawTarget Device::create_draw_target(const Texture& color, const DepthBuffer* depth, std::string_view step) {
    check_injected_failure(step);
    forget_errors();
    GLuint name = 0;
    glCreateFramebuffers(1, &name);
    DrawTarget target;
    target.name_ = GlName(name, delete_framebuffer);
    target.width_ = color.width();
    target.height_ = color.height();
    target.has_depth_ = depth != nullptr;
    glNamedFramebufferTexture(name, GL_COLOR_ATTACHMENT0, color.name(), 0);
    if (depth != nullptr) {
        glNamedFramebufferRenderbuffer(name, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth->name());
    }
    check_gl(step);
    // An incomplete framebuffer is not a GL error, so check_gl would miss it. The status value is
    // thrown in place of an error code.
    const GLenum status = glCheckNamedFramebufferStatus(name, GL_DRAW_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) throw_step_failure(step, status);
    return target;
}

ReadbackBuffer Device::create_readback(std::uint32_t width, std::uint32_t height, std::string_view step) {
    check_injected_failure(step);
    forget_errors();
    GLuint name = 0;
    glCreateBuffers(1, &name);
    ReadbackBuffer buffer;
    buffer.name_ = GlName(name, delete_buffer);
    buffer.width_ = width;
    buffer.height_ = height;
    // Widening before the multiplication keeps large sizes from wrapping at 32 bits; 480 x 272
    // needs 522240 bytes. The flag restricts the CPU to reading, while GPU copies into the buffer
    // remain allowed.
    glNamedBufferStorage(name, static_cast<GLsizeiptr>(width) * height * 4, nullptr, GL_MAP_READ_BIT);
    check_gl(step);
    return buffer;
}

Buffer Device::create_buffer(std::uint32_t size, std::string_view step) {
    check_injected_failure(step);
    forget_errors();
    GLuint name = 0;
    glCreateBuffers(1, &name);
    Buffer buffer;
    buffer.name_ = GlName(name, delete_buffer);
    buffer.size_ = size;
    // A mutable store lets update and write work without storage flags. Its contents are undefined
    // until the first write.
    glNamedBufferData(name, size, nullptr, GL_DYNAMIC_DRAW);
    check_gl(step);
    return buffer;
}

Program Device::create_program(std::string_view vertex_source, std::string_view fragment_source,
                               std::string_view compile_step) {
    forget_errors();
    const GLuint vertex = compile_stage(GL_VERTEX_SHADER, vertex_source, compile_step);
    GLuint fragment = 0;
    // The vertex shader is a bare name, so a failing fragment stage must delete it before the
    // exception travels on.
    try {
        fragment = compile_stage(GL_FRAGMENT_SHADER, fragment_source, compile_step);
    } catch (...) {
        glDeleteShader(vertex);
        throw;
    }
    Program program;
    program.name_ = GlName(glCreateProgram(), delete_program);
    glAttachShader(program.name(), vertex);
    glAttachShader(program.name(), fragment);
    glLinkProgram(program.name());
    // GL only marks an attached shader for deletion and frees it with the program, so both can go
    // now, whether or not the link succeeded.
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    GLint linked = GL_FALSE;
    glGetProgramiv(program.name(), GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        GLint log_length = 0;
        glGetProgramiv(program.name(), GL_INFO_LOG_LENGTH, &log_length);
        std::string log(static_cast<std::size_t>(log_length > 0 ? log_length : 0), '\0');
        if (log_length > 0) glGetProgramInfoLog(program.name(), log_length, nullptr, log.data());
        while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
        // A failed link records no GL error, so a code is supplied when the linker left no log.
        if (log.empty()) throw_step_failure(compile_step, GL_INVALID_OPERATION);
        throw quennivar::Error(log);
    }
    check_gl(compile_step);
    return program;
}

Sampler Device::create_sampler(const SamplerDesc& desc, std::string_view step) {
    check_injected_failure(step);
    forget_errors();
    GLuint name = 0;
    glCreateSamplers(1, &name);
    Sampler sampler;
    sampler.name_ = GlName(name, delete_sampler);
    // Neither filter uses mipmaps, in keeping with the single level each texture has.
    glSamplerParameteri(name, GL_TEXTURE_MIN_FILTER, desc.linear_min ? GL_LINEAR : GL_NEAREST);
    glSamplerParameteri(name, GL_TEXTURE_MAG_FILTER, desc.linear_mag ? GL_LINEAR : GL_NEAREST);
    glSamplerParameteri(name, GL_TEXTURE_WRAP_S, desc.clamp_u ? GL_CLAMP_TO_EDGE : GL_REPEAT);
    glSamplerParameteri(name, GL_TEXTURE_WRAP_T, desc.clamp_v ? GL_CLAMP_TO_EDGE : GL_REPEAT);
    glSamplerParameteri(name, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    glSamplerParameterf(name, GL_TEXTURE_MIN_LOD, 0.0f);
    glSamplerParameterf(name, GL_TEXTURE_LOD_BIAS, 0.0f);
    if (desc.max_anisotropy > 1) {
        const float level = static_cast<float>(desc.max_anisotropy);
        // A request for 16 on a device limited to 8 is set to 8. Requests of 0 or 1 skip this and
        // keep GL's default of 1.
        glSamplerParameterf(name, kTextureMaxAnisotropy, level < max_anisotropy_ ? level : max_anisotropy_);
    }
    check_gl(step);
    return sampler;
}

AttributeLayout Device::create_attribute_layout(std::uint32_t stride, std::span<const VertexAttribute> attributes,
                                                std::string_view step) {
    check_injected_failure(step);
    forget_errors();
    GLuint array = 0;
    glCreateVertexArrays(1, &array);
    AttributeLayout layout;
    layout.array_ = GlName(array, delete_vertex_array);
    layout.stride_ = stride;
    // Only formats are recorded here, all reading from binding 0; bind_vertices later supplies
    // buffer, stride and start. Offsets are in bytes from the start of a vertex, so an attribute
    // after a three-float position has offset 12.
    for (const VertexAttribute& attribute : attributes) {
        glEnableVertexArrayAttrib(array, attribute.location);
        glVertexArrayAttribFormat(array, attribute.location, static_cast<GLint>(attribute.components), GL_FLOAT,
                                  GL_FALSE, attribute.offset);
        glVertexArrayAttribBinding(array, attribute.location, 0);
    }
    check_gl(step);
    return layout;
}

void Device::bind_target(const DrawTarget* target) {
    // The name is remembered so that copy_to_window can bind it again. Name 0 is the context's
    // default framebuffer.
    bound_target_ = target == nullptr ? 0 : target->name();
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, bound_target_);
}

void Device::set_viewport(const Rect& rect) {
    // The top passes unchanged as GL's lower edge because targets keep row 0 at GL's y = 0:
    // clip-space +1, negated by the vertex shader, lands on rect.top. Unlike set_scissor nothing
    // is clamped, so right and bottom must not lie before left and top.
    glViewport(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    glDepthRangef(0.0f, 1.0f);
}

void Device::set_scissor(const Rect& rect) {
    // An empty or inverted rectangle becomes size 0 and lets nothing through. A negative size
    // would be a GL error and leave the previous scissor in force.
    const GLsizei width = rect.right > rect.left ? rect.right - rect.left : 0;
    const GLsizei height = rect.bottom > rect.top ? rect.bottom - rect.top : 0;
    glScissor(rect.left, rect.top, width, height);
}

void Device::set_raster(const RasterizerState& state) {
    if (state.cull == CullMode::none) {
        glDisable(GL_CULL_FACE);
    } else {
        glEnable(GL_CULL_FACE);
        glCullFace(state.cull == CullMode::back ? GL_BACK : GL_FRONT);
    }
    // The negated y mirrors the screen, so GL sees the opposite winding.
    glFrontFace(state.front_counter_clockwise ? GL_CW : GL_CCW);
    // This only switches the test; the rectangle comes from set_scissor.
    if (state.scissor) {
        glEnable(GL_SCISSOR_TEST);
    } else {
        glDisable(GL_SCISSOR_TEST);
    }
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
}

// GL writes no depth while the test is off, so writing without comparing needs enable together
// with CompareFunction::always.
void Device::set_depth(const DepthState& state) {
    if (state.enable) {
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(to_gl(state.function));
        glDepthMask(state.write ? GL_TRUE : GL_FALSE);
    } else {
        glDisable(GL_DEPTH_TEST);
        glDepthMask(GL_FALSE);
    }
    glDisable(GL_STENCIL_TEST);
}

void Device::set_blend(const BlendState& state) {
    if (state.enable) {
        glEnablei(GL_BLEND, 0);
        // The second pair of factors and the second equation belong to alpha, and keep the source
        // alpha whatever the colour blend does. Minimum and maximum ignore the colour factors.
        glBlendFuncSeparatei(0, to_gl(state.source), to_gl(state.destination), GL_ONE, GL_ZERO);
        glBlendEquationSeparatei(0, to_gl(state.operation), GL_FUNC_ADD);
    } else {
        glDisablei(GL_BLEND, 0);
    }
    // The mask applies with blending on or off; 0x7 writes the colours and leaves the target's
    // alpha alone.
    glColorMaski(0, (state.write_mask & 1) != 0, (state.write_mask & 2) != 0, (state.write_mask & 4) != 0,
                 (state.write_mask & 8) != 0);
}

void Device::bind_texture(std::uint32_t slot, const Texture* texture) {
    glBindTextureUnit(slot, texture == nullptr ? 0 : texture->name());
}

void Device::bind_sampler(std::uint32_t slot, const Sampler* sampler) {
    // Without a sampler the texture's own filter and wrap settings apply, and those are not set
    // from any SamplerDesc.
    glBindSampler(slot, sampler == nullptr ? 0 : sampler->name());
}

void Device::bind_constants(std::uint32_t binding, const Buffer& buffer) {
    glBindBufferBase(GL_UNIFORM_BUFFER, binding, buffer.name());
}

void Device::use_program(const Program& program) { glUseProgram(program.name()); }

void Device::bind_vertices(const AttributeLayout& layout, const Buffer& buffer, std::uint32_t offset) {
    // The offset is where vertex 0 starts: with offset 4096 and stride 24, vertex 2 is read from
    // byte 4144. The layout's array keeps this buffer until the next call with the same layout.
    glVertexArrayVertexBuffer(layout.array_.get(), 0, buffer.name(), offset, static_cast<GLsizei>(layout.stride_));
    glBindVertexArray(layout.array_.get());
}

void Device::bind_no_vertices() { glBindVertexArray(empty_array_.get()); }

void Device::draw(Topology topology, std::uint32_t first, std::uint32_t count) {
    // With no vertex buffer, first is also where gl_VertexID starts: first 3 and count 3 give 3, 4
    // and 5.
    glDrawArrays(to_gl(topology), static_cast<GLint>(first), static_cast<GLsizei>(count));
}

void Device::clear_depth_stencil(const DrawTarget& target, float depth, std::uint8_t stencil) {
    // glClearBuffer obeys the scissor and the write masks; a device clear
    // does not.
    glDisable(GL_SCISSOR_TEST);
    // The scissor test stays off and depth writes stay on afterwards, so set_raster and set_depth
    // have to follow before drawing.
    glDepthMask(GL_TRUE);
    glStencilMask(0xFF);
    glClearNamedFramebufferfi(target.name(), GL_DEPTH_STENCIL, 0, depth, stencil);
}

void Device::clear_color(const DrawTarget& target, std::uint32_t rgba) {
    glDisable(GL_SCISSOR_TEST);
    glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    const std::array<GLfloat, 4> value = rgba8_floats(rgba);
    glClearNamedFramebufferfv(target.name(), GL_COLOR, 0, value.data());
}

void Device::clear_area(const DrawTarget& target, const Rect& area, std::uint32_t rgba, std::uint8_t write_mask,
                        std::optional<float> depth) {
    glEnable(GL_SCISSOR_TEST);
    set_scissor(area);
    // A mask of 0 skips the colour clear, which allows clearing depth alone. An empty area clears
    // nothing.
    if (write_mask != 0) {
        glColorMaski(0, (write_mask & 1) != 0, (write_mask & 2) != 0, (write_mask & 4) != 0, (write_mask & 8) != 0);
        const std::array<GLfloat, 4> value = rgba8_floats(rgba);
        glClearNamedFramebufferfv(target.name(), GL_COLOR, 0, value.data());
    }
    if (depth) {
        glDepthMask(GL_TRUE);
        glStencilMask(0xFF);
        glClearNamedFramebufferfi(target.name(), GL_DEPTH_STENCIL, 0, *depth, 0);
    }
}

void Device::copy_to_readback(const DrawTarget& target, ReadbackBuffer& buffer, std::string_view step) {
    copy_rows_to_readback(target, buffer, 0, buffer.height_, step);
}

void Device::copy_rows_to_readback(const DrawTarget& target, ReadbackBuffer& buffer, std::uint32_t first_row,
                                   std::uint32_t row_count, std::string_view step) {
    forget_errors();
    // GL must not write into a mapped buffer, so a pointer obtained from map ends here.
    if (buffer.mapped_) buffer.unmap();
    // Only the newest copy has a fence. GL completes commands in order, so once it signals,
    // earlier partial copies into the buffer are done as well.
    buffer.drop_fence();
    glBindFramebuffer(GL_READ_FRAMEBUFFER, target.name());
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer.name());
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    // With a pack buffer bound, GL takes the pointer argument as a byte offset. At width 480, row
    // 100 starts at 100 x 1920 = 192000, so each row lands at its own place in the buffer.
    const auto offset = static_cast<std::uintptr_t>(first_row) * buffer.row_pitch();
    glReadPixels(0, static_cast<GLint>(first_row), static_cast<GLsizei>(buffer.width_), static_cast<GLsizei>(row_count),
                 GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void*>(offset));
    // Left bound, it would make a later read into CPU memory treat the address as an offset.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    // Placed after the read, so its signal means the pixels have arrived.
    buffer.fence_ = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    if (buffer.fence_ == nullptr) check_gl(step);
    check_gl(step);
}

std::vector<float> Device::read_float_pixels(const DrawTarget& target, std::string_view step) {
    forget_errors();
    std::vector<float> pixels(std::size_t{target.width()} * target.height() * 4);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, target.name());
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    // No pack buffer may be bound here, since pixels.data() is a real address; reading into CPU
    // memory is what makes GL wait.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glReadPixels(0, 0, static_cast<GLsizei>(target.width()), static_cast<GLsizei>(target.height()), GL_RGBA, GL_FLOAT,
                 pixels.data());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    check_gl(step);
    return pixels;
}

void Device::copy_to_window(const DrawTarget& source, std::uint32_t width, std::uint32_t height) {
    // Row 0 of every target is the top; the window's first row is its
    // bottom, so the copy turns the picture over.
    glDisable(GL_SCISSOR_TEST);
    glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // The destination runs from height down to 0, so source row 0 lands on the window's highest
    // row, height - 1. Nearest filtering repeats or drops pixels when the sizes differ.
    glBlitNamedFramebuffer(source.name(), 0, 0, 0, static_cast<GLint>(source.width()),
                           static_cast<GLint>(source.height()), 0, static_cast<GLint>(height),
                           static_cast<GLint>(width), 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, bound_target_);
}

void Device::flush() { glFlush(); }

void Device::wait_for_gpu(std::string_view step) {
    GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    if (fence == nullptr) check_gl(step);
    // The flush bit sends the fence to the GPU; without it the wait might never end. The timeout
    // is the largest 64-bit count of nanoseconds, over 500 years.
    const GLenum status = glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, ~GLuint64{0});
    // Deleted before the check, so the fence is released even when that throws.
    glDeleteSync(fence);
    if (status == GL_WAIT_FAILED) check_gl(step);
}

}  // namespace kelvra2::gpu
