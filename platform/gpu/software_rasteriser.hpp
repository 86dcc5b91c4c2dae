#pragma once
// The software rasteriser's thread pool, sized for the frames it will draw.
// It hands every frame to all of its threads and waits for each of them; a
// frame of a few dozen tiles then costs more in those hand-offs than the
// threads win, while frames at a higher render scale still gain from more.

#include <cstdint>
#include <optional>

namespace kelvra2::gpu {

// Threads for frames of frame_pixels pixels on a machine with hardware
// threads: one per seven 64 x 64 tiles, at least two, never more than the
// hardware has.
std::uint32_t software_rasteriser_threads(std::uint64_t frame_pixels, std::uint32_t hardware);

// Sizes the pool of GL contexts created afterwards for frames of
// frame_pixels pixels, unless LP_NUM_THREADS already says how many; returns
// the count it chose, or nothing when it left the choice alone.
std::optional<std::uint32_t> size_software_rasteriser(std::uint64_t frame_pixels);

}  // namespace kelvra2::gpu
