#pragma once
// The file manager as the game sees it (IoFileMgrForUser and StdioForUser).
//
// The one device served is the read-only disc "disc0:", read from the ISO9660
// image; any other device, and any path without a device, is not modeled and
// ends the run through a stop request. Files and directories opened by the
// game live in a small descriptor table (numbers 3 to 63; 0 to 2 are the
// console), files are read from a position that seek moves, and directories
// are listed into PSP directory-entry records.
//
// Asynchronous calls complete inside the call: only their result waits, to
// be collected later, so a game written for real asynchronous I/O sees
// consistent answers and never blocks. Writes to descriptors 1 and 2 are the
// game's console and become lines on the host's standard error.
//
// Every handler runs on the one host thread and returns at once: nothing here
// blocks or switches guest threads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/early_kernel.hpp"
#include "runtime/runtime.hpp"
#include "services/io/iso_image.hpp"

namespace kelvra2::io {

// PSP error codes of the file manager, as the guest sees them in v0.
namespace io_errors {
inline constexpr std::uint32_t kNoSuchFile = 0x80010002;
inline constexpr std::uint32_t kNotADirectory = 0x80010014;
// Unreadable path, bad guest buffer, bad seek, unknown file control.
inline constexpr std::uint32_t kInvalidArgument = 0x80010016;
inline constexpr std::uint32_t kReadOnlyDevice = 0x8001001E;
inline constexpr std::uint32_t kNoFreeDescriptor = 0x80020320;
// A device or path form that is not modeled; a stop has been requested.
inline constexpr std::uint32_t kNotModeled = 0x80020321;
inline constexpr std::uint32_t kBadDescriptor = 0x80020323;
inline constexpr std::uint32_t kAsyncPending = 0x80020329;
inline constexpr std::uint32_t kNoAsyncResult = 0x8002032A;
}  // namespace io_errors

inline constexpr std::int32_t kFirstDescriptor = 3;
inline constexpr std::int32_t kLastDescriptor = 63;
inline constexpr std::uint32_t kStatRecordSize = 88;
inline constexpr std::uint32_t kDirectoryEntryRecordSize = 344;
inline constexpr std::uint32_t kDirectoryEntryNameSize = 256;
inline constexpr std::uint32_t kGuestPathLimit = 256;
inline constexpr std::uint32_t kReadChunkSize = 0x10000;
inline constexpr std::size_t kMaxMemoryStickCallbacks = 32;

// Open flags that ask for writing (write, append, create, truncate).
inline constexpr std::uint32_t kWriteOpenFlags = 0x702;

// File and device control commands.
inline constexpr std::uint32_t kIoctlFileBlock = 0x01020006;
inline constexpr std::uint32_t kIoctlFileSize = 0x01020007;
inline constexpr std::uint32_t kDevctlRegisterMemoryStickCallback = 0x02415821;
inline constexpr std::uint32_t kDevctlUnregisterMemoryStickCallback = 0x02415822;
inline constexpr std::uint32_t kDevctlMediumInserted = 0x02425823;

// The text with 'A'-'Z' folded to 'a'-'z' and nothing else changed, as device
// names are compared.
std::string fold_ascii_case(std::string_view text);

// A PSP error code as the 64-bit result of a read or seek: sign-extended.
constexpr std::int64_t error_result(std::uint32_t code) { return static_cast<std::int32_t>(code); }

class IoManager {
public:
    struct Descriptor {
        bool directory = false;
        // Stands for a failed asynchronous open until its error is collected.
        bool failed_open = false;
        IsoImage::Entry entry;
        std::uint64_t position = 0;            // of a file; never above INT64_MAX
        std::vector<IsoImage::Entry> listing;  // of a directory, "." and ".." first
        std::uint64_t next_index = 0;
        std::int64_t async_result = 0;  // a count or number, or an error sign-extended
        bool async_pending = false;
        bool close_when_done = false;
    };

    // A path resolved to a disc entry, or the PSP error code it gives.
    struct Resolved {
        std::optional<IsoImage::Entry> entry;
        std::uint32_t error = 0;
    };

