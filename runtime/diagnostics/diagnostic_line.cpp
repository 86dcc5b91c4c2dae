/*
 * Formats register values and guest strings as items of a diagnostic line, each with a leading
 * blank so that calls can be chained on one stream.
 */
#include "runtime/diagnostics/diagnostic_line.hpp"

#include <ostream>

#include "runtime/error.hpp"
#include "runtime/hle_call.hpp"

namespace quennivar {

void append_registers(std::ostream& out, const AllegrexContext& ctx, std::initializer_list<int> registers) {
    for (int r : registers) {
        // Numbers must lie in 0-31, as they index both tables unchecked.
        const auto index = static_cast<std::size_t>(r);
        out << ' ' << kGprNames[index] << '=' << format_hex32(ctx.gpr[index]);
    }
}

void append_guest_string(std::ostream& out, const GuestMemory& memory, const char* label, std::uint32_t address,
                         std::uint64_t max_bytes) {
    out << ' ' << label << "=\"";
    if (const auto text = read_guest_string(memory, address, max_bytes)) out << *text << '"';
}

}  // namespace quennivar
