/*
 * Backs the guest address space with three zeroed host buffers and resolves masked addresses into
 * them. Plain loads and stores first try a direct host pointer into EDRAM or RAM, then fall back
 * to a byte-by-byte path that throws outside guest memory. Block operations check the range once
 * and then walk it in pieces that are contiguous on the host. Whether stores are watched is
 * settled at construction; when they are, the store methods skip the direct path so that they pass
 * the reporting code before memory changes.
 */
#include "runtime/guest_memory.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <iostream>
#include <sstream>
#include <utility>

#include "runtime/bytes.hpp"
#include "runtime/environment.hpp"
#include "runtime/error.hpp"
#include "runtime/thread_identity.hpp"

static_assert(std::endian::native == std::endian::little,
              "guest memory is stored in host byte order and must be little-endian");

namespace quennivar {
namespace {

[[noreturn]] void throw_access_error(std::uint32_t address) {
    throw Error("Guest memory access outside PSP RAM/EDRAM at " + format_hex32(address));
}

bool in_edram_window(std::uint32_t masked) { return masked >= kEdramBase && masked < kEdramBase + kEdramWindowSize; }

bool in_scratchpad(std::uint32_t masked) {
    return masked >= kScratchpadBase && masked < kScratchpadBase + kScratchpadSize;
}

}  // namespace

GuestMemory::GuestMemory(std::uint32_t ram_size)
    : edram_(static_cast<std::uint8_t*>(std::calloc(kEdramSize, 1))),
      ram_(static_cast<std::uint8_t*>(std::calloc(ram_size == 0 ? 1 : ram_size, 1))),
      scratchpad_(static_cast<std::uint8_t*>(std::calloc(kScratchpadSize, 1))),
      watch_writes_(env_present("QUENNIVAR_WATCH_WRITE")) {
    // The buffers are already allocated here, and their owning members free them when this throws.
    // Testing the size before the null pointers means a wrong size is named as such even if its
    // allocation failed.
    if (ram_size != kRamSize32 && ram_size != kRamSize64) {
        throw Error("PSP RAM size must be 32 MiB or 64 MiB");
    }
    if (!edram_ || !ram_ || !scratchpad_) throw std::bad_alloc();
    ram_size_ = ram_size;
    ram_base_ = ram_.get();
    // Each limit is the last RAM offset where an access of that width still fits; for 32 MiB,
    // limit32_ is 0x1FFFFFC. Compared with an unsigned offset, one limit also rejects addresses
    // below RAM, because their offset wraps to a large value.
    limit8_ = ram_size - 1;
    limit16_ = ram_size - 2;
    limit32_ = ram_size - 4;
}

std::uint8_t* GuestMemory::byte_at(std::uint32_t masked) const {
    // The mask folds the four mirrors onto one buffer: 0x04200010 lands on offset 0x10.
    if (in_edram_window(masked)) return edram_.get() + (masked & (kEdramSize - 1));
    if (masked >= kRamBase && masked - kRamBase < ram_size_) return ram_.get() + (masked - kRamBase);
    if (in_scratchpad(masked)) return scratchpad_.get() + (masked - kScratchpadBase);
    return nullptr;
}

// Null does not mean the address is bad. Scratchpad has no direct path, and an access across a 2
// MiB EDRAM edge, such as four bytes at offset 0x1FFFFE, is not contiguous on the host because its
// tail belongs at offset 0. Callers must go on to the checked path, which handles both.
std::uint8_t* GuestMemory::direct(std::uint32_t address, std::uint32_t width) const {
    const std::uint32_t masked = address & kAddressMask;
    if (in_edram_window(masked)) {
        const std::uint32_t offset = masked & (kEdramSize - 1);
        if (offset + width <= kEdramSize) return edram_.get() + offset;
    } else if (masked >= kRamBase) {
        const std::uint64_t offset = masked - kRamBase;
        if (offset + width <= ram_size_) return ram_.get() + offset;
    }
    return nullptr;
}

std::uint8_t* GuestMemory::checked_byte(std::uint32_t address) const {
    std::uint8_t* p = byte_at(address & kAddressMask);
    // The error shows the address before masking, as the caller passed it.
    if (p == nullptr) throw_access_error(address);
    return p;
}

// Decodes every byte's address separately, lowest byte first, so the access needs no alignment and
// may cross an EDRAM mirror edge. The bytes 0x34, 0x12 give 0x1234.
std::uint32_t GuestMemory::read_bytes_checked(std::uint32_t address, int width) const {
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) {
        value |= static_cast<std::uint32_t>(*checked_byte(address + static_cast<std::uint32_t>(i))) << (8 * i);
    }
    return value;
}

