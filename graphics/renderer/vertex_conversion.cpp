/*
 * Expands a draw into a flat vertex list, transforming a vertex when it is first needed and
 * reading it from a cache afterwards. convert starts a new stamp, which makes all older cache
 * entries stale at once, and has the pool fill the cache in advance for large draws. It then walks
 * the elements: points and lines are copied out, sprites go through append_sprite and triangles
 * through triangle_list_indices. The helpers read the draw through context_, so convert sets that
 * first.
 */
#include "graphics/renderer/vertex_conversion.hpp"

#include <algorithm>

namespace kelvra2::gpu {
namespace {

// Needs a vertex_count above 0, since 0 - 1 wraps to the largest value and the limit is lost;
// callers test for that first. With 4 vertices, index 9 becomes 3.
std::uint32_t element_index(const std::vector<std::uint16_t>& indices, std::uint32_t k, std::uint32_t vertex_count) {
    const std::uint32_t index = indices.empty() ? k : indices[k];
    return std::min(index, vertex_count - 1);
}

ShaderVertex projected(const ShaderVertex& corner) {
    ShaderVertex result = corner;
    const float w = corner.p[3];
    result.p = {corner.p[0] / w, corner.p[1] / w, corner.p[2] / w, 1.0f};
    return result;
}

}  // namespace

bool triangle_list_indices(std::uint8_t primitive, std::uint32_t elements, const std::vector<std::uint16_t>& indices,
                           std::uint32_t vertex_count, std::vector<std::uint16_t>& output) {
    output.clear();
    if (primitive < DrawCall::kTriangles || primitive > DrawCall::kTriangleFan) return false;
    if (vertex_count == 0) return true;
    auto idx = [&](std::uint32_t k) { return static_cast<std::uint16_t>(element_index(indices, k, vertex_count)); };
    switch (primitive) {
        case DrawCall::kTriangles:
            output.reserve(elements / 3 * 3);
            // Starting at 2 drops an incomplete last triangle: 7 elements give triangles at i = 2
            // and 5, and element 6 goes unused.
            for (std::uint32_t i = 2; i < elements; i += 3) {
                output.insert(output.end(), {idx(i - 2), idx(i - 1), idx(i)});
            }
            break;
        case DrawCall::kTriangleStrip:
            // Also guards the reserve below, where 3 * 1 - 6 would wrap to a huge size.
            if (elements <= 2) break;
            output.reserve(3 * std::size_t{elements} - 6);
            for (std::uint32_t i = 0; i + 2 < elements; ++i) {
                if (i % 2 == 0) {
                    output.insert(output.end(), {idx(i), idx(i + 1), idx(i + 2)});
                } else {
                    // Swapping the last two indices of odd triangles keeps the winding the same
                    // along the strip: 0 1 2, then 1 3 2.
                    output.insert(output.end(), {idx(i), idx(i + 2), idx(i + 1)});
                }
            }
            break;
        default:
            if (elements <= 2) break;
            output.reserve(3 * std::size_t{elements} - 6);
            for (std::uint32_t i = 2; i < elements; ++i) output.insert(output.end(), {idx(0), idx(i - 1), idx(i)});
            break;
    }
    return true;
}

void append_sprite(const ShaderVertex& a, const ShaderVertex& b, std::vector<ShaderVertex>& output) {
    if (!(a.p[3] > 0.0f) || !(b.p[3] > 0.0f)) return;
    const ShaderVertex pa = projected(a);
    const ShaderVertex pb = projected(b);
    // x and u come from the corner's column; y, depth, v and extra come from its row, and b
    // colours all four. Corners (0, 0) and (2, 1) give (0, 0), (2, 0), (2, 1) and (0, 1).
    auto corner = [&](const ShaderVertex& position_x, const ShaderVertex& rest, float u) {
        ShaderVertex v;
        v.p = {position_x.p[0], rest.p[1], rest.p[2], 1.0f};
        v.uv = {u, rest.uv[1], rest.uv[2]};
        v.color = b.color;
        v.extra = rest.extra;
        return v;
    };
    const ShaderVertex v1 = corner(pa, pa, a.uv[0]);
    const ShaderVertex v2 = corner(pb, pa, b.uv[0]);
    const ShaderVertex v3 = corner(pb, pb, b.uv[0]);
    const ShaderVertex v6 = corner(pa, pb, a.uv[0]);
    output.insert(output.end(), {v1, v2, v3, v1, v3, v6});
}

std::uint32_t VertexConversion::element(std::uint32_t k) const {
    const DrawCall& draw = *context_->draw;
    return element_index(draw.indices, k, static_cast<std::uint32_t>(draw.vertices.size()));
}

// May run on several threads at once over separate ranges: each call writes only its own cache and
// stamp slots, and the shared count is atomic.
void VertexConversion::convert_range(std::uint64_t begin, std::uint64_t end) {
    const DrawCall& draw = *context_->draw;
    for (std::uint64_t i = begin; i < end; ++i) {
        cache_[i] = transform_vertex(*context_, draw.vertices[i]);
        stamps_[i] = stamp_;
    }
    transformed_by_pool_.fetch_add(end - begin, std::memory_order_relaxed);
}

const ShaderVertex& VertexConversion::converted_vertex(std::uint32_t index) {
    if (stamps_[index] != stamp_) {
        cache_[index] = transform_vertex(*context_, context_->draw->vertices[index]);
        stamps_[index] = stamp_;
        ++transformed_;
    }
    return cache_[index];
}

Topology VertexConversion::convert(const TransformContext& context) {
    context_ = &context;
    const DrawCall& draw = *context.draw;
    output_.clear();
    transformed_ = 0;
    transformed_by_pool_.store(0, std::memory_order_relaxed);
    const auto vertex_count = static_cast<std::uint32_t>(draw.vertices.size());
    cache_.resize(vertex_count);
    stamps_.resize(vertex_count, 0);
    // Stamp 0 marks a slot not yet filled, so no draw may use it. When 0xFFFFFFFF wraps to 0, old
    // stamps could match again, so all are cleared and counting restarts at 1.
    if (++stamp_ == 0) {
        std::fill(stamps_.begin(), stamps_.end(), 0u);
        ++stamp_;
    }
    if (vertex_count >= kParallelThreshold) {
        // Fills every slot, even for vertices no element names, so the loops below only read the
        // cache.
        pool_.parallel_for(vertex_count, [this](std::uint64_t begin, std::uint64_t end) { convert_range(begin, end); });
    }
    const auto elements = static_cast<std::uint32_t>(draw.indices.empty() ? draw.vertices.size() : draw.indices.size());

    Topology topology = Topology::triangles;
    switch (draw.primitive) {
        case DrawCall::kPoints:
        case DrawCall::kLines:
        case DrawCall::kLineStrip:
            topology = draw.primitive == DrawCall::kPoints  ? Topology::points
                       : draw.primitive == DrawCall::kLines ? Topology::lines
                                                            : Topology::line_strip;
            if (vertex_count == 0) break;
            for (std::uint32_t k = 0; k < elements; ++k) output_.push_back(converted_vertex(element(k)));
            break;
        case DrawCall::kSprites:
            if (vertex_count == 0) break;
            for (std::uint32_t j = 0; 2 * j + 1 < elements; ++j) {
                const ShaderVertex a = converted_vertex(element(2 * j));
                const ShaderVertex& b = converted_vertex(element(2 * j + 1));
                append_sprite(a, b, output_);
            }
            break;
        default:
            if (!triangle_list_indices(draw.primitive, elements, draw.indices, vertex_count, triangle_indices_)) break;
            output_.reserve(triangle_indices_.size());
            // These indices are already looked up and limited, so they skip element().
            for (std::uint16_t index : triangle_indices_) output_.push_back(converted_vertex(index));
            break;
    }
    transformed_ += transformed_by_pool_.load(std::memory_order_relaxed);
    return topology;
}

}  // namespace kelvra2::gpu
