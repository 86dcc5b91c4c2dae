#pragma once
// One DrawCall's vertices to one non-indexed list for a point list, line
// list, line strip or triangle list: strips, fans and sprites are expanded
// on the CPU, and every referenced vertex is transformed exactly once per
// draw. Large draws are transformed up front by the vertex pool.

#include <cstdint>
#include <vector>

#include "graphics/ge/draw_call.hpp"
#include "graphics/renderer/transform.hpp"
#include "graphics/renderer/vertex_pool.hpp"
#include "platform/gpu/device.hpp"

namespace kelvra2::gpu {

// Triangle-list indices of triangles (3), a strip (4) or a fan (5) over
// `elements` elements; element k names vertex indices[k] (k without a list),
// limited to vertex_count - 1. False for any other primitive.
bool triangle_list_indices(std::uint8_t primitive, std::uint32_t elements, const std::vector<std::uint16_t>& indices,
                           std::uint32_t vertex_count, std::vector<std::uint16_t>& output);

// Appends the two triangles of the sprite with corners a and b. A corner
// behind the eye (w <= 0) has no screen position: such a sprite is clipped
// whole and nothing is appended.
void append_sprite(const ShaderVertex& a, const ShaderVertex& b, std::vector<ShaderVertex>& output);

class VertexConversion {
public:
    explicit VertexConversion(VertexPool& pool) : pool_(pool) {}

    // Converts and expands the draw into vertices(); the context must point
    // at the draw and its light setup. Returns the topology to draw with.
    Topology convert(const TransformContext& context);

    const std::vector<ShaderVertex>& vertices() const { return output_; }
    // Vertices transformed by the last convert (for tests of the once-only
    // rule).
    std::uint64_t transformed() const { return transformed_; }

    // Transforms vertices [begin, end) into the cache; the pool's job.
    void convert_range(std::uint64_t begin, std::uint64_t end);
    const ShaderVertex& converted_vertex(std::uint32_t index);

    // Sets the stamp counter (tests of its wrap-around).
    void set_stamp(std::uint32_t stamp) { stamp_ = stamp; }

private:
    std::uint32_t element(std::uint32_t k) const;

    VertexPool& pool_;
    const TransformContext* context_ = nullptr;
    std::vector<ShaderVertex> cache_;
    std::vector<std::uint32_t> stamps_;
    std::vector<ShaderVertex> output_;
    std::vector<std::uint16_t> triangle_indices_;
    std::uint32_t stamp_ = 0;
    std::uint64_t transformed_ = 0;
    std::atomic<std::uint64_t> transformed_by_pool_{0};
};

}  // namespace kelvra2::gpu
