/*
 * Builds small RIFF files in memory and checks what the ATRAC header parser makes of them: which
 * error it returns, or which delay, length, loop and data position it finds. A case is a list of
 * chunks that riff_file joins into bytes; parse then passes on the beginning of those bytes, and
 * the test compares the result code before it looks at the header. Chunks and files can declare a
 * size other than their real one, which lets tiny inputs stand for files of several GiB. The table
 * tests take a new AtracHeader for each case, so no value carries over from the case before.
 */
#include "media/atrac/riff_header.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "media/atrac/atrac_errors.hpp"
#include "runtime/guest_memory.hpp"
#include "tests/kernel/support/kernel_harness.hpp"
#include "tests/media/support/atrac_fixtures.hpp"

namespace kelvra2::audio {
namespace {

using test::atrac3_extradata;
using test::fact_payload;
using test::fmt_payload;
using test::riff_file;
using test::RiffChunk;
using test::smpl_payload;

// Bytes per frame in the ATRAC3plus cases; the data size divided by it gives the number of frames.
constexpr std::uint16_t kAlign = 376;
constexpr std::uint32_t kAccepted = 0;

// Zero bytes are enough, because the parser tests depend on the size of the data and not on its
// content.
std::vector<std::uint8_t> data_of_frames(std::size_t frames, std::size_t align = kAlign) {
    return std::vector<std::uint8_t>(frames * align, 0);
}

// Takes 24 bytes in the file, 8 of chunk header and 16 of payload; the padding sum for the chunk
// that ends at byte 4,096 relies on this.
RiffChunk plus_fmt(std::uint16_t channels = 2, std::uint16_t align = kAlign) {
    return {"fmt ", fmt_payload(kFormatTagAtrac3plus, channels, align)};
}

// The first bytes of the buffer as the library reads them.
std::uint32_t parse(const std::vector<std::uint8_t>& file, AtracHeader& header) {
    // A longer file is cut here, so chunk sizes can point past the bytes the parser has been
    // given. std::min also keeps the span inside a file shorter than the limit.
    const std::size_t n = std::min<std::size_t>(file.size(), kMaxHeaderBytes);
    return parse_atrac_header(std::span(file.data(), n), header);
}

// Each file differs from a playable one in the point its label names, so the expected code can be
// traced to that point.
TEST(AtracRiffHeader, RefusesWhatIsNotAPlayableAtracFile) {
    struct Case {
        const char* label;
        std::vector<std::uint8_t> file;
        std::uint32_t expected;
    };
    // Both files are playable until one byte is changed: byte 0 begins the RIFF mark and byte 8
    // the WAVE mark.
    std::vector<std::uint8_t> not_riff = riff_file({plus_fmt(), {"data", data_of_frames(4)}});
    not_riff[0] = 'X';
    std::vector<std::uint8_t> not_wave = riff_file({plus_fmt(), {"data", data_of_frames(4)}});
    not_wave[8] = 'X';
    // The smallest input that has both marks. One byte less is a short header; all twelve are
    // enough to read the marks but bring no chunks, which is a different error.
    const std::vector<std::uint8_t> twelve = {'R', 'I', 'F', 'F', 8, 0, 0, 0, 'W', 'A', 'V', 'E'};
    // The data with no frames gives 0 - 368 samples, a negative length, and is refused. The LIST
    // chunk of 4,052 bytes ends at 12 + 24 + 8 + 4,052 = 4,096. The one of size 0xFFFFFFF8 has its
    // payload at 44; added in 32 bits that gives 36, the position of its own header, so a walk
    // that wrapped would never get past it.
    const Case cases[] = {
        {"eleven bytes", std::vector<std::uint8_t>(twelve.begin(), twelve.end() - 1), kAtracErrorShortHeader},
        {"twelve bytes", twelve, kAtracErrorNotAtracFile},
        {"not RIFF", not_riff, kAtracErrorNotAtracFile},
        {"not WAVE", not_wave, kAtracErrorNotAtracFile},
        {"PCM", riff_file({{"fmt ", fmt_payload(1, 2, 4)}, {"data", data_of_frames(4)}}), kAtracErrorUnknownFormat},
        {"no format chunk", riff_file({{"data", data_of_frames(4)}}), kAtracErrorNotAtracFile},
        {"short format chunk ignored",
         riff_file({{"fmt ", std::vector<std::uint8_t>(14, 0)}, {"data", data_of_frames(4)}}), kAtracErrorNotAtracFile},
        {"no data chunk", riff_file({plus_fmt()}), kAtracErrorNotAtracFile},
        {"no channels", riff_file({plus_fmt(0), {"data", data_of_frames(4)}}), kAtracErrorUnusableFormat},
        {"three channels", riff_file({plus_fmt(3), {"data", data_of_frames(4)}}), kAtracErrorUnusableFormat},
        {"block alignment 0", riff_file({plus_fmt(2, 0), {"data", data_of_frames(4)}}), kAtracErrorUnusableFormat},
        {"data shorter than the codec delay", riff_file({plus_fmt(2, kAlign), {"data", {}}}), kAtracErrorNotAtracFile},
        {"fact of 0 samples", riff_file({plus_fmt(), {"fact", fact_payload(0, 0)}, {"data", data_of_frames(4)}}),
         kAtracErrorNotAtracFile},
        // A chunk before the data that ends past the first 4,096 bytes.
        {"chunk beyond the bytes read",
         riff_file({plus_fmt(), {"LIST", std::vector<std::uint8_t>(4096, 0)}, {"data", data_of_frames(4)}}),
         kAtracErrorShortHeader},
        // A chunk that ends exactly at byte 4,096: the data chunk header lies
        // beyond the bytes read.
        {"data chunk beyond the bytes read",
         riff_file(
             {plus_fmt(), {"LIST", std::vector<std::uint8_t>(4096 - 12 - 24 - 8, 0)}, {"data", data_of_frames(4)}}),
         kAtracErrorNotAtracFile},
        // A chunk size near 4 GiB must not wrap the walk round.
        {"chunk size near 4 GiB", riff_file({plus_fmt(), {"LIST", {}, 0xFFFFFFF8u}, {"data", data_of_frames(4)}}),
         kAtracErrorShortHeader},
        {"fact offset beyond every frame",
         riff_file({plus_fmt(), {"fact", fact_payload(100, 0xFFFFFFFFu)}, {"data", data_of_frames(4)}}),
         kAtracErrorNotAtracFile},
    };
    for (const Case& c : cases) {
        AtracHeader header;
        // Both codes go through hex so that a failure prints them in the form error codes are
        // written in.
        EXPECT_EQ(test::hex(parse(c.file, header)), test::hex(c.expected)) << c.label;
    }
}

// The last playable sample is the smaller of two lengths, less one: the fact count, and the
// samples in whole frames minus the delay.
TEST(AtracRiffHeader, PlayableLengthFromFramesAndFact) {
    struct Case {
        const char* label;
        std::vector<RiffChunk> chunks;
        // Samples to drop before the first playable one: 368 for ATRAC3plus or 69 for ATRAC3, plus
        // the fact offset if there is one.
        std::int64_t delay;
        // Inclusive and counted from the end of the delay, so a fact of 5,000 samples gives 4,999.
        std::int32_t end_sample;
    };
    // Ten ATRAC3plus frames give 10 * 2,048 - 368 = 20,112 samples, so the last is 20,111 and a
    // fact of 99,999 changes nothing. An offset of 1,000 lowers that to 19,111. Nine frames and
    // 100 bytes count as nine: 18,432 - 368 - 1 = 18,063. ATRAC3 frames hold 1,024 samples: 10,240
    // - 69 - 1 = 10,170.
    const Case cases[] = {
        {"ten frames without fact", {plus_fmt(), {"data", data_of_frames(10)}}, 368, 20111},
        {"fact with offset 0", {plus_fmt(), {"fact", fact_payload(5000, 0)}, {"data", data_of_frames(10)}}, 368, 4999},
        {"fact without offset",
         {plus_fmt(), {"fact", fact_payload(5000, std::nullopt)}, {"data", data_of_frames(10)}},
         368,
         4999},
        {"fact beyond the data",
         {plus_fmt(), {"fact", fact_payload(99999, 0)}, {"data", data_of_frames(10)}},
         368,
         20111},
        {"fact offset adds to the delay",
         {plus_fmt(), {"fact", fact_payload(99999, 1000)}, {"data", data_of_frames(10)}},
         1368,
         19111},
        {"a partial frame does not count",
         {plus_fmt(), {"data", std::vector<std::uint8_t>(9 * kAlign + 100, 0)}},
         368,
         18063},
        {"ATRAC3",
         {{"fmt ", fmt_payload(kFormatTagAtrac3, 2, 384, atrac3_extradata())}, {"data", data_of_frames(10, 384)}},
         69,
         10170},
        {"a later fact replaces an earlier one",
         {plus_fmt(), {"fact", fact_payload(100, 0)}, {"fact", fact_payload(200, 0)}, {"data", data_of_frames(10)}},
         368,
         199},
    };
    for (const Case& c : cases) {
        AtracHeader header;
        // A refused file ends the test here, since the header fields below have a meaning only
        // after acceptance.
        ASSERT_EQ(parse(riff_file(c.chunks), header), kAccepted) << c.label;
        EXPECT_EQ(header.delay, c.delay) << c.label;
        EXPECT_EQ(header.end_sample, c.end_sample) << c.label;
    }
}

TEST(AtracRiffHeader, FieldsOfTheFormatAndDataChunks) {
    // The same bytes go into the format chunk and are expected back unchanged in the header.
    const std::vector<std::uint8_t> extradata = atrac3_extradata(true);
    // The LIST payload of three bytes ends at 23, but the next chunk starts at 24. A walk that
    // left out the padding byte would misread the format chunk.
    const std::vector<std::uint8_t> file = riff_file({{"LIST", {1, 2, 3}},
                                                      {"fmt ", fmt_payload(kFormatTagAtrac3, 1, 192, extradata)},
                                                      {"data", data_of_frames(3, 192)}});
    AtracHeader header;
    ASSERT_EQ(parse(file, header), kAccepted);
    EXPECT_FALSE(header.atrac3plus);
    EXPECT_EQ(header.channels, 1u);
    EXPECT_EQ(header.block_align, 192u);
    EXPECT_EQ(header.extradata, extradata);
    // "RIFF" size "WAVE", the odd chunk padded to 4 bytes, fmt of 32.
    EXPECT_EQ(header.data_offset, 12u + 8 + 4 + 8 + 32 + 8);
    EXPECT_EQ(header.data_size, 3u * 192);
    // Agrees with the real size because riff_file is given no other RIFF size here; the parser
    // adds the 8 bytes of the RIFF header to the declared one.
    EXPECT_EQ(header.file_size, file.size());
    // Without a sample chunk both ends of the loop are -1, as 0 would be a valid start.
    EXPECT_EQ(header.loop_start, -1);
    EXPECT_EQ(header.loop_end, -1);
}

TEST(AtracRiffHeader, SizesFromTheGuestNeverOverflow) {
    // A data size of almost 4 GiB in frames of one byte would hold 2^43
    // samples: more than any sample position can reach.
    AtracHeader header;
    EXPECT_EQ(parse(riff_file({plus_fmt(2, 1), {"data", {}, 0xFFFFFFFFu}}), header), kAtracErrorNotAtracFile);
    // The same size with a fact chunk that says how much is playable.
    ASSERT_EQ(
        parse(riff_file({plus_fmt(2, 1), {"fact", fact_payload(0x7FFFFFFF, 0)}, {"data", {}, 0xFFFFFFFFu}}), header),
        kAccepted);
    // The fact count of 0x7FFFFFFF is the smaller length, and its last sample still fits the
    // signed 32-bit field.
    EXPECT_EQ(header.end_sample, 0x7FFFFFFE);
    // A RIFF size at the top of 32 bits gives a file larger than 4 GiB.
    ASSERT_EQ(parse(riff_file({plus_fmt(), {"data", data_of_frames(2)}}, 0xFFFFFFFFu), header), kAccepted);
    // 0xFFFFFFFF + 8 needs 33 bits; a 32-bit sum would give 7.
    EXPECT_EQ(header.file_size, 0x100000007u);
}

// Loop points are stored from the start of the fact offset, so 1000..5000 with an offset of 100
// becomes 900..4900. An end past the last sample is clamped, while a start that turns negative or
// lies after the end drops the whole loop.
TEST(AtracRiffHeader, LoopFromTheSampleChunk) {
    struct Case {
        const char* label;
        std::vector<RiffChunk> extra;  // between fmt and data
        std::int32_t loop_start, loop_end;
    };
    // The short chunk is filled with ones rather than zeros, so its loop count is not zero and its
    // length of 59 bytes, one less than a header of 36 and a loop of 24 need, is what rules it
    // out.
    const Case cases[] = {
        {"loop inside", {{"smpl", smpl_payload(1000, 5000)}}, 1000, 5000},
        {"loop made relative to the fact offset",
         {{"fact", fact_payload(20000, 100)}, {"smpl", smpl_payload(1000, 5000)}},
         900,
         4900},
        {"start below the fact offset ignored",
         {{"fact", fact_payload(20000, 2000)}, {"smpl", smpl_payload(1000, 5000)}},
         -1,
         -1},
        {"end beyond the last sample clamped", {{"smpl", smpl_payload(1000, 900000)}}, 1000, 20111},
        {"start after end ignored", {{"smpl", smpl_payload(5000, 1000)}}, -1, -1},
        {"no loops in the chunk", {{"smpl", smpl_payload(1000, 5000, 0)}}, -1, -1},
        {"only the first chunk with a loop", {{"smpl", smpl_payload(10, 20)}, {"smpl", smpl_payload(30, 40)}}, 10, 20},
        {"short sample chunk ignored", {{"smpl", std::vector<std::uint8_t>(59, 1)}}, -1, -1},
    };
    for (const Case& c : cases) {
        std::vector<RiffChunk> chunks = {plus_fmt()};
        chunks.insert(chunks.end(), c.extra.begin(), c.extra.end());
        // Ten frames put the last sample at 20,111, the value the clamped case expects.
        chunks.push_back({"data", data_of_frames(10)});
        AtracHeader header;
        ASSERT_EQ(parse(riff_file(chunks), header), kAccepted) << c.label;
        EXPECT_EQ(header.loop_start, c.loop_start) << c.label;
        EXPECT_EQ(header.loop_end, c.loop_end) << c.label;
    }
}

}  // namespace
}  // namespace kelvra2::audio
