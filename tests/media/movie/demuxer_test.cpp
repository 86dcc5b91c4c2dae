/*
 * Feeds hand-built MPEG packs to the demultiplexer and compares the video and audio units that
 * come out, with their payloads and timestamps. The table tests go through run_case, where each
 * step pushes one pack or flushes, and both queues are drained only after the last step. The
 * remaining tests drive a demultiplexer directly, because they check return values, the channel
 * count or the overflow flag between pushes. A timestamp of -1 means none throughout, both in the
 * packets going in and in the units expected back.
 */
#include "media/movie/demuxer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/media/movie/support/movie_packer.hpp"

namespace kelvra2::test::movie {
namespace {

using kelvra2::movie::Demuxer;

// A comparable copy of what the demultiplexer returns. The defaults let an expected unit without
// timestamps be written as its payload alone.
struct Unit {
    Bytes payload;
    std::int64_t pts = -1;
    std::int64_t dts = -1;
    bool operator==(const Unit&) const = default;
};

// Lets a failed comparison print something readable. Only the first 12 bytes are shown, which is
// enough to include the tag bytes of a unit from aud3 or aud4. The stream is put back to decimal
// for the timestamps.
std::ostream& operator<<(std::ostream& out, const Unit& unit) {
    out << "{" << unit.payload.size() << " bytes:";
    for (std::size_t i = 0; i < unit.payload.size() && i < 12; ++i) out << ' ' << std::hex << int{unit.payload[i]};
    return out << std::dec << ", pts " << unit.pts << ", dts " << unit.dts << "}";
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Access-unit delimiters with three- and four-byte start codes, and a slice
// header byte pattern to tell units apart.
Bytes aud3(std::uint8_t tag) { return {0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00, 0x01, 0x65, tag, tag}; }
// The extra zero in front turns the first start code into a four-byte one. The unit is 12 bytes
// long then, against 11 from aud3.
Bytes aud4(std::uint8_t tag) { return cat({{0x00}, aud3(tag)}); }

// With a pts but no dts, the tests expect the unit to come out with the dts equal to the pts.
Pes video(Bytes payload, std::int64_t pts = -1, std::int64_t dts = -1) {
    return Pes{kVideoId, std::move(payload), pts, dts, 0};
}
// Wraps the frames in the private stream's own header. Sub-stream 0 is the one the tests expect
// audio from; a packet for sub-stream 1 must give nothing.
Pes audio(Bytes frames, std::int64_t pts = -1, std::uint8_t sub_stream = 0) {
    return Pes{kPrivate1Id, private_payload(frames, sub_stream), pts, -1, 0};
}

// Pops until the queue reports empty, which also removes the units, so a second call returns only
// what was completed in between.
std::vector<Unit> drain(Demuxer& demuxer, bool audio_units) {
    std::vector<Unit> units;
    while (auto unit = audio_units ? demuxer.pop_audio() : demuxer.pop_video()) {
        units.push_back({unit->payload, unit->pts, unit->dts});
    }
    return units;
}

struct Step {
    std::vector<Pes> packets;  // one pack of them; empty: flush
    std::size_t stuffing = 0;  // pack-header stuffing bytes
};

struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<Unit> video;  // after the last step
    std::vector<Unit> audio;
};

// A failed ASSERT leaves only this function, so the remaining cases of the table still run.
void run_case(const Case& c) {
    SCOPED_TRACE(c.name);
    Demuxer demuxer;
    for (const Step& step : c.steps) {
        // An empty packet list is the mark for a flush, so a pack without packets cannot be
        // written as a step.
        if (step.packets.empty()) {
            demuxer.flush();
        } else {
            ASSERT_TRUE(demuxer.push_packet(make_pack(step.packets, step.stuffing)));
        }
    }
    EXPECT_EQ(drain(demuxer, false), c.video);
    EXPECT_EQ(drain(demuxer, true), c.audio);
}

const Step kFlush{};

TEST(Demuxer, CutsVideoAtAccessUnitDelimiters) {
    // Where a unit has no timestamp of its own, it continues from the previous one by 3003 ticks
    // of the 90 kHz clock, one frame at 29.97 per second. In the first case pts goes 9000, 12003,
    // 15006 and dts 6000, 9003, 12006.
    const Case cases[] = {
        {"three- and four-byte start codes; a four-byte one starts its unit at its zero",
         {{{video(cat({aud4(1), aud3(2), aud4(3)}), 9000, 6000)}}, kFlush},
         {{aud4(1), 9000, 6000}, {aud3(2), 12003, 9003}, {aud4(3), 15006, 12006}},
         {}},
        {"bytes in front of the first delimiter are never emitted",
         {{{video(cat({{0x12, 0x34, 0x00, 0x00, 0x01, 0x41}, aud3(1)}), 500)}}, kFlush},
         {{aud3(1), 500, 500}},
         {}},
        {"the last unit waits for the flush",
         {{{video(cat({aud3(1), aud3(2), aud3(3)}))}}},
         {{aud3(1)}, {aud3(2)}},
         {}},
        {"pack stuffing of two bytes puts the first packet at offset 16",
         {{{video(cat({aud3(1), aud3(2)}), 3003)}, 2}, kFlush},
         {{aud3(1), 3003, 3003}, {aud3(2), 6006, 6006}},
         {}},
        {"a unit split across packs keeps the timestamp of its first part",
         {{{video(cat({aud3(1), Bytes(600, 0x11)}), 1000)}},
          {{video(Bytes(700, 0x22))}},
          {{video(aud3(2), 9000)}},
          kFlush},
         {{cat({aud3(1), Bytes(600, 0x11), Bytes(700, 0x22)}), 1000, 1000}, {aud3(2), 9000, 9000}},
         {}},
        {"units before any timestamp get none; after one they count on by a frame",
         {{{video(cat({aud3(1), aud3(2)}))}}, {{video(aud3(3), 90000)}}, {{video(cat({aud3(4), aud3(5)}))}}, kFlush},
         {{aud3(1)}, {aud3(2)}, {aud3(3), 90000, 90000}, {aud3(4), 93003, 93003}, {aud3(5), 96006, 96006}},
         {}},
        {"timestamps keep all 33 bits",
         {{{video(aud3(1), 0x1FFFFFFFF, 0x100000000)}}, kFlush},
         {{aud3(1), 0x1FFFFFFFF, 0x100000000}},
         {}},
        {"padding, other video streams and private sub-stream 1 contribute nothing",
         {{{Pes{kPaddingId, Bytes(40, 0xFF)}, Pes{0xE1, aud3(7), 100}, audio(silent_atrac_frame(), 5, 1),
            video(aud3(1), 200)}},
          kFlush},
         {{aud3(1), 200, 200}},
         {}},
    };
    for (const Case& c : cases) run_case(c);
}

TEST(Demuxer, CutsAudioAtFrameHeaders) {
    const Bytes frame = silent_atrac_frame(2, 744);
    // The demultiplexer returns frames without their 8-byte header, so the expected payload is cut
    // the same way.
    const Bytes payload(frame.begin() + 8, frame.end());
    // A second frame size shows that the length is taken from the header and is not fixed at 744.
    const Bytes small = silent_atrac_frame(1, 16);
    const Bytes small_payload(small.begin() + 8, small.end());
    // A frame without its own timestamp continues by 4179 ticks: 1800 is followed by 5979. In the
    // split cases the first frame keeps 4000 even though its last bytes arrive in a packet stamped
    // 8179.
    const Case cases[] = {
        {"0F D0 28 5C: 744 payload bytes, the header dropped",
         {{{audio(cat({frame, frame}), 1800)}}},
         {},
         {{payload, 1800, 1800}, {payload, 5979, 5979}}},
        {"bytes that start no header are skipped one by one",
         {{{audio(cat({{0x0F, 0x00, 0xD0, 0x55}, small, {0x0F}, small}))}}},
         {},
         {{small_payload}, {small_payload}}},
        {"a frame split across packs waits for its last byte",
         {{{audio(Bytes(frame.begin(), frame.begin() + 300), 4000)}},
          {{audio(Bytes(frame.begin() + 300, frame.end()), 8179)}}},
         {},
         {{payload, 4000, 4000}}},
        {"a timestamp belongs to the first frame that starts at or after its packet",
         {{{audio(Bytes(frame.begin(), frame.begin() + 100), 4000)}},
          {{audio(cat({Bytes(frame.begin() + 100, frame.end()), frame}), 8179)}}},
         {},
         {{payload, 4000, 4000}, {payload, 8179, 8179}}},
    };
    for (const Case& c : cases) run_case(c);

    // The channel count is learned from a frame header, so it is 0 until the first frame has been
    // seen.
    Demuxer demuxer;
    EXPECT_EQ(demuxer.audio_channels(), 0u);
    ASSERT_TRUE(demuxer.push_packet(make_pack(std::vector<Pes>{audio(frame)})));
    EXPECT_EQ(demuxer.audio_channels(), 2u);
}

TEST(Demuxer, RefusesWhatIsNoPack) {
    Demuxer demuxer;
    const Bytes pack = make_pack(std::vector<Pes>{video(aud3(1))});
    // The fixed part of a pack header is 14 bytes, so 13 are one too few to be a pack.
    EXPECT_FALSE(demuxer.push_packet(std::span(pack).first(13)));
    Bytes no_start = pack;
    // Changes the last byte of the pack start code, which makes it the code of a system header.
    no_start[3] = 0xBB;
    EXPECT_FALSE(demuxer.push_packet(no_start));
    // A bare pack header is a pack; a PES cut short by the pack's end keeps
    // the bytes that are there.
    EXPECT_TRUE(demuxer.push_packet(pack_header()));
    Bytes cut = make_pack(std::vector<Pes>{video(cat({aud3(1), aud3(2), Bytes(100, 0x33)}))}, 0, false);
    // Removes half of the 100 filler bytes, so the packet's stated length runs past the end of the
    // pack. The second unit must then end after 50 of them.
    cut.resize(cut.size() - 50);
    EXPECT_TRUE(demuxer.push_packet(cut));
    demuxer.flush();
    EXPECT_EQ(drain(demuxer, false), (std::vector<Unit>{{aud3(1)}, {cat({aud3(2), Bytes(50, 0x33)})}}));
}

// A video stream that never delimits its units is not held without end: past
// the bound its bytes are dropped, the demultiplexer says so, and later
// video is ignored while audio goes on.
TEST(Demuxer, BoundsVideoWithoutDelimiters) {
    Demuxer demuxer;
    const std::size_t chunk = 2000;
    std::size_t pushed = 0;
    // The flag is checked before each push, while the total is still within the bound. Only the
    // push that goes beyond it may set the flag.
    while (pushed <= kelvra2::movie::kMaxPendingVideoBytes) {
        ASSERT_FALSE(demuxer.video_overflowed()) << pushed;
        ASSERT_TRUE(demuxer.push_packet(make_pack(std::vector<Pes>{video(Bytes(chunk, 0x44))})));
        pushed += chunk;
    }
    EXPECT_TRUE(demuxer.video_overflowed());
    // These units are properly delimited, yet none may appear, because the overflow is final for
    // video. The same pack's audio must still give its frame.
    ASSERT_TRUE(
        demuxer.push_packet(make_pack(std::vector<Pes>{video(cat({aud3(1), aud3(2)})), audio(silent_atrac_frame())})));
    demuxer.flush();
    EXPECT_TRUE(drain(demuxer, false).empty());
    EXPECT_EQ(drain(demuxer, true).size(), 1u);

    // The bound is on the bytes of one unit, not on a long stream.
    Demuxer delimited;
    for (std::size_t total = 0; total <= 2 * kelvra2::movie::kMaxPendingVideoBytes; total += chunk) {
        // The delimiter unit takes 11 bytes, so the filler is shortened by that much and each pack
        // carries the same 2000 bytes as before.
        ASSERT_TRUE(delimited.push_packet(make_pack(std::vector<Pes>{video(cat({aud3(1), Bytes(chunk - 11, 0x44)}))})));
        // The units are thrown away here. Taking them out each time keeps the queue short while
        // the stream runs to twice the bound.
        drain(delimited, false);
    }
    EXPECT_FALSE(delimited.video_overflowed());
}

}  // namespace
}  // namespace kelvra2::test::movie
