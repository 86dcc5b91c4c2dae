/*
 * Counts display calls in an ordered map keyed by kind and return address, then turns that table
 * into JSON. The hook fills the table while the game runs; writing only reads it, so a call that
 * arrives later is missing from the file. With nothing counted, the calls array is written empty.
 */
#include "host/diagnostics/timing_trace.hpp"

#include <cstdlib>
#include <span>
#include <sstream>

#include "platform/system/files.hpp"
#include "runtime/error.hpp"

namespace kelvra2::host {
namespace {

// The PSP's own rate as a 32-bit float: written as 59.9401.
constexpr float kNativeDisplayHz = 59.94006f;

void write_json_string(std::ostream& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out << '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out << '\\' << c;
        } else if (byte < 0x20) {
            out << "\\u00" << kHex[byte >> 4] << kHex[byte & 0xF];
        } else {
            out << c;
        }
    }
    out << '"';
}

}  // namespace

void TimingTrace::count(std::string_view kind, const quennivar::AllegrexContext& context) {
    // A pair seen for the first time starts at zero, so this call makes it 1.
    ++calls_[{std::string(kind), context.gpr[quennivar::kRegRa]}];
}

display::TraceHook TimingTrace::hook() {
    return [this](std::string_view kind, const quennivar::AllegrexContext& context, std::uint64_t) {
        count(kind, context);
    };
}

void TimingTrace::write_json(std::ostream& out, std::uint32_t engine_rate_hz) const {
    // An engine rate of 0 selects the native rate; 60 is written as 60.
    const float active = engine_rate_hz != 0 ? static_cast<float>(engine_rate_hz) : kNativeDisplayHz;
    out << "{\"native_vblank_hz\":59.94005994,\"active_display_hz\":" << active << ",\"calls\":[";
    bool first = true;
    for (const auto& [key, count] : calls_) {
        if (!first) out << ',';
        first = false;
        out << "{\"kind\":";
        write_json_string(out, key.first);
        out << ",\"return_pc\":\"" << quennivar::format_hex32(key.second) << "\",\"count\":" << count << '}';
    }
    out << "]}\n";
}

void TimingTrace::write_file(const std::filesystem::path& path, std::uint32_t engine_rate_hz) const {
    std::ostringstream out;
    write_json(out, engine_rate_hz);
    const std::string text = out.str();
    if (const std::error_code error = platform::write_named_file(
            path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
        throw quennivar::Error("Cannot write KELVRA2_TIMING_TRACE: " + error.message());
    }
}

std::optional<std::filesystem::path> timing_trace_path() {
    const char* path = std::getenv("KELVRA2_TIMING_TRACE");
    if (path == nullptr) return std::nullopt;
    return std::filesystem::path(path);
}

}  // namespace kelvra2::host