    // kernel may be null: the memory-stick callbacks are then refused.
    IoManager(IsoImage& iso, quennivar::Runtime& runtime, kernel::EarlyKernel* kernel);
    IoManager(const IoManager&) = delete;
    IoManager& operator=(const IoManager&) = delete;

    // "disc0:" paths, their device written in any case and any number of
    // slashes after the colon, and the raw-sector form
    // "sce_lbn0x<block>_size0x<bytes>". Other devices and relative paths
    // request a stop and give kNotModeled. Throws only for a malformed image.
    Resolved resolve_path(std::string_view path);
    // A disc file whole; nothing for a path that gives an error or names a
    // directory. Throws for a file larger than limit.
    std::optional<std::vector<std::uint8_t>> read_whole_file(std::string_view path, std::uint64_t limit);

    // ---- Synchronous calls ----

    // The new descriptor number, or an error code (negative).
    std::int32_t open(std::string_view path, std::uint32_t flags);
    std::uint32_t close(std::int32_t number);
    // The count read, or an error code sign-extended.
    std::int64_t read(std::int32_t number, std::uint32_t buffer, std::uint32_t length);
    // The new position, or an error code sign-extended.
    std::int64_t seek(std::int32_t number, std::int64_t offset, std::uint32_t whence);
    std::uint32_t getstat(std::string_view path, std::uint32_t record);
    // The new descriptor number, or an error code (negative).
    std::int32_t dopen(std::string_view path);
    // 1 with a record written, 0 after the last entry, or an error code.
    std::uint32_t dread(std::int32_t number, std::uint32_t record);
    std::uint32_t dclose(std::int32_t number);

    // ---- Asynchronous calls, controls and the console ----

    // As open; a failed open still takes a number, which holds the error.
    std::int32_t open_async(std::string_view path, std::uint32_t flags);
    std::uint32_t close_async(std::int32_t number);
    std::uint32_t read_async(std::int32_t number, std::uint32_t buffer, std::uint32_t length);
    // Writes the pending result (low word, high word) to result_address
    // unless it is 0, and ends the descriptor after an asynchronous close or
    // a failed asynchronous open.
    std::uint32_t collect(std::int32_t number, std::uint32_t result_address);
    std::uint32_t ioctl(std::int32_t number, std::uint32_t command, std::uint32_t output, std::uint32_t output_length);
    std::uint32_t devctl(std::string_view name, std::uint32_t command, std::uint32_t input, std::uint32_t input_length,
                         std::uint32_t output, std::uint32_t output_length);
    // Descriptors 1 and 2 print one line on standard error; a disc file is
    // read-only.
    std::uint32_t write(std::int32_t number, std::uint32_t buffer, std::uint32_t length);

    // ---- Pieces ----

    // The smallest free number from 3 to 63, or kNoFreeDescriptor (negative).
    std::int32_t add_descriptor(Descriptor descriptor);
    // The 88-byte status record of an entry.
    void write_stat(std::uint32_t address, const IsoImage::Entry& entry);
    // "[io] " and the text on standard error when KELVRA2_TRACE_IO is set
    // (read once); control characters escaped.
    void trace(std::string_view text) const;

    const std::map<std::int32_t, Descriptor>& descriptors() const { return descriptors_; }
    const std::vector<std::int32_t>& ms_callbacks() const { return ms_callbacks_; }

private:
    // The open file behind number for a read, seek or file control; null for
    // a number that is not open, a directory or a failed-open placeholder.
    Descriptor* open_file(std::int32_t number);
    std::uint32_t memory_stick_callback(std::uint32_t command, std::uint32_t input, std::uint32_t input_length);

    IsoImage& iso_;
    quennivar::Runtime& runtime_;
    kernel::EarlyKernel* kernel_;
    std::vector<std::int32_t> ms_callbacks_;
    std::map<std::int32_t, Descriptor> descriptors_;
};

// Registers the IoFileMgrForUser and StdioForUser handlers of the manager,
// which must outlive the runtime's use of them.
void register_io(IoManager& manager, quennivar::Runtime& runtime);

}  // namespace kelvra2::io