void GuestMemory::write_bytes_checked(std::uint32_t address, int width, std::uint32_t value, const char* op) {
    // Every byte is checked before the first one changes.
    const std::uint32_t old_value = read_bytes_checked(address, width);
    report_watch_write(address, static_cast<std::uint64_t>(width), op, old_value, value);
    for (int i = 0; i < width; ++i) {
        *checked_byte(address + static_cast<std::uint32_t>(i)) = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint8_t GuestMemory::read8_checked(std::uint32_t address) const { return *checked_byte(address); }
std::uint16_t GuestMemory::read16_checked(std::uint32_t address) const {
    return static_cast<std::uint16_t>(read_bytes_checked(address, 2));
}
std::uint32_t GuestMemory::read32_checked(std::uint32_t address) const { return read_bytes_checked(address, 4); }

void GuestMemory::write8_checked(std::uint32_t address, std::uint8_t value) {
    std::uint8_t* p = checked_byte(address);
    report_watch_write(address, 1, "store8", *p, value);
    *p = value;
}
void GuestMemory::write16_checked(std::uint32_t address, std::uint16_t value) {
    write_bytes_checked(address, 2, value, "store16");
}
void GuestMemory::write32_checked(std::uint32_t address, std::uint32_t value) {
    write_bytes_checked(address, 4, value, "store32");
}

std::uint8_t GuestMemory::read8(std::uint32_t address) const {
    // On null the checked path either finds the byte in scratchpad or throws.
    if (const std::uint8_t* p = direct(address, 1)) return *p;
    return read8_checked(address);
}
std::uint16_t GuestMemory::read16(std::uint32_t address) const {
    if (const std::uint8_t* p = direct(address, 2)) return load_le16(p);
    return read16_checked(address);
}
std::uint32_t GuestMemory::read32(std::uint32_t address) const {
    if (const std::uint8_t* p = direct(address, 4)) return load_le32(p);
    return read32_checked(address);
}

void GuestMemory::write8(std::uint32_t address, std::uint8_t value) {
    // Only the checked path reports stores, so the direct one is closed while the watch is on. The
    // 16-bit and 32-bit stores follow the same rule.
    if (!watch_writes_) {
        if (std::uint8_t* p = direct(address, 1)) {
            *p = value;
            return;
        }
    }
    write8_checked(address, value);
}
void GuestMemory::write16(std::uint32_t address, std::uint16_t value) {
    if (!watch_writes_) {
        if (std::uint8_t* p = direct(address, 2)) {
            store_le16(p, value);
            return;
        }
    }
    write16_checked(address, value);
}
void GuestMemory::write32(std::uint32_t address, std::uint32_t value) {
    if (!watch_writes_) {
        if (std::uint8_t* p = direct(address, 4)) {
            store_le32(p, value);
            return;
        }
    }
    write32_checked(address, value);
}

std::uint32_t GuestMemory::aligned_word(std::uint32_t address) const {
    // The constant applies the address mask and clears the two low bits in one step. Addresses
    // below RAM wrap to a large offset, so the single comparison covers both ends of RAM.
    const std::uint32_t offset = (address & 0x1FFFFFFC) - kRamBase;
    if (offset <= limit32_) return load_le32(ram_base_ + offset);
    return read32(address & ~3u);
}

void GuestMemory::store_aligned_word(std::uint32_t address, std::uint32_t value) {
    const std::uint32_t aligned = address & ~3u;
    if (!watch_writes_) {
        const std::uint32_t offset = (address & 0x1FFFFFFC) - kRamBase;
        if (offset <= limit32_) {
            store_le32(ram_base_ + offset, value);
            return;
        }
        // This serves EDRAM. An aligned word cannot straddle a mirror edge, so null leaves just
        // scratchpad and unmapped addresses to the checked store.
        if (std::uint8_t* p = direct(aligned, 4)) {
            store_le32(p, value);
            return;
        }
    }
    write32_checked(aligned, value);
}

// Puts the bytes from the start of the aligned word up to address into the top of reg and keeps
// the rest. With address & 3 equal to 1, word 0x44332211 and reg 0xAABBCCDD, s is 8 and the result
// is 0x2211CCDD. The shifts stay between 0 and 24, so none reaches the undefined 32.
std::uint32_t GuestMemory::load_word_left(std::uint32_t address, std::uint32_t reg) const {
    const std::uint32_t s = 8 * (address & 3);
    return (aligned_word(address) << (24 - s)) | (reg & (0x00FFFFFFu >> s));
}

// The counterpart for the low end: the same inputs give 0xAA443322. Loading right at A and left at
// A + 3, each fed the other's result, assembles the unaligned word at A in either order.
std::uint32_t GuestMemory::load_word_right(std::uint32_t address, std::uint32_t reg) const {
    const std::uint32_t s = 8 * (address & 3);
    return (reg & (0xFFFFFF00u << (24 - s))) | (aligned_word(address) >> s);
}

// Merges the top bytes of reg into the low end of the aligned word, then writes the whole word
// back. The same inputs store 0x4433AABB.
void GuestMemory::store_word_left(std::uint32_t address, std::uint32_t reg) {
    const std::uint32_t s = 8 * (address & 3);
    store_aligned_word(address, (reg >> (24 - s)) | (aligned_word(address) & (0xFFFFFF00u << s)));
}

// Merges the low bytes of reg into the top end of the word; the same inputs store 0xBBCCDD11.
void GuestMemory::store_word_right(std::uint32_t address, std::uint32_t reg) {
    const std::uint32_t s = 8 * (address & 3);
    store_aligned_word(address, (reg << s) | (aligned_word(address) & (0x00FFFFFFu >> (24 - s))));
}

// The sum is taken in 64 bits so that a long range cannot wrap back into a region. An empty range
// still needs a start inside a region, except that the address just past the end of RAM passes
// too.
bool GuestMemory::valid_range(std::uint32_t address, std::uint64_t length) const {
    if (length > 0xFFFFFFFF) return false;
    const std::uint64_t masked = address & kAddressMask;
    const std::uint64_t end = masked + length;
    if (in_edram_window(static_cast<std::uint32_t>(masked))) return end <= kEdramBase + kEdramWindowSize;
    if (masked >= kRamBase) return end <= std::uint64_t{kRamBase} + ram_size_;
    if (in_scratchpad(static_cast<std::uint32_t>(masked))) return end <= kScratchpadBase + kScratchpadSize;
    return false;
}

namespace {

// Bytes from a masked address to the end of the buffer that holds it.
std::uint64_t bytes_to_buffer_end(std::uint32_t masked, std::uint32_t ram_size) {
    // For EDRAM this is the distance to the next mirror edge, not to the end of the window: 16 at
    // 0x041FFFF0. The last return takes the address for scratchpad, so the caller must have ruled
    // out unmapped addresses, as for_each_chunk does through checked_byte.
    if (in_edram_window(masked)) return kEdramSize - (masked & (kEdramSize - 1));
    if (masked >= kRamBase) return ram_size - (masked - kRamBase);
    return kScratchpadBase + kScratchpadSize - masked;
}

}  // namespace

// Calls chunk with a host pointer, the bytes already done and the size of this piece; 32 bytes at
// 0x041FFFF0 make two pieces of 16. Callers validate the range first, because a throw at a later
// piece would leave the earlier ones already written. An empty range makes no call.
template <typename Chunk>
void GuestMemory::for_each_chunk(std::uint32_t address, std::uint64_t length, Chunk&& chunk) const {
    std::uint64_t done = 0;
    while (done < length) {
        // Each chunk is decoded anew, so a range in the EDRAM window that
        // crosses a 2 MiB boundary continues at EDRAM offset 0.
        const std::uint32_t at = address + static_cast<std::uint32_t>(done);
        std::uint8_t* p = checked_byte(at);
        const std::uint64_t n = std::min(length - done, bytes_to_buffer_end(at & kAddressMask, ram_size_));
        chunk(p, done, n);
        done += n;
    }
}

void GuestMemory::copy_in(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    if (!valid_range(address, bytes.size())) throw_access_error(address);
    // A block has no single old or new value, so both are reported as 0.
    report_watch_write(address, bytes.size(), "copy_in", 0, 0);
    for_each_chunk(address, bytes.size(), [&](std::uint8_t* p, std::uint64_t done, std::uint64_t n) {
        std::memcpy(p, bytes.data() + done, n);
    });
}

void GuestMemory::copy_out(std::uint32_t address, std::span<std::uint8_t> bytes) const {
    if (!valid_range(address, bytes.size())) throw_access_error(address);
    for_each_chunk(address, bytes.size(), [&](const std::uint8_t* p, std::uint64_t done, std::uint64_t n) {
        std::memcpy(bytes.data() + done, p, n);
    });
}

std::vector<std::uint8_t> GuestMemory::read_bytes(std::uint32_t address, std::uint32_t length) const {
    if (!valid_range(address, length)) throw_access_error(address);
    std::vector<std::uint8_t> bytes(length);
    copy_out(address, bytes);
    return bytes;
}

void GuestMemory::zero(std::uint32_t address, std::uint64_t length) {
    if (!valid_range(address, length)) throw_access_error(address);
    report_watch_write(address, length, "zero", 0, 0);
    for_each_chunk(address, length, [](std::uint8_t* p, std::uint64_t, std::uint64_t n) { std::memset(p, 0, n); });
}

const std::uint8_t* GuestMemory::host_pointer(std::uint32_t address, std::uint64_t length) const {
    if (!valid_range(address, length)) return nullptr;
    const std::uint32_t masked = address & kAddressMask;
    if (in_edram_window(masked)) {
        const std::uint32_t offset = masked & (kEdramSize - 1);
        // valid_range accepts the window as one region, but a block that crosses a mirror edge is
        // not consecutive in the host buffer.
        if (offset + length > kEdramSize) return nullptr;
        return edram_.get() + offset;
    }
    if (masked >= kRamBase) return ram_.get() + (masked - kRamBase);
    return scratchpad_.get() + (masked - kScratchpadBase);
}

// Reuses the const lookup; the cast gives back the write access that a non-const object allows.
// Stores made through the pointer do not pass the write watch.
std::uint8_t* GuestMemory::host_pointer(std::uint32_t address, std::uint64_t length) {
    return const_cast<std::uint8_t*>(std::as_const(*this).host_pointer(address, length));
}

std::string GuestMemory::read_string(std::uint32_t address, std::uint64_t max_bytes) const {
    std::string text;
    for (std::uint64_t i = 0; i < max_bytes; ++i) {
        // Checking byte by byte lets a string end just before unmapped memory even when max_bytes
        // reaches beyond it.
        const std::uint8_t byte = read8_checked(address + static_cast<std::uint32_t>(i));
        if (byte == 0) return text;
        text.push_back(static_cast<char>(byte));
    }
    // The terminator counts towards max_bytes: with a limit of 4, "abc" is returned but "abcd"
    // ends here, as does a limit of 0.
    throw Error("Unterminated guest string at " + format_hex32(address));
}

// A full fence that orders this host thread's memory accesses; it changes no guest data.
void GuestMemory::sync() { std::atomic_thread_fence(std::memory_order_seq_cst); }

namespace {

struct WatchSettings {
    bool enabled = false;
    std::uint32_t address = 0;
    std::uint32_t size = 4;
};

WatchSettings read_watch_settings() {
    WatchSettings settings;
    const char* address = std::getenv("QUENNIVAR_WATCH_WRITE");
    if (address == nullptr) return settings;
    auto parsed = parse_unsigned(address);
    // The constructor looks just at the variable's presence, so with an unparsable address stores
    // still take the checked path but nothing is printed.
    if (!parsed) return settings;
    settings.enabled = true;
    settings.address = static_cast<std::uint32_t>(*parsed);
    if (const char* size = std::getenv("QUENNIVAR_WATCH_WRITE_SIZE")) {
        auto parsed_size = parse_unsigned(size);
        // Tests the truncated value because that is the one stored: 0x100000000 would become 0, so
        // the default of 4 stays.
        if (parsed_size && static_cast<std::uint32_t>(*parsed_size) != 0) {
            settings.size = static_cast<std::uint32_t>(*parsed_size);
        }
    }
    return settings;
}

}  // namespace

void report_watch_write(std::uint32_t address, std::uint64_t length, const char* op, std::uint64_t old_value,
                        std::uint64_t new_value) {
    // Initialised on the first call, once even with several threads; later changes to the
    // environment have no effect.
    static const WatchSettings settings = read_watch_settings();
    if (!settings.enabled || length == 0) return;
    const std::uint64_t a = address & kAddressMask;
    const std::uint64_t w = settings.address & kAddressMask;
    // Two half-open ranges overlap when each starts before the other ends. For a 4-byte watch at
    // 0x08001000, a 4-byte store at 0x08000FFE matches and one at 0x08000FFC does not. Both
    // addresses are masked, so a store through 0x48001000 matches as well.
    if (!(a < w + settings.size && w < a + length)) return;

    // The line is assembled first and sent to cerr in one piece, which helps keep lines from
    // different threads apart.
    std::ostringstream line;
    line << "[watch-write] uid=" << static_cast<std::int32_t>(current_thread_uid()) << " name=" << current_thread_name()
         << " pc=" << format_hex32(current_dispatch_pc()) << " op=" << op << " address=" << format_hex32(address)
         << " size=" << length << std::hex << " old=0x" << old_value << " new=0x" << new_value << '\n';
    std::cerr << line.str();
}

}  // namespace quennivar
