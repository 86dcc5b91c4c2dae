#include "runtime/diagnostics/diagnostic_line.hpp"

#include <ostream>

#include "runtime/error.hpp"

namespace quennivar {

void append_registers(std::ostream& out, const AllegrexContext& ctx, std::initializer_list<int> registers) {
    for (int r : registers) {
        const auto index = static_cast<std::size_t>(r);
        out << ' ' << kGprNames[index] << '=' << format_hex32(ctx.gpr[index]);
    }
}

void append_guest_string(std::ostream& out, const GuestMemory& memory, const char* label, std::uint32_t address,
                         std::uint64_t max_bytes) {
    out << ' ' << label << "=\"";
    try {
        out << memory.read_string(address, max_bytes) << '"';
    } catch (const Error&) {
    }
}

}  // namespace quennivar
