/*
 * Plays clips through the player's guest-facing calls and checks the decoded output and the
 * refusals. Packets enter the ring through puts, complete units wait in a queue, a "next unit"
 * call ties one to a guest record, and a decode call turns that pending unit into a picture or
 * PCM. Pictures stay in a registered YCbCr buffer until a conversion writes pixels to guest
 * memory. The buffer must therefore be registered before decoding, a unit taken before it is
 * decoded, and a picture decoded before it is converted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/movie/mpeg.hpp"
#include "tests/media/movie/support/movie_packer.hpp"
#include "tests/media/movie/support/player_harness.hpp"
#include "tests/support/error_of.hpp"

namespace kelvra2::test::movie {
namespace {

using kelvra2::movie::kErrorMpegInvalidValue;
using kelvra2::movie::kErrorMpegNoAccessUnit;
using kelvra2::movie::kErrorMpegUnknown;
using ::testing::StartsWith;

constexpr std::uint32_t kNowhere = 0x00000100;
// One past the last byte of guest RAM. A range of n bytes still fits at kRamEnd - n and fails at
// kRamEnd - n + 1, which is how the range checks below pick their addresses.
constexpr std::uint32_t kRamEnd = 0x0A000000;

// A movie context with its YCbCr buffer registered, and the movie made of
// a clip the build encoded.
struct MoviePlayer : PlayerHarness {
    // The size given here is that of the registered buffer, not of the clip; a test can make it
    // too small for the pictures to come.
    explicit MoviePlayer(std::uint32_t width = 480, std::uint32_t height = 272) : PlayerHarness(64) {
        create();
        ycbcr = block("ycbcr", width * height * 3 / 2 + 128);
        EXPECT_EQ(call(&Mpeg::init_ycbcr, {handle, 1, width, height, ycbcr}), 0u);
        // The decode calls take the address of a word that holds the buffer address, while the
        // conversion takes the buffer address itself, so both are kept.
        ycbcr_word = h.word(ycbcr);
        got = h.word(0xEEEE);
    }

    // Packs the clip, announces its length in a PSMF header and registers the video stream.
    // Nothing reaches the ring yet: the packs wait in source until a play call runs the puts.
    void load(const char* clip, const MovieOptions& options = {}) {
        const std::vector<Bytes> packs = movie_packs(read_binary_file(clip), options);
        source.assign(packs.begin(), packs.end());
        EXPECT_EQ(query({"0015", 2048, static_cast<std::uint32_t>(packs.size() * 2048), {kVideoId, kPrivate1Id}}), 0u);
        video = register_stream(Mpeg::kStreamVideo);
    }

    // Takes the next video unit and decodes it; the result word, or an error
    // code in the form 0x8....... when a call fails.
    std::uint32_t decode_next() {
        // A failed take returns before the decode, so the caller sees "no unit" as the queue's
        // answer and not as that of a stale record.
        const std::uint32_t taken = next_unit(video, Mpeg::kStreamVideo, video_au);
        if (taken != 0) return taken;
        const std::uint32_t decoded = call(&Mpeg::decode_ycbcr, {handle, video_au, ycbcr_word, got});
        return decoded != 0 ? decoded : h.read_word(got);
    }

    std::uint32_t convert(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t hgt, std::uint32_t stride,
                          std::uint32_t destination) {
        // The rectangle goes to the call as a guest record of four words: x, y, width, height.
        const std::uint32_t range = h.scratch(16);
        for (std::uint32_t i = 0; i < 4; ++i) h.memory().write32_checked(range + 4 * i, std::array{x, y, w, hgt}[i]);
        return call(&Mpeg::convert_ycbcr, {handle, ycbcr, range, stride, destination});
    }

    std::uint32_t ycbcr = 0, ycbcr_word = 0, got = 0;
    std::int32_t video = 0;
};

TEST(MovieDecoding, YcbcrBufferSizeAndInit) {
    PlayerHarness p;
    p.create();
    const std::uint32_t word = p.h.word(0xEEEE);
    struct Case {
        std::string name;
        std::uint32_t handle_offset, mode, width, height;
        std::uint32_t expected;
    };
    // A valid size is width x height x 3 / 2 + 128: 480 x 272 gives 195840 + 128 = 195968. Width
    // and height must be multiples of 16 from 16 up, the width at most 512, the mode at most 2.
    const Case cases[] = {
        {"480 x 272", 0, 1, 480, 272, 195968},
        {"512 x 512", 0, 0, 512, 512, 393344},
        {"16 x 16", 0, 2, 16, 16, 512},
        {"width 520", 0, 1, 520, 272, kErrorMpegInvalidValue},
        {"width 8", 0, 1, 8, 272, kErrorMpegInvalidValue},
        {"height 0", 0, 1, 480, 0, kErrorMpegInvalidValue},
        {"height not a multiple of 16", 0, 1, 480, 270, kErrorMpegInvalidValue},
        {"mode 3", 0, 3, 480, 272, kErrorMpegInvalidValue},
        {"unknown context", 4, 1, 480, 272, kErrorMpegInvalidValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The error codes have the top bit set and sizes do not, so one column serves for both. On
        // success the call returns 0 and the size goes to the guest word.
        const bool valid = c.expected < 0x80000000;
        EXPECT_EQ(p.call(&Mpeg::ycbcr_size, {p.handle + c.handle_offset, c.mode, c.width, c.height, word}),
                  valid ? 0 : c.expected);
        if (valid) {
            EXPECT_EQ(p.h.read_word(word), c.expected);
        }
    }
    EXPECT_EQ(p.call(&Mpeg::ycbcr_size, {p.handle, 1, 480, 272, kNowhere}), kErrorMpegInvalidValue);

    const std::uint32_t buffer = p.block("ycbcr", 195968);
    // Marks the last word of the 195968 bytes. It must survive the refused calls and be cleared by
    // the good one, which shows that the fill reaches the very end.
    p.h.memory().write32_checked(buffer + 195964, 0xEEEEEEEE);
    // The start is one byte too high: the buffer would end one byte past RAM.
    EXPECT_EQ(p.call(&Mpeg::init_ycbcr, {p.handle, 1, 480, 272, kRamEnd - 195967}), kErrorMpegInvalidValue);
    EXPECT_EQ(p.call(&Mpeg::init_ycbcr, {p.handle, 1, 480, 270, buffer}), kErrorMpegInvalidValue);
    EXPECT_EQ(p.h.read_word(buffer + 195964), 0xEEEEEEEEu);
    EXPECT_EQ(p.call(&Mpeg::init_ycbcr, {p.handle, 1, 480, 272, buffer}), 0u);
    EXPECT_EQ(p.h.read_word(buffer + 195964), 0u) << "zero-filled";
    const Mpeg::YcbcrBuffer* registered = p.mpeg.find_ycbcr_buffer(buffer);
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered->width, 480u);
    EXPECT_EQ(registered->height, 272u);
    EXPECT_EQ(registered->context, p.handle);
    EXPECT_FALSE(registered->has_frame);

    // Deleting the context forgets its buffers.
    EXPECT_EQ(p.call(&Mpeg::delete_context, {p.handle}), 0u);
    EXPECT_EQ(p.mpeg.find_ycbcr_buffer(buffer), nullptr);
}

// The whole road of a red clip: packets through the ring, units through the
// queue, pictures through the decoder, red pixels into the guest buffer.
TEST(MovieDecoding, RedClipPlayedToTheEndGivesRedPixels) {
    MoviePlayer m;
    m.load(KELVRA2_MOVIE_CLIP_RED);
    // Rows are 512 pixels apart and the picture is 480 wide, which leaves 32 pixels after each row
    // that the conversion must not touch.
    const std::uint32_t stride = 512;
    const std::uint32_t pixels = m.block("pixels", stride * 272 * 4);
    std::vector<std::uint32_t> results;
    std::size_t converted = 0;
    m.play_to_end([&] {
        // Takes units until the queue has none, so it may run any number of times between refills.
        // A unit that gave no picture would add a 0 and break the comparison with six 1s.
        for (std::uint32_t got; (got = m.decode_next()) != kErrorMpegNoAccessUnit;) {
            results.push_back(got);
            if (got == 1) {
                EXPECT_EQ(m.convert(0, 0, 480, 272, stride, pixels), 0u);
                ++converted;
            }
        }
    });
    EXPECT_EQ(results, std::vector<std::uint32_t>(6, 1));
    EXPECT_EQ(converted, 6u);
    EXPECT_EQ(m.mpeg.decoded_frames(), 6u);
    EXPECT_EQ(m.ring_word(12), 0u) << "every packet went back to the ring";
    // Three corners and the centre. The last one, x 479 and y 271, lies at (271 x 512 + 479) x 4 =
    // 556924 bytes, so a wrong stride would miss it. Red sits in the low byte of the word and
    // alpha in the high one.
    for (const auto& [x, y] : {std::pair{0u, 0u}, std::pair{479u, 0u}, std::pair{240u, 136u}, std::pair{479u, 271u}}) {
        EXPECT_EQ(m.h.read_word(pixels + (y * stride + x) * 4), 0xFF0000FFu) << x << ", " << y;
    }
    EXPECT_EQ(m.h.read_word(pixels + 480 * 4), 0u) << "past the rectangle";
    // The drain after the last unit has nothing left.
    EXPECT_EQ(m.call(&Mpeg::decode_stop, {m.handle, m.ycbcr_word, m.got}), 0u);
    EXPECT_EQ(m.h.read_word(m.got), 0u);
}

// With B-frames the last pictures come from decode stop, one per call.
TEST(MovieDecoding, DecodeStopDrainsHeldBackPictures) {
    MoviePlayer m(64, 48);
    m.load(KELVRA2_MOVIE_CLIP_BFRAMES);
    std::string transcript;
    m.play_to_end([&] {
        // A decode that succeeds without a picture writes 0 to the result word, which becomes the
        // dash; only an empty queue ends the loop.
        for (std::uint32_t got; (got = m.decode_next()) != kErrorMpegNoAccessUnit;) transcript += got == 1 ? 'P' : '-';
    });
    transcript += " |";
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m.call(&Mpeg::decode_stop, {m.handle, m.ycbcr_word, m.got}), 0u);
        transcript += m.h.read_word(m.got) == 1 ? 'P' : '-';
    }
    EXPECT_EQ(transcript, "--PPPPPPPP |PP--");
    EXPECT_EQ(m.mpeg.decoded_frames(), 10u);
    // After the stops that found nothing, the buffer counts as holding no picture.
    EXPECT_FALSE(m.mpeg.find_ycbcr_buffer(m.ycbcr)->has_frame);
}

TEST(MovieDecoding, DecodeChecks) {
    MoviePlayer m;
    m.load(KELVRA2_MOVIE_CLIP_RED);
    // A single put for six packets; the empty optional on the next call ends the game's thread.
    m.play([&](std::size_t count, std::uint32_t) -> std::optional<PutCall> {
        if (count > 0) return std::nullopt;
        return PutCall{6, 6};
    });
    // A decode stop before any decode has no picture.
    EXPECT_EQ(m.call(&Mpeg::decode_stop, {m.handle, m.ycbcr_word, m.got}), 0u);
    EXPECT_EQ(m.h.read_word(m.got), 0u);
    // The word is readable but holds an address where no buffer was registered. A decode stop
    // reports that as an error code, whereas the decode below ends the run for it.
    EXPECT_EQ(m.call(&Mpeg::decode_stop, {m.handle, m.h.word(0x1000), m.got}), kErrorMpegUnknown);
    EXPECT_EQ(m.call(&Mpeg::decode_stop, {m.handle + 4, m.ycbcr_word, m.got}), kErrorMpegInvalidValue);
    EXPECT_EQ(m.call(&Mpeg::decode_stop, {m.handle, m.ycbcr_word, kNowhere}), kErrorMpegInvalidValue);

    EXPECT_EQ(m.call(&Mpeg::decode_ycbcr, {m.handle, m.video_au, m.ycbcr_word, m.got}), kErrorMpegNoAccessUnit)
        << "no unit taken into this record";
    EXPECT_EQ(m.call(&Mpeg::decode_ycbcr, {m.handle + 4, m.video_au, m.ycbcr_word, m.got}), kErrorMpegInvalidValue);
    EXPECT_EQ(m.call(&Mpeg::decode_ycbcr, {m.handle, m.video_au, kNowhere, m.got}), kErrorMpegInvalidValue);
    // No unit is pending in this record, yet the answer is not "no unit": the buffer is looked up
    // before the unit is.
    EXPECT_THAT(error_of([&] {
                    m.call(&Mpeg::decode_ycbcr, {m.handle, m.video_au, m.h.word(0x1000), m.got});
                }),
                StartsWith("Unknown movie YCbCr decode buffer"));

    // A conversion needs a picture first.
    const std::uint32_t pixels = m.block("pixels", 512 * 272 * 4);
    EXPECT_EQ(m.convert(0, 0, 480, 272, 512, pixels), kErrorMpegInvalidValue);

    // A buffer of another context: decoding into it ends the run, a decode
    // stop takes it.
    const std::uint32_t other = m.h.scratch(4);
    const std::uint32_t other_ring = m.h.scratch(Mpeg::kRingRecordSize);
    const std::uint32_t other_work = m.block("other work", Mpeg::kWorkBufferSize);
    ASSERT_EQ(m.call(&Mpeg::create_context, {other, other_work, Mpeg::kWorkBufferSize, other_ring}), 0u);
    const std::uint32_t other_buffer = m.block("other ycbcr", 16 * 16 * 3 / 2 + 128);
    ASSERT_EQ(m.call(&Mpeg::init_ycbcr, {other, 0, 16, 16, other_buffer}), 0u);
    // Pending units are filed under the address of the record they were taken into, so this one
    // stays apart from the unit that decode_next takes into video_au later.
    const std::uint32_t first = m.audio_au;  // any record serves as the key
    ASSERT_EQ(m.next_unit(m.video, Mpeg::kStreamVideo, first), 0u);
    const std::uint32_t other_word = m.h.word(other_buffer);
    EXPECT_THAT(error_of([&] {
                    m.call(&Mpeg::decode_ycbcr, {m.handle, first, other_word, m.got});
                }),
                StartsWith("Unknown movie YCbCr decode buffer"));
    // A value other than 0 goes in first, so that the 0 read back must have been written by the
    // call.
    m.h.memory().write32_checked(m.got, 0xEEEE);
    EXPECT_EQ(m.call(&Mpeg::decode_stop, {m.handle, other_word, m.got}), 0u);
    EXPECT_EQ(m.h.read_word(m.got), 0u) << "no decoder yet on this context";
    // The failed decode above did not consume the unit, so the same record still decodes, now into
    // the context's own buffer.
    ASSERT_EQ(m.call(&Mpeg::decode_ycbcr, {m.handle, first, m.ycbcr_word, m.got}), 0u);
    EXPECT_EQ(m.h.read_word(m.got), 1u) << "the unit stayed pending";

    ASSERT_EQ(m.decode_next(), 1u);
    EXPECT_TRUE(m.context().pending_units.empty()) << "a decoded unit is gone";
    // Decoding removed the unit from its record; using the record again without a new take finds
    // nothing.
    EXPECT_EQ(m.call(&Mpeg::decode_ycbcr, {m.handle, m.video_au, m.ycbcr_word, m.got}), kErrorMpegNoAccessUnit);
}

TEST(MovieDecoding, ConversionChecks) {
    MoviePlayer m;
    m.load(KELVRA2_MOVIE_CLIP_RED);
    m.play([&](std::size_t count, std::uint32_t) -> std::optional<PutCall> {
        if (count > 0) return std::nullopt;
        return PutCall{2, 2};
    });
    ASSERT_EQ(m.decode_next(), 1u);
    const std::uint32_t pixels = m.block("pixels", 0x200000 + 64);
    struct Case {
        std::string name;
        std::uint32_t x, y, w, h, stride, mode;
        std::uint32_t expected;
    };
    // The bytes spanned are ((height - 1) x stride + width) x bytes per pixel, at most 0x200000.
    // With 16 rows in a 16-bit mode, a stride of 69904 gives (15 x 69904 + 16) x 2 = 2097152,
    // exactly the limit, and 69905 gives 2097182. Position and size must be multiples of 16, and
    // the rectangle must lie within the picture.
    const Case cases[] = {
        {"the whole picture", 0, 0, 480, 272, 512, 3, 0},
        {"x of 8", 8, 0, 16, 16, 512, 3, kErrorMpegUnknown},
        {"width of 24", 0, 0, 24, 16, 512, 3, kErrorMpegUnknown},
        {"height 0", 0, 0, 16, 0, 512, 3, kErrorMpegUnknown},
        {"past the picture's bottom", 0, 272, 16, 16, 512, 3, kErrorMpegUnknown},
        {"more than 2 MiB", 0, 0, 480, 272, 2048, 3, kErrorMpegUnknown},
        {"exactly 2 MiB", 0, 0, 16, 16, 69904, 0, 0},
        {"one pixel more than 2 MiB", 0, 0, 16, 16, 69905, 0, kErrorMpegUnknown},
        {"a 16-bit mode", 16, 16, 32, 32, 480, 1, 0},
    };
    const std::uint32_t mode_record = m.h.scratch(8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m.h.memory().write32_checked(mode_record + 4, c.mode);
        ASSERT_EQ(m.call(&Mpeg::decode_mode, {m.handle, mode_record}), 0u);
        // Marked anew for each case, so that pixels from an earlier conversion cannot pass for
        // this one's and a refusal shows as an untouched word.
        m.h.memory().write32_checked(pixels, 0xEEEEEEEE);
        EXPECT_EQ(m.convert(c.x, c.y, c.w, c.h, c.stride, pixels), c.expected);
        const std::uint32_t first = m.h.read_word(pixels);
        // Modes 0 and 1 put two pixels into the word. Red fills the low five bits, 0x1F, and mode
        // 1 adds the alpha bit on top, giving 0x801F; mode 3 has one pixel of four bytes.
        const std::uint32_t expected_first = c.expected != 0 ? 0xEEEEEEEE
                                             : c.mode == 3   ? 0xFF0000FF
                                             : c.mode == 1   ? 0x801F801F
                                                             : 0x001F001F;
        EXPECT_EQ(first, expected_first);
    }
    // This relies on the 16-bit mode left by the last case: 16 x 16 x 2 = 512 bytes starting 511
    // before the end of RAM.
    EXPECT_EQ(m.convert(0, 0, 16, 16, 16, kRamEnd - 16 * 16 * 2 + 1), kErrorMpegUnknown) << "runs off the end of RAM";
}

// A picture larger than the game's buffer, or a buffer of another context,
// ends the run.
TEST(MovieDecoding, DecodedPictureMustFitItsBuffer) {
    // The clip is 480 x 272 while the buffer holds 16 x 16. Registering and loading succeed; the
    // mismatch surfaces only when a picture is decoded.
    MoviePlayer m(16, 16);
    m.load(KELVRA2_MOVIE_CLIP_RED);
    m.play([&](std::size_t count, std::uint32_t) -> std::optional<PutCall> {
        if (count > 0) return std::nullopt;
        return PutCall{2, 2};
    });
    EXPECT_THAT(error_of([&] { m.decode_next(); }), StartsWith("Decoded movie exceeds guest YCbCr buffer"));
}

}  // namespace
}  // namespace kelvra2::test::movie

namespace kelvra2::test::movie {
namespace {

// A movie of the red clip with audio frames of the given channel field and
// first payload byte; its audio stream registered and its packets put.
struct AudioMovie : MoviePlayer {
    AudioMovie(std::uint32_t channels, std::uint8_t first_byte, std::size_t frames = 3) {
        MovieOptions options;
        for (std::size_t i = 0; i < frames; ++i) {
            Bytes frame = silent_atrac_frame(channels);
            frame[8] = first_byte;
            options.audio_frames.push_back(frame);
        }
        load(KELVRA2_MOVIE_CLIP_RED, options);
        audio = register_stream(Mpeg::kStreamAudio);
        pcm = block("pcm", Mpeg::kAtracOutputSize);
        // Both streams are registered by now and every packet is put before any unit is taken, so
        // the tests see a full queue and an ended stream.
        play_to_end();
    }

    // Takes the next audio unit and decodes it.
    std::uint32_t decode_next(std::uint32_t reset) {
        // Declaring this overload hides the video version of the base, so decode_next on an
        // AudioMovie means audio.
        const std::uint32_t taken = next_unit(audio, Mpeg::kStreamAudio, audio_au);
        if (taken != 0) return taken;
        // Silence decodes to zeros, so the output area is filled with another byte first;
        // otherwise a decode that wrote nothing could pass.
        std::vector<std::uint8_t> filler(Mpeg::kAtracOutputSize, 0xEE);
        h.memory().copy_in(pcm, filler);
        return call(&Mpeg::decode_atrac, {handle, audio_au, pcm, reset});
    }

    std::vector<std::uint8_t> output() {
        std::vector<std::uint8_t> bytes(Mpeg::kAtracOutputSize);
        h.memory().copy_out(pcm, bytes);
        return bytes;
    }

    std::int32_t audio = 0;
    std::uint32_t pcm = 0;
};

TEST(MovieDecoding, AudioFramesDecodeToEightKilobytesOfPcm) {
    // One channel fills the same 8192 bytes as two.
    for (const std::uint32_t channels : {1u, 2u}) {
        SCOPED_TRACE(channels);
        AudioMovie m(channels, 0x60);
        // Three frames, the last with the reset word set: resetting between frames must not
        // disturb the output.
        for (const std::uint32_t reset : {0u, 0u, 1u}) {
            ASSERT_EQ(m.decode_next(reset), 0u);
            EXPECT_EQ(m.output(), std::vector<std::uint8_t>(Mpeg::kAtracOutputSize, 0)) << "silence, every byte";
            EXPECT_TRUE(m.context().pending_units.empty());
        }
        EXPECT_EQ(m.decode_next(0), kErrorMpegNoAccessUnit) << "every frame taken";
        EXPECT_NE(m.ring_word(12), 0u) << "the video still holds packets";
        // Taking a video unit is enough to release its packets; none of these is decoded.
        while (m.next_unit(m.video, Mpeg::kStreamVideo, m.video_au) == 0) {
        }
        EXPECT_EQ(m.ring_word(12), 0u) << "both kinds taken to the end: every packet back";
    }

    AudioMovie m(2, 0x60);
    EXPECT_EQ(m.call(&Mpeg::decode_atrac, {m.handle, m.audio_au, m.pcm, 0}), kErrorMpegNoAccessUnit);
    ASSERT_EQ(m.next_unit(m.audio, Mpeg::kStreamAudio, m.audio_au), 0u);
    EXPECT_EQ(m.call(&Mpeg::decode_atrac, {m.handle + 4, m.audio_au, m.pcm, 0}), kErrorMpegInvalidValue);
    // The 8192 output bytes would end one byte past RAM. Neither this refusal nor the one before
    // it uses up the unit, so the last call still decodes it.
    EXPECT_EQ(m.call(&Mpeg::decode_atrac, {m.handle, m.audio_au, kRamEnd - 8191, 0}), kErrorMpegInvalidValue);
    EXPECT_EQ(m.call(&Mpeg::decode_atrac, {m.handle, m.audio_au, m.pcm, 0}), 0u);
}

TEST(MovieDecoding, AudioThatCannotBeDecodedEndsTheRun) {
    struct Case {
        std::string name;
        std::uint32_t channels;
        std::uint8_t first_byte;
        std::string message;
    };
    // Both faults pass through packing, the ring and the take, and come out only at the decode.
    // The first stops the decoder's set-up; in the second the top bit of the payload is set, as
    // 0x80 has it and 0x60 does not.
    const Case cases[] = {
        {"a channel field of 3", 3, 0x60, "Cannot initialize movie ATRAC3plus decoder"},
        {"a frame without its start bit", 2, 0x80, "Movie ATRAC3plus frame decode failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioMovie m(c.channels, c.first_byte);
        EXPECT_THAT(error_of([&] { m.decode_next(0); }), StartsWith(c.message));
    }
}

}  // namespace
}  // namespace kelvra2::test::movie
