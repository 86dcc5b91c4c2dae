/*
 * Describes a fault as one line of text and writes it to standard error. install_crash_record
 * registers report_crash with the platform; on a fault that function has format_crash_line fill a
 * stack buffer through CrashLine, then writes out as many characters as were stored.
 */
#include "host/crash_record.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kelvra2::host {
namespace {

constexpr std::uint32_t kAccessViolation = 0xC0000005;

// Appends to a fixed buffer; whatever does not fit is dropped, and the last
// byte always stays zero.
class CrashLine {
public:
    explicit CrashLine(std::span<char, kCrashLineCapacity> buffer) : buffer_(buffer) {
        std::fill(buffer_.begin(), buffer_.end(), '\0');
    }

    void append(std::string_view text) {
        const std::size_t count = std::min(text.size(), room());
        std::memcpy(buffer_.data() + length_, text.data(), count);
        length_ += count;
    }

    // "0x" and the digits without leading zeros; the digits only when all fit.
    void append_crash_hex(std::uint64_t value) {
        append("0x");
        // Sixteen digits hold any 64-bit value. They are produced lowest first, so 0x1a2b is
        // stored as b, 2, a, 1 and copied out backwards.
        char digits[16];
        std::size_t count = 0;
        // Runs at least once, so zero still gives "0x0".
        do {
            digits[count++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        // A number is never cut to a shorter, wrong one: with 3 characters left, 0x1a2b leaves
        // only its "0x".
        if (count > room()) return;
        while (count > 0) buffer_[length_++] = digits[--count];
    }

    std::size_t length() const { return length_; }

private:
    // One byte is held back for the final zero. Both append functions check this first, so length_
    // stays at or below 1023 and the subtraction cannot wrap.
    std::size_t room() const { return kCrashLineCapacity - 1 - length_; }

    std::span<char, kCrashLineCapacity> buffer_;
    std::size_t length_ = 0;
};

std::string_view access_text(platform::FaultAccess access) {
    switch (access) {
        case platform::FaultAccess::write: return " access=write";
        case platform::FaultAccess::execute: return " access=execute";
        // FaultAccess::none would also land here, so the caller rules it out beforehand.
        default: return " access=read";
    }
}

void report_crash(const platform::FaultInfo& fault) noexcept {
    char buffer[kCrashLineCapacity];
    const std::size_t length = format_crash_line(fault, CrashContext{}, buffer);
    platform::write_to_standard_error(std::string_view(buffer, length));
}

}  // namespace

std::size_t format_crash_line(const platform::FaultInfo& fault, const CrashContext& context,
                              std::span<char, kCrashLineCapacity> buffer) noexcept {
    CrashLine line(buffer);
    line.append("[native-crash] code=");
    line.append_crash_hex(fault.code);
    if (fault.module != nullptr) {
        line.append(" module=");
        line.append(fault.module);
        line.append(" offset=");
        line.append_crash_hex(fault.module_offset);
    }
    // Both conditions are needed: other fault codes, and violations whose kind of access is
    // unknown, get neither access nor address.
    if (fault.code == kAccessViolation && fault.access != platform::FaultAccess::none) {
        line.append(access_text(fault.access));
        line.append(" address=");
        line.append_crash_hex(fault.address);
    }
    line.append(" operation=");
    line.append(context.operation);
    line.append(" active_call=");
    line.append(context.active_call);
    line.append(" call_thread=");
    line.append_crash_hex(context.call_thread);
    line.append(" fault_thread=");
    line.append_crash_hex(fault.thread);
    line.append(" detail=");
    for (std::size_t i = 0; i < context.detail.size(); ++i) {
        if (i != 0) line.append(",");
        line.append_crash_hex(context.detail[i]);
    }
    line.append("\n");
    return line.length();
}

std::error_code install_crash_record() { return platform::install_crash_filter(report_crash); }

}  // namespace kelvra2::host
