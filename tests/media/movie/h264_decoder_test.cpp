/*
 * Feeds clips encoded at build time through the H.264 decoder and checks when a picture comes out,
 * with which size, range flag and samples. A clip is split into access units, which go to an
 * opened decoder in stream order; the drain then empties what it still holds. That order is
 * binding: decode and drain give false before open, and decode gives false again once the drain
 * has run dry.
 */
#include "media/movie/h264_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/media/movie/support/movie_packer.hpp"

namespace kelvra2::test::movie {
namespace {

using kelvra2::movie::H264Decoder;
using kelvra2::movie::YuvFrame;

// Every sample of the picture within tolerance of the expected one.
void expect_flat(const YuvFrame& frame, int y, int cb, int cr, int tolerance) {
    const auto near = [tolerance](const std::vector<std::uint8_t>& plane, int value) {
        for (std::uint8_t sample : plane) {
            if (std::abs(int{sample} - value) > tolerance) return false;
        }
        // An empty plane counts as a mismatch, since the loop finds no bad sample in it and a
        // frame that was never filled would pass.
        return !plane.empty();
    };
    EXPECT_TRUE(near(frame.y, y));
    EXPECT_TRUE(near(frame.cb, cb));
    EXPECT_TRUE(near(frame.cr, cr));
}

// Without B-frames every access unit gives its picture at once, and the
// drain finds nothing held back.
TEST(H264Decoder, OnePicturePerUnitWithoutBFrames) {
    const std::vector<Bytes> units = access_units(read_binary_file(KELVRA2_MOVIE_CLIP_RED));
    ASSERT_EQ(units.size(), 6u);
    H264Decoder decoder;
    ASSERT_TRUE(decoder.open());
    for (const Bytes& unit : units) {
        YuvFrame frame;
        ASSERT_TRUE(decoder.decode(unit, frame));
        EXPECT_EQ(frame.width, 480);
        EXPECT_EQ(frame.height, 272);
        EXPECT_FALSE(frame.full_range);
        EXPECT_EQ(frame.y.size(), 480u * 272u);
        EXPECT_EQ(frame.cb.size(), 240u * 136u);
        EXPECT_EQ(frame.cr.size(), 240u * 136u);
        expect_flat(frame, 81, 90, 240, 1);
    }
    YuvFrame frame;
    EXPECT_FALSE(decoder.drain(frame));
}

// With B-frames the decoder holds pictures back; the drain gives them one per
// call, then nothing, and after it no unit is decoded any more.
TEST(H264Decoder, DrainsHeldBackPicturesAfterTheLastUnit) {
    const std::vector<Bytes> units = access_units(read_binary_file(KELVRA2_MOVIE_CLIP_BFRAMES));
    ASSERT_EQ(units.size(), 10u);
    H264Decoder decoder;
    ASSERT_TRUE(decoder.open());
    std::string transcript;
    YuvFrame frame;
    // One letter per unit: two units go in before the first picture comes out, so ten units give
    // eight pictures and the drain owes the other two.
    for (const Bytes& unit : units) transcript += decoder.decode(unit, frame) ? 'P' : '-';
    transcript += " |";
    for (int i = 0; i < 4; ++i) transcript += decoder.drain(frame) ? 'P' : '-';
    EXPECT_EQ(transcript, "--PPPPPPPP |PP--");
    EXPECT_TRUE(decoder.drained());
    EXPECT_FALSE(decoder.decode(units[0], frame));
    // The failed drains and the refused unit leave the size of the last picture in the frame.
    EXPECT_EQ(frame.width, 64);
    EXPECT_EQ(frame.height, 48);
}

TEST(H264Decoder, TellsFullRangeFromLimited) {
    struct Case {
        const char* clip;
        bool full_range;
        int white;
    };
    for (const Case& c : {Case{KELVRA2_MOVIE_CLIP_WHITE, false, 235}, Case{KELVRA2_MOVIE_CLIP_WHITE_FULL, true, 255}}) {
        SCOPED_TRACE(c.clip);
        H264Decoder decoder;
        ASSERT_TRUE(decoder.open());
        YuvFrame frame;
        ASSERT_TRUE(decoder.decode(access_units(read_binary_file(c.clip)).at(0), frame));
        EXPECT_EQ(frame.full_range, c.full_range);
        expect_flat(frame, c.white, 128, 128, 1);
        // Limited-range 235 and full-range 255 must both become 0xFF. A conversion that ignored
        // the flag would turn one of them grey or clip the other's neighbours.
        std::vector<std::uint8_t> out(32 * 32 * 4);
        ASSERT_TRUE(frame.convert(3, 32, 0, 0, 32, 32, out));
        EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0xFF));
    }
}

TEST(H264Decoder, GivesNothingWithoutAPicture) {
    YuvFrame frame;
    H264Decoder closed;
    EXPECT_FALSE(closed.decode(access_units(read_binary_file(KELVRA2_MOVIE_CLIP_RED)).at(0), frame));
    EXPECT_FALSE(closed.drain(frame));
    EXPECT_FALSE(closed.drained()) << "a closed decoder signals nothing";

    H264Decoder decoder;
    ASSERT_TRUE(decoder.open());
    EXPECT_FALSE(decoder.decode({}, frame));
    // The repeated byte holds no start code, so no NAL unit can be found in it.
    const Bytes garbage(300, 0x5A);
    EXPECT_FALSE(decoder.decode(garbage, frame));
    EXPECT_EQ(frame.width, 0) << "nothing was written";
}

}  // namespace
}  // namespace kelvra2::test::movie
