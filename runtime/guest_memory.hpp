#pragma once
// The guest address space: 16 KiB of scratchpad at 0x00010000, 2 MiB of EDRAM
// seen four times in the window 0x04000000..0x047FFFFF, and 32 or 64 MiB of
// RAM at 0x08000000. Every access masks the address with 0x1FFFFFFF first;
// all values are little-endian.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quennivar {

inline constexpr std::uint32_t kAddressMask = 0x1FFFFFFF;
inline constexpr std::uint32_t kScratchpadBase = 0x00010000;
inline constexpr std::uint32_t kScratchpadSize = 0x4000;
inline constexpr std::uint32_t kEdramBase = 0x04000000;
inline constexpr std::uint32_t kEdramSize = 0x200000;
inline constexpr std::uint32_t kEdramWindowSize = 0x800000;
inline constexpr std::uint32_t kRamBase = 0x08000000;
inline constexpr std::uint32_t kRamSize32 = 0x2000000;
inline constexpr std::uint32_t kRamSize64 = 0x4000000;
// How far below and above its base an inline access of translated code may
// reach: a signed 16-bit offset, plus the lanes of a VFPU quad.
inline constexpr std::uint32_t kInlineReach = 0x8010;
// How far past kRamBase + kInlineReach the bases of translated code's inline
// stores may lie in RAM of ram_size bytes: none under the write watch, so
// that every watched store takes the checked path.
constexpr std::uint32_t inline_store_end(std::uint32_t ram_size, bool watch_writes) {
    return !watch_writes && ram_size > 2 * kInlineReach ? ram_size - 2 * kInlineReach : 0;
}

class GuestMemory {
public:
    // Throws Error unless ram_size is 32 MiB or 64 MiB.
    explicit GuestMemory(std::uint32_t ram_size);
    GuestMemory(const GuestMemory&) = delete;
    GuestMemory& operator=(const GuestMemory&) = delete;

    // The slow paths of translated code (its inline RAM test failed).
    std::uint8_t read8(std::uint32_t address) const;
    std::uint16_t read16(std::uint32_t address) const;
    std::uint32_t read32(std::uint32_t address) const;
    void write8(std::uint32_t address, std::uint8_t value);
    void write16(std::uint32_t address, std::uint16_t value);
    void write32(std::uint32_t address, std::uint32_t value);
    std::uint32_t load_word_left(std::uint32_t address, std::uint32_t reg) const;
    std::uint32_t load_word_right(std::uint32_t address, std::uint32_t reg) const;
    void store_word_left(std::uint32_t address, std::uint32_t reg);
    void store_word_right(std::uint32_t address, std::uint32_t reg);

    // Host code's accesses: every byte checked, outside guest memory throws.
    std::uint8_t read8_checked(std::uint32_t address) const;
    std::uint16_t read16_checked(std::uint32_t address) const;
    std::uint32_t read32_checked(std::uint32_t address) const;
    void write8_checked(std::uint32_t address, std::uint8_t value);
    void write16_checked(std::uint32_t address, std::uint16_t value);
    void write32_checked(std::uint32_t address, std::uint32_t value);

    // True when the range lies inside one region (the EDRAM window counts as
    // one 8 MiB region).
    bool valid_range(std::uint32_t address, std::uint64_t length) const;
    void copy_in(std::uint32_t address, std::span<const std::uint8_t> bytes);
    void copy_out(std::uint32_t address, std::span<std::uint8_t> bytes) const;
    // A copy of the range; checks the range before it allocates, so a size
    // the guest chose never sizes more host memory than the range holds.
    std::vector<std::uint8_t> read_bytes(std::uint32_t address, std::uint32_t length) const;
    void zero(std::uint32_t address, std::uint64_t length);
    // The range as one block of host memory, or null when it is not one.
    std::uint8_t* host_pointer(std::uint32_t address, std::uint64_t length);
    const std::uint8_t* host_pointer(std::uint32_t address, std::uint64_t length) const;
    // The bytes before the first zero byte among at most max_bytes.
    std::string read_string(std::uint32_t address, std::uint64_t max_bytes) const;
    void sync();

    std::uint32_t ram_size() const { return ram_size_; }
    std::uint8_t* ram_base() const { return ram_base_; }
    std::uint32_t limit8() const { return limit8_; }
    std::uint32_t limit16() const { return limit16_; }
    std::uint32_t limit32() const { return limit32_; }
    bool watch_writes() const { return watch_writes_; }

private:
    struct FreeDeleter {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    using Buffer = std::unique_ptr<std::uint8_t[], FreeDeleter>;

    // The byte behind a masked address, or null outside guest memory.
    std::uint8_t* byte_at(std::uint32_t masked) const;
    // Host address of width bytes when they lie in EDRAM or RAM without
    // wrapping (the fast accessors' direct path), else null.
    std::uint8_t* direct(std::uint32_t address, std::uint32_t width) const;
    std::uint8_t* checked_byte(std::uint32_t address) const;
    std::uint32_t read_bytes_checked(std::uint32_t address, int width) const;
    void write_bytes_checked(std::uint32_t address, int width, std::uint32_t value, const char* op);
    template <typename Chunk>
    void for_each_chunk(std::uint32_t address, std::uint64_t length, Chunk&& chunk) const;
    std::uint32_t aligned_word(std::uint32_t address) const;
    void store_aligned_word(std::uint32_t address, std::uint32_t value);

    Buffer edram_;
    Buffer ram_;
    Buffer scratchpad_;
    std::uint32_t ram_size_ = 0;
    std::uint8_t* ram_base_ = nullptr;
    std::uint32_t limit8_ = 0;
    std::uint32_t limit16_ = 0;
    std::uint32_t limit32_ = 0;
    bool watch_writes_ = false;
};

// Prints one "[watch-write] " line when a store overlaps the range chosen by
// QUENNIVAR_WATCH_WRITE and QUENNIVAR_WATCH_WRITE_SIZE (read once).
void report_watch_write(std::uint32_t address, std::uint64_t length, const char* op, std::uint64_t old_value,
                        std::uint64_t new_value);

}  // namespace quennivar
