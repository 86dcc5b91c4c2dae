// The asynchronous calls, the file and device controls with the memory-stick
// callbacks, and the console of descriptors 1 and 2.

#include <algorithm>
#include <iostream>

#include "platform/system/text_encoding.hpp"
#include "services/io/file_manager.hpp"
#include "services/io/guest_text.hpp"

namespace kelvra2::io {
namespace {

using namespace io_errors;
using quennivar::format_hex32;

// Both numbers lie below kFirstDescriptor, so they cannot collide with an entry of the descriptor
// table.
constexpr std::int32_t kConsoleOutput = 1;
constexpr std::int32_t kConsoleError = 2;
// The notification argument that tells the game the stick is inserted.
constexpr std::uint32_t kMemoryStickInserted = 1;

}  // namespace

// Runs open at once and parks its outcome in a descriptor, where collect picks it up.
std::int32_t IoManager::open_async(std::string_view path, std::uint32_t flags) {
    const std::int32_t result = open(path, flags);
    // After a stop request the plain result goes back and no placeholder is made.
    if (runtime_.stop_requested()) return result;
    if (result < 0) {
        Descriptor placeholder;
        placeholder.failed_open = true;
        // Widening keeps the sign: error 0x80010002 is stored as 0xFFFFFFFF80010002, which collect
        // hands out as low word 0x80010002 and high word 0xFFFFFFFF.
        placeholder.async_result = result;
        placeholder.async_pending = true;
        placeholder.close_when_done = true;
        // With the table full this gives kNoFreeDescriptor, so the caller then sees a negative
        // number after all and has nothing to collect.
        return add_descriptor(std::move(placeholder));
    }
    Descriptor& file = descriptors_.at(result);
    file.async_result = result;
    file.async_pending = true;
    return result;
}

// Marks the descriptor and leaves it in the table; collect delivers the 0 and then erases it.
std::uint32_t IoManager::close_async(std::int32_t number) {
    const auto found = descriptors_.find(number);
    if (found == descriptors_.end() || found->second.directory) return kBadDescriptor;
    Descriptor& file = found->second;
    // One slot holds one result, so a new operation must wait until the old result is collected.
    // This also refuses a second close and a failed-open placeholder, which is pending from its
    // creation.
    if (file.async_pending) return kAsyncPending;
    file.async_result = 0;
    file.async_pending = true;
    file.close_when_done = true;
    return 0;
}

std::uint32_t IoManager::read_async(std::int32_t number, std::uint32_t buffer, std::uint32_t length) {
    const auto found = descriptors_.find(number);
    if (found == descriptors_.end() || found->second.directory) return kBadDescriptor;
    // Checked before the read, so a refused call leaves the position and the guest buffer
    // untouched.
    if (found->second.async_pending) return kAsyncPending;
    // A failing read is reported through the parked result; the call itself still returns 0.
    const std::int64_t result = read(number, buffer, length);
    Descriptor& file = found->second;
    file.async_result = result;
    file.async_pending = true;
    return 0;
}

std::uint32_t IoManager::collect(std::int32_t number, std::uint32_t result_address) {
    const auto found = descriptors_.find(number);
    if (found == descriptors_.end()) return kBadDescriptor;
    Descriptor& descriptor = found->second;
    if (!descriptor.async_pending) return kNoAsyncResult;
    if (result_address != 0) {
        // A bad address returns before the pending mark is cleared, so the result can still be
        // collected with a good one.
        if (!runtime_.memory.valid_range(result_address, 8)) return kInvalidArgument;
        // Made unsigned before the shift, so the high word is a plain copy of the upper bits: a
        // count of 0x800 gives 0x800 and 0.
        const auto result = static_cast<std::uint64_t>(descriptor.async_result);
        runtime_.memory.write32_checked(result_address, static_cast<std::uint32_t>(result));
        runtime_.memory.write32_checked(result_address + 4, static_cast<std::uint32_t>(result >> 32));
    }
    descriptor.async_pending = false;
    // This must be the last use of the entry: the erase ends the life of descriptor.
    if (descriptor.close_when_done) descriptors_.erase(found);
    return 0;
}

std::uint32_t IoManager::ioctl(std::int32_t number, std::uint32_t command, std::uint32_t output,
                               std::uint32_t output_length) {
    const Descriptor* file = open_file(number);
    if (file == nullptr) return kBadDescriptor;
    quennivar::GuestMemory& memory = runtime_.memory;
    switch (command) {
        case kIoctlFileBlock:
            if (output_length < 4 || !memory.valid_range(output, 4)) return kInvalidArgument;
            memory.write32_checked(output, file->entry.extent);
            return 0;
        case kIoctlFileSize:
            if (output_length < 8 || !memory.valid_range(output, 8)) return kInvalidArgument;
            memory.write32_checked(output, file->entry.size);
            // The guest gets a 64-bit size, but an ISO9660 size field has 32 bits, so the high
            // word is 0.
            memory.write32_checked(output + 4, 0);
            return 0;
        default:
            runtime_.request_stop("sceIoIoctl command " + format_hex32(command) + " is not modeled yet");
            return kInvalidArgument;
    }
}

std::uint32_t IoManager::devctl(std::string_view name, std::uint32_t command, std::uint32_t input,
                                std::uint32_t input_length, std::uint32_t output, std::uint32_t output_length) {
    const std::string device = fold_ascii_case(name);
    // The callback commands are taken under fatms0: alone; sent to ms0: they reach the stop
    // request below, while the medium query accepts both names.
    if (device == "fatms0:" &&
        (command == kDevctlRegisterMemoryStickCallback || command == kDevctlUnregisterMemoryStickCallback)) {
        return memory_stick_callback(command, input, input_length);
    }
    if ((device == "ms0:" || device == "fatms0:") && command == kDevctlMediumInserted) {
        if (output_length < 4 || !runtime_.memory.valid_range(output, 4)) return kInvalidArgument;
        runtime_.memory.write32_checked(output, 1);
        trace("devctl " + std::string(name) + " medium inserted");
        return 0;
    }
    runtime_.request_stop("sceIoDevctl " + std::string(name) + " command " + format_hex32(command) +
                          " is not modeled yet");
    return kNotModeled;
}

std::uint32_t IoManager::memory_stick_callback(std::uint32_t command, std::uint32_t input, std::uint32_t input_length) {
    if (kernel_ == nullptr || input_length < 4 || !runtime_.memory.valid_range(input, 4)) return kInvalidArgument;
    const auto id = static_cast<std::int32_t>(runtime_.memory.read32_checked(input));
    if (command == kDevctlRegisterMemoryStickCallback) {
        // The id must name a callback the kernel knows, since it is notified right below; the size
        // test caps the list at 32.
        if (kernel_->find_callback(id) == nullptr || ms_callbacks_.size() >= kMaxMemoryStickCallbacks) {
            return kInvalidArgument;
        }
        // Duplicates are kept: an id registered twice is listed twice and needs two unregister
        // calls.
        ms_callbacks_.push_back(id);
        // The medium never changes, so this is the only notification it gets.
        kernel_->notify_callback(id, kMemoryStickInserted);
        return 0;
    }
    // There is no kernel lookup here, so an id can be removed even if its callback no longer
    // exists.
    const auto registered = std::find(ms_callbacks_.begin(), ms_callbacks_.end(), id);
    if (registered == ms_callbacks_.end()) return kInvalidArgument;
    ms_callbacks_.erase(registered);
    return 0;
}

std::uint32_t IoManager::write(std::int32_t number, std::uint32_t buffer, std::uint32_t length) {
    if (number == kConsoleOutput || number == kConsoleError) {
        // Tested before the allocation, so a length that does not fit guest memory is refused
        // without reserving that many bytes.
        if (!runtime_.memory.valid_range(buffer, length)) return kInvalidArgument;
        std::vector<std::uint8_t> bytes(length);
        runtime_.memory.copy_out(buffer, bytes);
        // One line per call, never buffered across calls; the game's control
        // characters are shown, not obeyed.
        std::string line = number == kConsoleOutput ? "[guest stdout] " : "[guest stderr] ";
        line += platform::escape_control_characters(guest_text_to_utf8(bytes));
        if (bytes.empty() || bytes.back() != '\n') line += '\n';
        std::cerr << line << std::flush;
        return length;
    }
    return descriptors_.contains(number) ? kReadOnlyDevice : kBadDescriptor;
}

}  // namespace kelvra2::io
