/*
 * Writes the closing summary line by line, taking counters from the emulated system and registers
 * from the runtime's context. Components a run may lack, such as the renderer, font, movie player
 * and audio output, leave their lines out rather than print zeros. Renderer times go to standard
 * error, apart from the report's own stream. Two helpers prepare text: one shortens an error
 * message before it is passed in, the other decides whether a guest string can be shown.
 */
#include "host/report.hpp"

#include <algorithm>
#include <iostream>
#include <ostream>

#include "platform/system/text_encoding.hpp"
#include "runtime/hle_call.hpp"
#include "runtime/thread_identity.hpp"

namespace kelvra2::host {

using quennivar::format_hex32;

std::optional<std::string> printable_argument_string(const quennivar::GuestMemory& memory, std::uint32_t address) {
    constexpr std::uint32_t kLimit = 256;
    // Nothing when unterminated or running out of memory.
    const std::optional<std::string> text = quennivar::read_guest_string(memory, address, kLimit);
    if (!text) return std::nullopt;
    // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above
    // 0x7E.
    const bool printable = std::all_of(text->begin(), text->end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
    // The empty text needs its own test, since all_of is true for it.
    if (text->empty() || !printable) return std::nullopt;
    return text;
}

std::string run_error_message(std::string_view error) {
    // The context the dispatch loop appends after the message.
    constexpr std::string_view kDispatchContext = " while executing ";
    // Without a newline, find gives npos and substr keeps the whole text; the cut below relies on
    // the same. "Bad read while executing X", followed by further lines, becomes "Bad read".
    error = error.substr(0, error.find('\n'));
    return std::string(error.substr(0, error.find(kDispatchContext)));
}

namespace {

// The renderer's times per frame on standard error, once the game has shown
// a frame.
void write_renderer_times(const gpu::NativeRenderer& renderer, std::uint64_t frames) {
    // Also keeps the averages below from dividing by zero.
    if (frames == 0) return;
    const gpu::ProfileTotals totals = renderer.profile_totals();
    // Nanoseconds become microseconds and are then averaged: 6,000,000 ns over 3 frames prints
    // 2000. The readback count at the end is a total, not an average.
    std::cerr << "[renderer] draw_us_per_frame=" << totals.draw_ns / 1000 / frames
              << " readback_us_per_frame=" << totals.flush_ns / 1000 / frames
              << " gpu_wait_us_per_frame=" << totals.readback_wait_ns / 1000 / frames
              << " readbacks=" << renderer.readback_count() << '\n';
}

}  // namespace

void write_report(std::ostream& out, quennivar::Runtime& runtime, const EmulatedSystem& system,
                  const std::optional<std::string>& run_error) {
    const quennivar::AllegrexContext& ctx = runtime.context();
    if (system.renderer) {
        out << "GPU draws rendered: " << system.renderer->draw_count() << '\n';
        write_renderer_times(*system.renderer, system.display.set_count);
    }
    out << "PC: " << format_hex32(ctx.pc) << '\n';
    out << "Guest time (us): " << system.kernel.now_us << '\n';
    out << system.startup.report_line() << '\n';
    // An error takes precedence over any stop message. Escaping keeps a newline in the text from
    // starting what looks like another report line.
    out << "Stopped: " << platform::escape_control_characters(run_error ? *run_error : runtime.stop_message()) << '\n';
    out << "GE commands: " << system.ge->command_count << " lists completed: " << system.ge->completed_lists
        << " draws decoded: " << system.ge->processor.draws_decoded
        << " framebuffer requests: " << system.display.set_count << '\n';
    if (system.font) out << system.font->report_line() << '\n';
    if (system.movie_player) {
        out << "Movie packets: " << system.movie_player->packets()
            << " video frames decoded: " << system.movie_player->decoded_frames() << '\n';
    }
    if (system.audio_output) out << "SDL audio frames submitted: " << system.audio_output->frames_submitted() << '\n';
    out << "Thread: " << platform::escape_control_characters(quennivar::current_thread_name())
        << " return: " << format_hex32(quennivar::return_address(ctx)) << '\n';
    out << "Args:";
    // Eight words are printed whatever the stopped function takes, so the later ones may mean
    // nothing to it.
    for (int index = 0; index < 8; ++index) out << ' ' << format_hex32(quennivar::arg(ctx, index));
    out << '\n';
    // The first argument is merely tried as an address; when no printable string is there, the
    // line is left out.
    if (const auto text = printable_argument_string(runtime.memory, quennivar::arg(ctx, 0))) {
        out << "Argument string: " << *text << '\n';
    }
}

}  // namespace kelvra2::host
