// Paths, descriptors, reads, seeks, status records and directory listings of
// the disc device, the trace, and the handler tables.

#include "services/io/file_manager.hpp"

#include <algorithm>
#include <iostream>

#include "platform/system/text_encoding.hpp"
#include "runtime/environment.hpp"
#include "runtime/hle_call.hpp"
#include "runtime/hle_table.hpp"

namespace kelvra2::io {
namespace {

using namespace io_errors;
using quennivar::format_hex32;

constexpr std::string_view kDiscDevice = "disc0";
constexpr std::string_view kRawSectorPrefix = "sce_lbn0x";
constexpr std::string_view kRawSectorSize = "_size0x";

constexpr std::uint32_t kModeDirectory = 0x116D;
constexpr std::uint32_t kModeFile = 0x216D;
constexpr std::uint32_t kAttributesDirectory = 0x10;
constexpr std::uint32_t kAttributesFile = 0x20;
constexpr std::uint32_t kStatSizeOffset = 8;
constexpr std::uint32_t kStatBlockOffset = 64;
// One byte of the name field stays free for the terminating zero.
constexpr std::uint32_t kMaxNameBytes = kDirectoryEntryNameSize - 1;

// Lets an error code share a signed return value with descriptor numbers.
std::int32_t as_signed(std::uint32_t code) { return static_cast<std::int32_t>(code); }

// Hexadecimal digits at the start of text as a 32-bit value; advances past
// them. Nothing without a digit or when the value needs more than 32 bits.
std::optional<std::uint32_t> take_hex32(std::string_view& text) {
    // The range is tested after each digit, so the 64-bit value stays below 2^36 and cannot wrap.
    // "ffffffff" passes, "100000000" is refused, and leading zeros cost nothing.
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; digits < text.size(); ++digits) {
        const char c = text[digits];
        std::uint32_t digit;
        // Capital digits end the number, so the caller has to fold the case first.
        if (c >= '0' && c <= '9')
            digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else
            break;
        value = value * 16 + digit;
        if (value > 0xFFFFFFFF) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    text.remove_prefix(digits);
    return static_cast<std::uint32_t>(value);
}

// A run of bytes starting at a block of the volume; the length need not be a multiple of the block
// size.
struct RawSector {
    std::uint32_t block;
    std::uint32_t bytes;
};

// "sce_lbn0x<block>_size0x<bytes>", any case, nothing after it.
std::optional<RawSector> parse_raw_sector(std::string_view rest) {
    // The folded copy has to outlive cursor, which only points into it. "sce_lbn0x10_size0x800"
    // gives block 16 and 2048 bytes.
    const std::string text = fold_ascii_case(rest);
    std::string_view cursor = text;
    if (!cursor.starts_with(kRawSectorPrefix)) return std::nullopt;
    cursor.remove_prefix(kRawSectorPrefix.size());
    const auto block = take_hex32(cursor);
    // The underscore is no hexadecimal digit, so take_hex32 stops right in front of the size
    // marker.
    if (!block || !cursor.starts_with(kRawSectorSize)) return std::nullopt;
    cursor.remove_prefix(kRawSectorSize.size());
    const auto bytes = take_hex32(cursor);
    if (!bytes || !cursor.empty()) return std::nullopt;
    return RawSector{*block, *bytes};
}

// Gives a stop message some text after its colon even when the exception carries none.
std::string error_text(const std::exception& error) {
    const std::string text = error.what();
    return text.empty() ? "Unknown exception" : text;
}

}  // namespace

// Only A to Z change; other bytes, those of multi-byte characters included, pass through
// untouched, independent of the locale.
std::string fold_ascii_case(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

IoManager::IoManager(IsoImage& iso, quennivar::Runtime& runtime, kernel::EarlyKernel* kernel)
    : iso_(iso), runtime_(runtime), kernel_(kernel) {}

// Returns either an entry with error 0 or no entry with an error code. A path without a device, or
// with one other than disc0, also requests a stop of the run, while a file that is merely absent
// gives just the code.
IoManager::Resolved IoManager::resolve_path(std::string_view path) {
    const std::size_t colon = path.find(':');
    if (colon == std::string_view::npos) {
        runtime_.request_stop("Relative PSP path is not modeled yet: " + std::string(path));
        return {std::nullopt, kNotModeled};
    }
    // Only the device name is folded here; the rest of the path goes to the volume lookup in the
    // case the guest wrote.
    const std::string device = fold_ascii_case(path.substr(0, colon));
    if (device != kDiscDevice) {
        runtime_.request_stop("PSP device '" + device + ":' is not modeled yet: " + std::string(path));
        return {std::nullopt, kNotModeled};
    }
    std::string_view rest = path.substr(colon + 1);
    while (rest.starts_with('/')) rest.remove_prefix(1);

    // Tried before the lookup, so a name of this form is never searched for in the volume's
    // directories.
    if (const auto raw = parse_raw_sector(rest)) {
        // In 64 bits: a block number near 2^32 must not wrap into the volume.
        const std::uint64_t end = std::uint64_t{raw->block} * IsoImage::kBlockSize + raw->bytes;
        // A range ending exactly at the end of the volume is still accepted.
        if (end > iso_.volume_blocks() * IsoImage::kBlockSize) return {std::nullopt, kNoSuchFile};
        // The made-up entry has the block as its extent and the byte count as its size, so open,
        // read and seek treat the sector range like an ordinary file.
        return {IsoImage::Entry{std::string(rest), raw->block, raw->bytes, false}, 0};
    }
    auto entry = iso_.lookup(rest);
    if (!entry) return {std::nullopt, kNoSuchFile};
    return {std::move(entry), 0};
}

// Needs no descriptor and leaves the table alone. A directory gives nothing, just as a failed
// lookup does, but an exception from the disc read passes to the caller instead of becoming a stop
// request.
std::optional<std::vector<std::uint8_t>> IoManager::read_whole_file(std::string_view path, std::uint64_t limit) {
    const Resolved resolved = resolve_path(path);
    if (!resolved.entry || resolved.entry->is_dir) return std::nullopt;
    return iso_.read_file(*resolved.entry, limit);
}

std::int32_t IoManager::open(std::string_view path, std::uint32_t flags) {
    const std::string shown(path);
    // Tested before the path is resolved: a write open gives kReadOnlyDevice for any path, and
    // does not stop the run over an unknown device.
    if ((flags & kWriteOpenFlags) != 0) {
        trace("open " + shown + " flags=" + format_hex32(flags) + " -> read-only device");
        return as_signed(kReadOnlyDevice);
    }
    Resolved resolved = resolve_path(path);
    if (!resolved.entry) {
        trace("open " + shown + " -> " + format_hex32(resolved.error));
        return as_signed(resolved.error);
    }
    if (resolved.entry->is_dir) return as_signed(kNoSuchFile);
    // Kept for the trace, since the entry is moved into the descriptor before the line is written.
    const std::uint32_t size = resolved.entry->size;
    Descriptor descriptor;
    descriptor.entry = std::move(*resolved.entry);
    const std::int32_t number = add_descriptor(std::move(descriptor));
    trace("open " + shown + " -> fd " + std::to_string(number) + " size " + std::to_string(size));
    return number;
}

// Files and directories draw their numbers from one range, searched upwards, so the lowest free
// number is handed out first and a closed one is soon used again. With the whole range taken the
// result is kNoFreeDescriptor.
std::int32_t IoManager::add_descriptor(Descriptor descriptor) {
    for (std::int32_t number = kFirstDescriptor; number <= kLastDescriptor; ++number) {
        if (descriptors_.emplace(number, std::move(descriptor)).second) return number;
    }
    return as_signed(kNoFreeDescriptor);
}

std::uint32_t IoManager::close(std::int32_t number) {
    const auto found = descriptors_.find(number);
    // Directory numbers are refused here and have to go to dclose. Unlike open_file, this test
    // lets a descriptor marked failed_open through, so it can still be released.
    if (found == descriptors_.end() || found->second.directory) return kBadDescriptor;
    // While an asynchronous operation is pending the descriptor stays in the table and the caller
    // gets an error.
    if (found->second.async_pending) return kAsyncPending;
    descriptors_.erase(found);
    trace("close fd " + std::to_string(number));
    return 0;
}

// The common gate of read and seek: an unknown number, a directory and a failed open all give
// null, which both report as kBadDescriptor. A pending asynchronous operation is left for the
// caller to test.
IoManager::Descriptor* IoManager::open_file(std::int32_t number) {
    const auto found = descriptors_.find(number);
    if (found == descriptors_.end() || found->second.directory || found->second.failed_open) return nullptr;
    return &found->second;
}

std::int64_t IoManager::read(std::int32_t number, std::uint32_t buffer, std::uint32_t length) {
    Descriptor* file = open_file(number);
    if (file == nullptr) return error_result(kBadDescriptor);
    if (file->async_pending) return error_result(kAsyncPending);
    // Lengths of 2^31 and more count as negative. This also keeps the returned byte count below
    // 2^31.
    if (static_cast<std::int32_t>(length) < 0) return error_result(kInvalidArgument);
    // The whole target range is checked before the first chunk, so a bad buffer fails with no data
    // copied and the position unmoved. For a length of 0 the address does not matter.
    if (length > 0 && !runtime_.memory.valid_range(buffer, length)) return error_result(kInvalidArgument);

    // A long read passes through this buffer in pieces, so host memory use is bounded by
    // kReadChunkSize and not by the length the guest asks for.
    std::vector<std::uint8_t> chunk(std::min(length, kReadChunkSize));
    std::uint32_t total = 0;
    while (total < length) {
        const std::span<std::uint8_t> window(chunk.data(), std::min<std::size_t>(chunk.size(), length - total));
        std::uint64_t count = 0;
        try {
            count = iso_.read_at(file->entry, file->position, window);
        } catch (const std::exception& error) {
            // Chunks copied before the failure remain in guest memory and the position stays
            // behind them, although the call returns an error.
            runtime_.request_stop("Disc read failed: " + error_text(error));
            return error_result(kBadDescriptor);
        }
        // Nothing more to read: the call succeeds with the bytes copied so far, which may be 0.
        if (count == 0) break;
        runtime_.memory.copy_in(buffer + total, window.first(count));
        file->position += count;
        total += static_cast<std::uint32_t>(count);
    }
    trace("read fd " + std::to_string(number) + " " + std::to_string(length) + " -> " + std::to_string(total));
    return total;
}

std::int64_t IoManager::seek(std::int32_t number, std::int64_t offset, std::uint32_t whence) {
    Descriptor* file = open_file(number);
    if (file == nullptr) return error_result(kBadDescriptor);
    if (file->async_pending) return error_result(kAsyncPending);
    std::int64_t base = 0;
    switch (whence) {
        case 0: base = 0; break;
        case 1: base = static_cast<std::int64_t>(file->position); break;
        // Relative to the end: with a 100-byte file and an offset of -16 the new position is 84.
        case 2: base = file->entry.size; break;
        default: return error_result(kInvalidArgument);
    }
    // A result past the signed 64-bit range is refused, not wrapped.
    std::int64_t position = 0;
    // Only a negative or overflowing result is refused. A position beyond the file's size is
    // accepted and stored, and on refusal the old position stays.
    if (__builtin_add_overflow(base, offset, &position) || position < 0) return error_result(kInvalidArgument);
    file->position = static_cast<std::uint64_t>(position);
    return position;
}

std::uint32_t IoManager::getstat(std::string_view path, std::uint32_t record) {
    // The record is checked ahead of the path, so a bad address returns before resolve_path could
    // request a stop.
    if (!runtime_.memory.valid_range(record, kStatRecordSize)) return kInvalidArgument;
    const Resolved resolved = resolve_path(path);
    if (!resolved.entry) return resolved.error;
    write_stat(record, *resolved.entry);
    trace("getstat " + std::string(path));
    return 0;
}

void IoManager::write_stat(std::uint32_t address, const IsoImage::Entry& entry) {
    quennivar::GuestMemory& memory = runtime_.memory;
    // Clearing the whole record first makes the fields not written below read as 0 instead of
    // stale guest data. Callers have already checked that the range is valid.
    memory.zero(address, kStatRecordSize);
    memory.write32_checked(address, entry.is_dir ? kModeDirectory : kModeFile);
    memory.write32_checked(address + 4, entry.is_dir ? kAttributesDirectory : kAttributesFile);
    memory.write32_checked(address + kStatSizeOffset, entry.size);
    memory.write32_checked(address + kStatBlockOffset, entry.extent);
}

std::int32_t IoManager::dopen(std::string_view path) {
    Resolved resolved = resolve_path(path);
    if (!resolved.entry) return as_signed(resolved.error);
    if (!resolved.entry->is_dir) return as_signed(kNotADirectory);

    Descriptor descriptor;
    descriptor.directory = true;
    descriptor.entry = std::move(*resolved.entry);
    // A reference into descriptor, usable only until descriptor is moved into the table at the
    // end.
    const IsoImage::Entry& self = descriptor.entry;
    // Both dot entries carry the extent and size of the directory itself; ".." does not describe
    // the real parent.
    descriptor.listing = {{".", self.extent, self.size, true}, {"..", self.extent, self.size, true}};
    try {
        // All children are read now, so dread only walks a list in memory. If the disc read
        // throws, no descriptor has been added yet and there is nothing to undo.
        std::vector<IsoImage::Entry> children = iso_.read_directory(self);
        std::move(children.begin(), children.end(), std::back_inserter(descriptor.listing));
    } catch (const std::exception& error) {
        runtime_.request_stop("Disc directory listing failed: " + error_text(error));
        return as_signed(kBadDescriptor);
    }
    trace("dopen " + std::string(path));
    return add_descriptor(std::move(descriptor));
}

std::uint32_t IoManager::dread(std::int32_t number, std::uint32_t record) {
    const auto found = descriptors_.find(number);
    if (found == descriptors_.end() || !found->second.directory) return kBadDescriptor;
    // Checked before next_index moves on, so a call with a bad record does not skip an entry.
    if (!runtime_.memory.valid_range(record, kDirectoryEntryRecordSize)) return kInvalidArgument;
    Descriptor& directory = found->second;
    // 0 marks the end of the listing and repeats on further calls; 1 means that an entry was
    // written.
    if (directory.next_index >= directory.listing.size()) return 0;
    const IsoImage::Entry& element = directory.listing[directory.next_index++];
    write_stat(record, element);
    const std::uint32_t name_address = record + kStatRecordSize;
    runtime_.memory.zero(name_address, kDirectoryEntryNameSize);
    // A longer name is cut to this length; the byte after the name is still zero from the clearing
    // above and ends the string.
    const std::size_t name_bytes = std::min<std::size_t>(element.name.size(), kMaxNameBytes);
    for (std::size_t i = 0; i < name_bytes; ++i) {
        runtime_.memory.write8_checked(name_address + static_cast<std::uint32_t>(i),
                                       static_cast<std::uint8_t>(element.name[i]));
    }
    return 1;
}

// Takes directory numbers only, the counterpart of close, and frees the number together with the
// stored listing.
std::uint32_t IoManager::dclose(std::int32_t number) {
    const auto found = descriptors_.find(number);
    if (found == descriptors_.end() || !found->second.directory) return kBadDescriptor;
    descriptors_.erase(found);
    return 0;
}

void IoManager::trace(std::string_view text) const {
    // The environment is looked up at the first trace of the process; a later change to the
    // variable has no effect.
    static const bool enabled = quennivar::env_present("KELVRA2_TRACE_IO");
    if (!enabled) return;
    // Paths are the game's text: they must not reach the terminal as controls.
    std::cerr << "[io] " + platform::escape_control_characters(text) + "\n";
}

// ---- Handlers ----

namespace {

using quennivar::AllegrexContext;
using quennivar::arg;
using quennivar::Runtime;
using quennivar::set_result;
using quennivar::signed_arg;
using Row = quennivar::HleRow<IoManager>;

// A handler whose first argument is a guest path: an unreadable one gives
// kInvalidArgument at once.
template <auto call>
void with_path(IoManager& manager, Runtime& runtime, AllegrexContext& ctx) {
    const auto path = quennivar::read_guest_string(runtime.memory, arg(ctx, 0), kGuestPathLimit);
    // The wrapped calls return signed or unsigned 32-bit values, and the cast puts either into the
    // result register with its bits unchanged. For an unreadable path the call is not made at all.
    set_result(ctx, path ? static_cast<std::uint32_t>(call(manager, *path, ctx)) : kInvalidArgument);
}

// a2, the mode, means nothing to a read-only disc.
std::int32_t open(IoManager& io, const std::string& path, const AllegrexContext& ctx) {
    return io.open(path, arg(ctx, 1));
}
std::int32_t open_async(IoManager& io, const std::string& path, const AllegrexContext& ctx) {
    return io.open_async(path, arg(ctx, 1));
}
std::uint32_t getstat(IoManager& io, const std::string& path, const AllegrexContext& ctx) {
    return io.getstat(path, arg(ctx, 1));
}
std::int32_t dopen(IoManager& io, const std::string& path, const AllegrexContext&) { return io.dopen(path); }
std::uint32_t devctl(IoManager& io, const std::string& name, const AllegrexContext& ctx) {
    return io.devctl(name, arg(ctx, 1), arg(ctx, 2), arg(ctx, 3), arg(ctx, 4), arg(ctx, 5));
}

void seek(IoManager& io, Runtime&, AllegrexContext& ctx) {
    // The 64-bit offset takes the register pair of arguments 2 and 3. Argument 1 is left over by
    // the pair's alignment, which puts whence at argument 4. The position goes back as 64 bits
    // too.
    const std::int64_t result = io.seek(signed_arg(ctx, 0), quennivar::signed_arg64(ctx, 2), arg(ctx, 4));
    quennivar::set_result64(ctx, static_cast<std::uint64_t>(result));
}
void collect(IoManager& io, Runtime&, AllegrexContext& ctx) {
    set_result(ctx, io.collect(signed_arg(ctx, 0), arg(ctx, 1)));
}
void write(IoManager& io, Runtime&, AllegrexContext& ctx) {
    set_result(ctx, io.write(signed_arg(ctx, 0), arg(ctx, 1), arg(ctx, 2)));
}
void ioctl(IoManager& io, Runtime&, AllegrexContext& ctx) {
    // Arguments 2 and 3 are not passed on.
    set_result(ctx, io.ioctl(signed_arg(ctx, 0), arg(ctx, 1), arg(ctx, 4), arg(ctx, 5)));
}
void read(IoManager& io, Runtime&, AllegrexContext& ctx) {
    // A successful count never exceeds the length, which is below 2^31, so the cut to 32 bits
    // loses nothing of it.
    set_result(ctx, static_cast<std::uint32_t>(io.read(signed_arg(ctx, 0), arg(ctx, 1), arg(ctx, 2))));
}
void close(IoManager& io, Runtime&, AllegrexContext& ctx) { set_result(ctx, io.close(signed_arg(ctx, 0))); }
void read_async(IoManager& io, Runtime&, AllegrexContext& ctx) {
    set_result(ctx, io.read_async(signed_arg(ctx, 0), arg(ctx, 1), arg(ctx, 2)));
}
void dread(IoManager& io, Runtime&, AllegrexContext& ctx) {
    set_result(ctx, io.dread(signed_arg(ctx, 0), arg(ctx, 1)));
}
void dclose(IoManager& io, Runtime&, AllegrexContext& ctx) { set_result(ctx, io.dclose(signed_arg(ctx, 0))); }
void close_async(IoManager& io, Runtime&, AllegrexContext& ctx) { set_result(ctx, io.close_async(signed_arg(ctx, 0))); }

// Rows must stay in ascending NID order, as asserted below. collect stands under two NIDs, so both
// imports behave alike.
constexpr Row kFileManager[] = {
    {0x109F50BC, with_path<open>},
    {0x27EB27B8, seek},
    {0x3251EA56, collect},
    {0x42EC03AC, write},
    {0x54F5FB11, with_path<devctl>},
    {0x63632449, ioctl},
    {0x6A638D83, read},
    {0x810C4BC3, close},
    {0x89AA9906, with_path<open_async>},
    {0xA0B5A7C2, read_async},
    {0xACE946E8, with_path<getstat>},
    {0xB29DDF9C, with_path<dopen>},
    {0xE23EEC33, collect},
    {0xE3EB004C, dread},
    {0xEB092469, dclose},
    {0xFF5940B6, close_async},
};

// The console's descriptor numbers: standard input, output and error.
template <std::uint32_t number>
void console_descriptor(IoManager&, Runtime&, AllegrexContext& ctx) {
    // The number is a constant of the row; no entry in the manager's descriptor table is made or
    // looked up.
    set_result(ctx, number);
}

constexpr Row kStdio[] = {
    {0x172D316E, console_descriptor<0>},
    {0xA6BAB2E9, console_descriptor<1>},
    {0xF78BA90A, console_descriptor<2>},
};

// A row inserted out of order fails the build here.
static_assert(sorted_by_nid(kFileManager) && sorted_by_nid(kStdio));

}  // namespace

// The handlers work on this manager whenever the guest calls an import, so it has to exist for as
// long as guest code can run.
void register_io(IoManager& manager, quennivar::Runtime& runtime) {
    quennivar::register_hle_table(runtime, "IoFileMgrForUser", manager, kFileManager);
    quennivar::register_hle_table(runtime, "StdioForUser", manager, kStdio);
}

}  // namespace kelvra2::io
