// The library's trace lines. The switch is read once per process, so this
// test runs in a process of its own with KELVRA2_TRACE_ATRAC set.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/atrac/atrac_library.hpp"
#include "media/audio/ffmpeg_frame_decoder.hpp"
#include "tests/kernel/support/kernel_harness.hpp"
#include "tests/media/support/atrac_fixtures.hpp"

namespace kelvra2::audio {
namespace {

// Two ids are opened on the same bytes, one with the whole file in its buffer and one with only
// the beginning, so that both forms of the SetData line appear.
TEST(AtracTrace, SetDataAndEveryFiveHundredthFrame) {
    quennivar::Runtime runtime(quennivar::kRamSize32);
    AtracLibrary atrac(create_ffmpeg_frame_decoder);
    test::AtracSound sound;
    sound.block_align = 376;
    sound.loop_start = 100;
    sound.loop_end = 3000;
    // Three frames of 2,048 samples make 6,144; less the codec delay of 368, the last playable
    // sample is 5,775, the end value in both lines below.
    sound.frames = test::silent_atrac3plus_frames(3, 376);
    const std::vector<std::uint8_t> file = test::atrac_file(sound);  // data at 112
    constexpr std::uint32_t kBuffer = 0x08900000;
    runtime.memory.copy_in(kBuffer, file);

    // Capturing has to begin before set_data, which writes its line during the call.
    test::CerrCapture capture;
    quennivar::AllegrexContext ctx{};
    ctx.gpr[4] = kCodecAtrac3plus;
    atrac.get_id(runtime, ctx);
    ctx.gpr[4] = kCodecAtrac3plus;
    atrac.get_id(runtime, ctx);
    ASSERT_EQ(atrac.set_data(0, runtime.memory, kBuffer, static_cast<std::uint32_t>(file.size())), 0u);
    // The file is 112 + 3 * 376 = 1,240 bytes, so 600 bytes cannot hold it and the buffer counts
    // as streamed.
    ASSERT_EQ(atrac.set_data(1, runtime.memory, kBuffer, 600), 0u);
    AtracLibrary::DecodeResult result;
    // Three decodes may leave one line, for frame 0; a line per frame would break the exact
    // comparison below.
    for (int call = 0; call < 3; ++call) ASSERT_EQ(atrac.decode(0, runtime.memory, 0x09000000, result), 0u);
    const std::string size = std::to_string(file.size());
    EXPECT_EQ(capture.lines("[atrac] "),
              (std::vector<std::string>{
                  "[atrac] SetData id=0 file=" + size + " buffer=" + size +
                      " (all on memory) align=376 end=5775 loop=100..3000",
                  "[atrac] SetData id=1 file=" + size + " buffer=600 (streamed) align=376 end=5775 loop=100..3000",
                  "[atrac] decoded frame 0 (first sample 0)",
              }));
}

}  // namespace
}  // namespace kelvra2::audio
