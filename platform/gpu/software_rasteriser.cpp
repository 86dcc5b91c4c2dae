/*
 * Turns a frame's pixel count into a thread count and passes it on through the environment, so it
 * has to run before the driver loads.
 */
#include "platform/gpu/software_rasteriser.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

namespace kelvra2::gpu {
namespace {

constexpr std::uint64_t kTilePixels = 64 * 64;
constexpr std::uint64_t kTilesPerThread = 7;

}  // namespace

std::uint32_t software_rasteriser_threads(std::uint64_t frame_pixels, std::uint32_t hardware) {
    const std::uint64_t tiles = frame_pixels / kTilePixels + (frame_pixels % kTilePixels != 0);
    const std::uint64_t wanted = tiles / kTilesPerThread + (tiles % kTilesPerThread != 0);
    // 640 x 360 pixels fill 57 tiles, which want 9 threads. The hardware limit is applied last and
    // beats the floor of two; a count of 0, meaning unknown, becomes 1.
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(wanted, 2), std::max(hardware, 1u)));
}

std::optional<std::uint32_t> size_software_rasteriser(std::uint64_t frame_pixels) {
    // The rasteriser reads the variable once, when the driver loads.
    if (std::getenv("LP_NUM_THREADS") != nullptr) return std::nullopt;
    const std::uint32_t threads = software_rasteriser_threads(frame_pixels, std::thread::hardware_concurrency());
    ::setenv("LP_NUM_THREADS", std::to_string(threads).c_str(), 1);
    return threads;
}

}  // namespace kelvra2::gpu
