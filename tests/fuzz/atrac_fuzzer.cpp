// Plays arbitrary sound files through the ATRAC3plus library as the game
// plays them: the RIFF/WAVE reader takes the file's first bytes from a guest
// buffer, the library decodes through the codec library's frame decoder, a
// file longer than the buffer is streamed in the pieces the library asks
// for, and loops follow the file's loop and a loop count. Every answer must
// be a result code or a quennivar::Error; a crash, an out-of-range access
// found by the sanitizers or a decode that writes more than it said is a
// finding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "media/atrac/atrac_errors.hpp"
#include "media/atrac/atrac_library.hpp"
#include "media/audio/ffmpeg_frame_decoder.hpp"
#include "runtime/error.hpp"
#include "runtime/hle_call.hpp"
#include "tests/fuzz/fuzz_inputs.hpp"

namespace {

using kelvra2::audio::AtracLibrary;
using Handler = void (AtracLibrary::*)(quennivar::Runtime&, quennivar::AllegrexContext&);

constexpr std::uint32_t kBuffer = 0x08900000;
constexpr std::uint32_t kOutput = 0x08A00000;
constexpr std::uint32_t kWords = 0x08B00000;  // results the handlers write
constexpr std::uint32_t kOutputBytes = 2048 * 4;
constexpr std::uint32_t kCanary = 0xA5A5A5A5;
constexpr int kMaxDecodes = 24;

quennivar::Runtime& runtime() {
    static quennivar::Runtime instance(0x2000000);
    return instance;
}

std::uint32_t call(AtracLibrary& library, Handler handler, std::initializer_list<std::uint32_t> args) {
    quennivar::AllegrexContext ctx{};
    int reg = quennivar::kRegA0;
    for (const std::uint32_t value : args) ctx.gpr[static_cast<std::size_t>(reg++)] = value;
    (library.*handler)(runtime(), ctx);
    return quennivar::result(ctx);
}

std::uint32_t word(std::uint32_t index) { return runtime().memory.read32_checked(kWords + 4 * index); }

// Puts the file bytes the library asks for into the buffer and hands them
// over, as a game's streaming loop does.
void stream_more(AtracLibrary& library, std::uint32_t id, std::span<const std::uint8_t> file) {
    if (call(library, &AtracLibrary::get_stream_write_info, {id, kWords, kWords + 4, kWords + 8}) != 0) return;
    const std::uint32_t writable = word(1);
    const std::uint32_t offset = word(2);
    if (offset >= file.size() || writable == 0) return;
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(writable, file.size() - offset));
    runtime().memory.copy_in(word(0), file.subspan(offset, count));
    call(library, &AtracLibrary::add_stream_data, {id, count});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > kelvra2::fuzz::kAtracMaxInput) return 0;
    quennivar::GuestMemory& memory = runtime().memory;
    const std::uint8_t control = data[0];
    const std::span<const std::uint8_t> file(data + 1, size - 1);
    const std::size_t buffered[] = {file.size(), file.size() / 2, 2048, 2048};
    const auto buffer_size = static_cast<std::uint32_t>(std::min(buffered[control & 3], file.size()));
    memory.zero(kBuffer, static_cast<std::uint32_t>(kelvra2::fuzz::kAtracMaxInput));
    memory.copy_in(kBuffer, file.first(buffer_size));

    AtracLibrary library(kelvra2::audio::create_ffmpeg_frame_decoder);
    const std::uint32_t codec = (control & 4) != 0 ? kelvra2::audio::kCodecAtrac3 : kelvra2::audio::kCodecAtrac3plus;
    const std::uint32_t id = call(library, &AtracLibrary::get_id, {codec});
    try {
        if (call(library, &AtracLibrary::set_data_handler, {id, kBuffer, buffer_size}) != 0) return 0;
        call(library, &AtracLibrary::set_loop_count_handler, {id, static_cast<std::uint32_t>((control >> 4) - 1)});
        call(library, &AtracLibrary::get_sound_info, {id, kWords, kWords + 4, kWords + 8});
        for (int decode = 0; decode < kMaxDecodes; ++decode) {
            const std::uint32_t expected = AtracLibrary::next_decode_samples(*library.context(id));
            memory.write32_checked(kOutput + expected * 4, kCanary);
            const std::uint32_t status =
                call(library, &AtracLibrary::decode_handler, {id, kOutput, kWords, kWords + 4, kWords + 8});
            // A decode writes the samples it announced and no more.
            if (expected * 4 < kOutputBytes && memory.read32_checked(kOutput + expected * 4) != kCanary) std::abort();
            if (status == kelvra2::audio::kAtracErrorAllDecoded) break;
            if (status == 0 && word(0) != expected) std::abort();
            stream_more(library, id, file);
        }
    } catch (const quennivar::Error&) {
    }
    return 0;
}
