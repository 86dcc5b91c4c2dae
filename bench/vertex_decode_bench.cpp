// Vertex decoding: the specialised decoders against the generic one on the
// vertex types games use most, in vertices per second.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "graphics/ge/vertex_decoder.hpp"

namespace {

using kelvra2::gpu::BoneMatrices;
using kelvra2::gpu::vertex_layout;
using kelvra2::gpu::VertexLayout;
using Vertex = kelvra2::gpu::DrawCall::Vertex;

constexpr std::uint32_t kAddress = 0x08100000;
constexpr std::uint32_t kVertices = 1024;
constexpr std::uint32_t kThrough = 1u << 23;

// The vertex types measured, by benchmark argument.
constexpr std::uint32_t kTypes[] = {
    2 | 7 << 2 | 2 << 7 | kThrough,          // 0: sprite: 16-bit uv, 8888 colour, 16-bit position, through
    2 | 7 << 2 | 3 << 7,                     // 1: 16-bit uv, 8888 colour, float position
    3 | 3 << 5 | 3 << 7,                     // 2: float uv, normal and position
    1 | 1 << 5 | 2 << 7,                     // 3: 8-bit uv and normal, 16-bit position
    4 << 2 | 2 << 5 | 2 << 7,                // 4: 565 colour, 16-bit normal and position
    2 | 2 << 5 | 2 << 7 | 3 << 9 | 3 << 14,  // 5: skinned: four float weights, 16-bit uv, normal and position
};

// Game-like vertices: random integer components, floats of everyday size
// (weights that sum to one, positions within a few hundred units), never
// the denormals that random bytes would make of float components.
std::vector<std::uint8_t> vertex_bytes(const VertexLayout& layout) {
    std::vector<std::uint8_t> bytes(layout.stride * kVertices);
    std::mt19937 random(7);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
    std::uniform_real_distribution<float> coordinate(-300.0f, 300.0f);
    const auto put_float = [&bytes](std::size_t at, float value) { std::memcpy(bytes.data() + at, &value, 4); };
    for (std::uint32_t k = 0; k < kVertices; ++k) {
        const std::size_t vertex = std::size_t{k} * layout.stride;
        if (layout.weight_format == kelvra2::gpu::kFormatFloat) {
            for (std::uint32_t j = 0; j < layout.weight_count; ++j) {
                put_float(vertex + layout.weight_offset + 4 * j, 1.0f / static_cast<float>(layout.weight_count));
            }
        }
        if (layout.texcoord_format == kelvra2::gpu::kFormatFloat) {
            for (std::uint32_t c = 0; c < 2; ++c)
                put_float(vertex + layout.texcoord_offset + 4 * c, coordinate(random) / 300);
        }
        if (layout.normal_format == kelvra2::gpu::kFormatFloat) {
            for (std::uint32_t c = 0; c < 3; ++c)
                put_float(vertex + layout.normal_offset + 4 * c, coordinate(random) / 300);
        }
        if (layout.position_format == kelvra2::gpu::kFormatFloat) {
            for (std::uint32_t c = 0; c < 3; ++c)
                put_float(vertex + layout.position_offset + 4 * c, coordinate(random));
        }
    }
    return bytes;
}

struct Workload {
    explicit Workload(std::uint32_t type) : memory(quennivar::kRamSize32), layout(vertex_layout(type, true)) {
        const std::vector<std::uint8_t> bytes = vertex_bytes(layout);
        memory.copy_in(kAddress, bytes);
        for (std::size_t i = 0; i < bones.size(); ++i) bones[i] = static_cast<float>(i % 5) * 0.25f + 0.5f;
        host = memory.host_pointer(kAddress, bytes.size());
    }
    quennivar::GuestMemory memory;
    VertexLayout layout;
    BoneMatrices bones{};
    const std::uint8_t* host = nullptr;
    std::vector<Vertex> out;
};

void BM_DecodeGeneric(benchmark::State& state) {
    Workload w(kTypes[state.range(0)]);
    for (auto _ : state) {
        kelvra2::gpu::decode_vertices_generic(w.memory, kAddress, w.layout, kVertices, w.out, &w.bones, nullptr);
        benchmark::DoNotOptimize(w.out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kVertices);
}
BENCHMARK(BM_DecodeGeneric)->DenseRange(0, std::size(kTypes) - 1);

void BM_DecodeSpecialised(benchmark::State& state) {
    Workload w(kTypes[state.range(0)]);
    for (auto _ : state) {
        kelvra2::gpu::decode_vertices_fast(w.host, kVertices, w.layout, w.out, &w.bones);
        benchmark::DoNotOptimize(w.out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kVertices);
}
BENCHMARK(BM_DecodeSpecialised)->DenseRange(0, std::size(kTypes) - 1);

}  // namespace
