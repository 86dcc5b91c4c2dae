#include "graphics/ge/block_transfer.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvra2::ge {
namespace {

constexpr std::uint64_t kBatchBytes = 16u << 20;

std::uint32_t row_address(std::uint32_t base, std::uint32_t stride, std::uint32_t x, std::uint32_t y,
                          std::uint32_t bytes_per_pixel) {
    return base + (y * stride + x) * bytes_per_pixel;  // guest arithmetic: wraps at 32 bits
}

}  // namespace

bool execute_block_transfer(quennivar::GuestMemory& memory, const gpu::BlockTransfer& transfer) {
    const std::uint64_t row_bytes = std::uint64_t{transfer.width} * transfer.bytes_per_pixel;
    const auto source_row = [&](std::uint32_t i) {
        return row_address(transfer.src_address, transfer.src_stride, transfer.src_x, transfer.src_y + i,
                           transfer.bytes_per_pixel);
    };
    const auto destination_row = [&](std::uint32_t i) {
        return row_address(transfer.dst_address, transfer.dst_stride, transfer.dst_x, transfer.dst_y + i,
                           transfer.bytes_per_pixel);
    };

    // Rows up to the first one that leaves guest memory are copied.
    std::uint32_t rows = 0;
    while (rows < transfer.height && memory.valid_range(source_row(rows), row_bytes) &&
           memory.valid_range(destination_row(rows), row_bytes)) {
        ++rows;
    }

    // Every source row is read before any destination row is written, so a
    // rectangle that overlaps its own destination (directly or through an
    // EDRAM mirror) copies as a move. The GE's 10-bit width and height keep a
    // transfer within 4 MiB, one batch; only a larger record made by host
    // code is split into batches, each a move of its own.
    const std::uint64_t batch_rows = std::max<std::uint64_t>(1, kBatchBytes / std::max<std::uint64_t>(1, row_bytes));
    std::vector<std::uint8_t> pixels;
    for (std::uint32_t first = 0; first < rows;) {
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(batch_rows, rows - first));
        pixels.resize(row_bytes * count);
        for (std::uint32_t i = 0; i < count; ++i) {
            memory.copy_out(source_row(first + i), std::span(pixels).subspan(i * row_bytes, row_bytes));
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            memory.copy_in(destination_row(first + i),
                           std::span<const std::uint8_t>(pixels).subspan(i * row_bytes, row_bytes));
        }
        first += count;
    }
    return rows == transfer.height;
}

}  // namespace kelvra2::ge
