/*
 * Writes a line of text for each non-empty draw whose guest time falls in a short window. The
 * constructor fixes the window's start or remembers a file that supplies it, and opens the output.
 * Each draw then passes through on_draw, which refreshes the start from that file when there is
 * one, checks the window and has the line formatted. Without a trace path the output stays closed
 * and draws are ignored. The GE registers are held by reference, so they must outlive the trace.
 */
#include "host/diagnostics/ui_draw_trace.hpp"

#include <cstdlib>
#include <initializer_list>
#include <span>
#include <sstream>

#include "host/hooks/frame_hook.hpp"
#include "platform/system/files.hpp"
#include "runtime/error.hpp"

namespace kelvra2::host {
namespace {

constexpr std::uint32_t kRegisterTextureMapping = 0xC0;
// At most this many bytes of the start file are read, so the number has to end within them,
// leading blanks included.
constexpr std::size_t kStartFileBytes = 64;
// The texture-matrix elements that carry the mapping's translation.
constexpr std::size_t kTexgenTranslateU = 12;
constexpr std::size_t kTexgenTranslateV = 13;
constexpr std::uint32_t kTracedRegisters[] = {0x27, 0x28, 0x50, 0xE6};

// " label " and the values joined by commas.
template <typename T>
void part(std::ostream& out, const char* label, std::initializer_list<T> values) {
    // Callers name T themselves so that the values print as numbers; a byte-wide T would print as
    // a character.
    out << ' ' << label << ' ';
    bool first = true;
    for (const T& value : values) {
        if (!first) out << ',';
        first = false;
        out << value;
    }
}

void matrix(std::ostream& out, const char* label, const gpu::Matrix4& m) {
    out << ' ' << label << ' ';
    // Elements come out in storage order, neither transposed nor split into rows.
    for (std::size_t i = 0; i < m.size(); ++i) out << (i == 0 ? "" : ",") << m[i];
}

}  // namespace

UiTraceSwitches UiTraceSwitches::from_environment() {
    UiTraceSwitches switches;
    if (const char* path = std::getenv("KELVRA2_TRACE_UI")) switches.trace = std::filesystem::path(path);
    if (const char* start = std::getenv("KELVRA2_TRACE_UI_US")) switches.start = start;
    return switches;
}

void write_ui_trace_line(std::ostream& out, std::uint64_t time_us, const gpu::DrawCall& draw,
                         const GeRegisters& registers) {
    // Only the first and last vertices are written, however many the draw has. Both calls are
    // undefined on an empty list, which on_draw filters out beforehand.
    const gpu::DrawCall::Vertex& first = draw.vertices.front();
    const gpu::DrawCall::Vertex& last = draw.vertices.back();
    const gpu::TextureState& texture = draw.texture;
    const gpu::LightingState& lighting = draw.lighting;
    const gpu::BlendDepthState& blend = draw.blend_depth;
    const gpu::ViewportState& viewport = draw.viewport;
    out << time_us;
    part<unsigned>(out, "through", {draw.through});
    part<unsigned>(out, "lit", {draw.lighting_enabled});
    part<unsigned>(out, "prim", {draw.primitive});
    part<std::size_t>(out, "n", {draw.vertices.size()});
    part<float>(out, "xy", {first.x, first.y, last.x, last.y});
    part<float>(out, "z", {first.z, last.z});
    part<std::uint32_t>(out, "color", {first.color, last.color});
    part<unsigned>(out, "vc", {draw.vertex_color});
    part<std::uint32_t>(out, "mat", {draw.material_ambient});
    part<std::uint32_t>(out, "light",
                        {draw.vertex_type, lighting.material_update, lighting.material_emissive, lighting.ambient_color,
                         lighting.ambient_alpha, lighting.material_diffuse});
    part<std::uint32_t>(out, "tex",
                        {static_cast<std::uint32_t>(texture.enabled), texture.address, std::uint32_t{texture.width},
                         std::uint32_t{texture.height}, std::uint32_t{texture.format}, texture.function});
    part<float>(out, "uv", {first.u, first.v, last.u, last.v});
    // This part mixes an integer register with floats, so it is written by hand instead of through
    // part, which takes a single type. The raw register comes first, then the six mapping values.
    out << " map " << registers[kRegisterTextureMapping];
    for (const float value : {draw.texgen[kTexgenTranslateU], draw.texgen[kTexgenTranslateV], texture.scale_u,
                              texture.scale_v, texture.offset_u, texture.offset_v}) {
        out << ',' << value;
    }
    part<std::uint32_t>(out, "blend",
                        {static_cast<std::uint32_t>(blend.blend_enabled), blend.src_factor, blend.dst_factor});
    part<std::uint32_t>(out, "depth", {static_cast<std::uint32_t>(blend.depth_test), blend.depth_func});
    part<std::uint32_t>(out, "regs",
                        {registers[kTracedRegisters[0]], registers[kTracedRegisters[1]], registers[kTracedRegisters[2]],
                         registers[kTracedRegisters[3]]});
    part<std::uint32_t>(out, "vertex_address", {draw.vertex_address});
    matrix(out, "world", draw.world);
    matrix(out, "view", draw.view);
    matrix(out, "projection", draw.projection);
    part<float>(out, "viewport",
                {viewport.scale_x, viewport.scale_y, viewport.scale_z, viewport.center_x, viewport.center_y,
                 viewport.center_z, viewport.offset_x, viewport.offset_y});
    out << '\n';
}

UiDrawTrace::UiDrawTrace(const UiTraceSwitches& switches, std::function<std::uint64_t()> guest_time,
                         const GeRegisters& registers)
    : guest_time_(std::move(guest_time)), registers_(registers) {
    if (switches.start && switches.start->starts_with('@')) {
        start_file_ = switches.start->substr(1);
        // No window is open until the first draw has read the file, so the default start never
        // applies in this mode.
        start_us_ = kNoUiTraceWindow;
    } else if (switches.start) {
        start_us_ = leading_frame_count(*switches.start);
    }
    // The file is created only when a path was given; an error code that is set counts as true and
    // ends start-up.
    if (switches.trace && platform::OutputFile::create(*switches.trace, out_)) {
        throw quennivar::Error("Cannot open KELVRA2_TRACE_UI");
    }
}

void UiDrawTrace::reread_start_file(std::uint64_t now) {
    // Many draws can share one guest time, and the file is read once for all of them. The initial
    // read_time_ is the largest value, so the first draw gets past this check.
    if (now == read_time_) return;
    read_time_ = now;
    // Clearing the start first means that a file that is missing, unreadable or without a number
    // closes the window instead of keeping the old one.
    start_us_ = kNoUiTraceWindow;
    // A number and the blanks around it; a regular file only, so that a
    // FIFO named by mistake never holds the run.
    platform::RegularFile file;
    if (platform::RegularFile::open(start_file_, file)) return;
    std::string text(kStartFileBytes, '\0');
    std::size_t got = 0;
    if (file.read_at(0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()), got)) return;
    // Drops the unused zero bytes after a short read: a 9-byte file leaves 9 characters to parse.
    text.resize(got);
    std::istringstream in(text);
    // The start changes only if a number was parsed: "23000000" and a line feed give 23000000,
    // while text or a number too large for 64 bits leaves the window closed.
    if (std::uint64_t start = 0; in >> start) start_us_ = start;
}

void UiDrawTrace::on_draw(const gpu::DrawCall& draw) {
    if (!out_.is_open()) return;
    const std::uint64_t now = guest_time_();
    if (!start_file_.empty()) reread_start_file(now);
    // Testing now < start_us_ first keeps the unsigned subtraction from wrapping, and subtracting
    // avoids start + length, which would overflow for kNoUiTraceWindow. With a start of 23000000,
    // a draw at 23019999 is traced and one at 23020000 is not.
    if (draw.vertices.empty() || now < start_us_ || now - start_us_ >= kUiTraceWindowUs) return;
    std::ostringstream line;
    write_ui_trace_line(line, now, draw, registers_);
    // A trace with lines missing would mislead: the first line that cannot
    // be written ends the run.
    if (const std::error_code error = out_.write(line.str())) {
        throw quennivar::Error("Cannot write KELVRA2_TRACE_UI: " + error.message());
    }
}

}  // namespace kelvra2::host
