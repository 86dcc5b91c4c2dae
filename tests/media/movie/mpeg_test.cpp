/*
 * Checks the player call by call, from sizes and the ring record to taking access units, with
 * small hand-made packs in place of real clips. A put asks the guest callback for packets, splits
 * what it wrote into units and queues them; taking a unit fills a guest record and may hand
 * packets back to the ring. Most state is visible in guest memory, so the tests read the ring's
 * words directly and also write them to reach a state without playing up to it. A ring must be
 * constructed, the player initialized and a context created before puts work.
 */
#include "media/movie/mpeg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/media/movie/support/movie_packer.hpp"
#include "tests/media/movie/support/player_harness.hpp"

namespace kelvra2::test::movie {
namespace {

using kelvra2::movie::kErrorMpegInvalidValue;
using kelvra2::movie::kErrorMpegNoAccessUnit;
using kelvra2::movie::kErrorMpegUnknown;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Guest addresses outside guest memory, and ranges that run off its end.
constexpr std::uint32_t kNowhere = 0x00000100;
constexpr std::uint32_t kRamEnd = 0x0A000000;

// A pack with one video access unit, told apart by its tag byte.
Bytes video_pack(std::uint8_t tag, std::int64_t pts = -1) {
    // The payload is an access-unit delimiter followed by one slice, 12 bytes in all. Nothing in
    // it marks its own end: the unit is complete only when the delimiter of the next video pack
    // arrives or the stream is flushed.
    Pes pes{kVideoId, {0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00, 0x01, 0x65, tag, tag, tag}, pts, -1, 0};
    return make_pack(std::span<const Pes>(&pes, 1));
}

// A pack with one whole audio frame.
Bytes audio_pack(std::int64_t pts = -1) {
    // An audio frame is complete within its own pack, so unlike video it can be taken without
    // waiting for the next one.
    Pes pes{kPrivate1Id, private_payload(silent_atrac_frame()), pts, -1, 0};
    return make_pack(std::span<const Pes>(&pes, 1));
}

// Runs the game's thread and gives the error that ended the run.
std::string run_error(PlayerHarness& p, std::function<std::optional<PutCall>(std::size_t, std::uint32_t)> next) {
    try {
        const std::string stopped = p.play(std::move(next));
        // The prefix keeps a run that ended normally from matching an expected error message at
        // its start.
        return "stopped: " + stopped;
    } catch (const quennivar::Error& error) {
        return error.what();
    }
}

// Turns a list of puts into the function that play asks for the next one; past the end of the list
// it gives nothing, which ends the thread. The list is captured by value because the function
// outlives this call.
std::function<std::optional<PutCall>(std::size_t, std::uint32_t)> puts(std::vector<PutCall> calls) {
    return [calls](std::size_t index, std::uint32_t) -> std::optional<PutCall> {
        if (index >= calls.size()) return std::nullopt;
        return calls[index];
    };
}

// ---- Sizes and the ring record ----

TEST(MpegPlayer, SizeQueries) {
    PlayerHarness p;
    EXPECT_EQ(p.call(&Mpeg::query_memory_size, {}), 0x10000u);
    struct Case {
        std::uint32_t packets;
        std::uint32_t expected;
    };
    // Each packet costs 2152 bytes. 997901 x 2152 = 2147482952 still fits a signed 32-bit number;
    // one packet more gives 2147485104, which does not, and is refused.
    for (const Case& c : {Case{0, 0}, Case{1, 2152}, Case{997901, 2147482952u}, Case{997902, kErrorMpegInvalidValue},
                          Case{0xFFFFFFFF, kErrorMpegInvalidValue}}) {
        EXPECT_EQ(p.call(&Mpeg::ringbuffer_memory_size, {c.packets}), c.expected) << c.packets;
    }

    p.create();
    // Both words start with a filler, so the sizes read back must come from the call.
    const std::uint32_t es = p.h.word(0xEEEE);
    const std::uint32_t pcm = p.h.word(0xEEEE);
    EXPECT_EQ(p.call(&Mpeg::audio_buffer_sizes, {p.handle, es, pcm}), 0u);
    EXPECT_EQ(p.h.read_word(es), 2112u);
    EXPECT_EQ(p.h.read_word(pcm), 8192u);
    EXPECT_EQ(p.call(&Mpeg::audio_buffer_sizes, {p.handle + 4, es, pcm}), kErrorMpegInvalidValue);
    EXPECT_EQ(p.call(&Mpeg::audio_buffer_sizes, {p.handle, es, kNowhere}), kErrorMpegInvalidValue);
}

TEST(MpegPlayer, RingConstructBoundaries) {
    struct Case {
        std::string name;
        std::int32_t capacity;
        std::int64_t size_delta;  // the data size is capacity x 2152 plus this
        bool record_addressable;
        std::uint32_t data;  // 0: the fixture's ring data
        std::uint32_t expected;
    };
    // The given size must be at least capacity x 2152 = 34432 bytes, but only capacity x 2048 =
    // 32768 bytes are checked against the end of RAM. That is why the last case is accepted
    // although its stated size reaches past the end.
    const Case cases[] = {
        {"exactly capacity x 2152", 16, 0, true, 0, 0},
        {"one byte short", 16, -1, true, 0, kErrorMpegInvalidValue},
        {"negative capacity", -1, 0x10000, true, 0, kErrorMpegInvalidValue},
        {"record outside memory", 16, 0, false, 0, kErrorMpegInvalidValue},
        {"data runs off the end of RAM", 16, 0, true, kRamEnd - 16 * 2048 + 1, kErrorMpegInvalidValue},
        {"data ends at the end of RAM", 16, 0, true, kRamEnd - 16 * 2048, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerHarness p;
        std::vector<std::uint8_t> filler(Mpeg::kRingRecordSize, 0xEE);
        p.h.memory().copy_in(p.ring, filler);
        const std::uint32_t record = c.record_addressable ? p.ring : kNowhere;
        const std::uint32_t data = c.data != 0 ? c.data : p.ring_data;
        // A negative capacity counts as 0 here, so its size becomes 0x10000. The size is then
        // plausible and the capacity alone can cause the refusal.
        const auto size = static_cast<std::uint32_t>(std::max<std::int64_t>(0, c.capacity) * 2152 + c.size_delta);
        EXPECT_EQ(p.call(&Mpeg::ringbuffer_construct,
                         {record, static_cast<std::uint32_t>(c.capacity), data, size, p.callback, 0xA46}),
                  c.expected);
        if (c.expected != 0) {
            EXPECT_EQ(p.ring_word(0), 0xEEEEEEEEu) << "nothing written";
            continue;
        }
        // The record word by word: capacity, three counters at 4, 8 and 12, packet size, data
        // start, callback, its argument, data end, an unused 0, the context handle at 40 and the
        // gp at 44. The handle stays 0 until a context is created on the ring.
        const std::vector<std::uint32_t> expected = {
            16, 0, 0, 0, 2048, data, p.callback, 0xA46, data + 16 * 2048, 0, 0, PlayerHarness::kGp};
        for (std::uint32_t i = 0; i < expected.size(); ++i) EXPECT_EQ(p.ring_word(4 * i), expected[i]) << 4 * i;
    }
}

TEST(MpegPlayer, RingFreePacketsAndDestruct) {
    PlayerHarness p;
    p.create();
    EXPECT_EQ(p.call(&Mpeg::ringbuffer_free_packets, {p.ring}), 16u);
    // Offset 12 counts the packets held, and the free count is capacity minus that: 16 - 5 = 11.
    // Holding 17 of 16 is impossible, so it gives an error and not a negative count.
    p.h.memory().write32_checked(p.ring + 12, 5);
    EXPECT_EQ(p.call(&Mpeg::ringbuffer_free_packets, {p.ring}), 11u);
    p.h.memory().write32_checked(p.ring + 12, 17);
    EXPECT_EQ(p.call(&Mpeg::ringbuffer_free_packets, {p.ring}), kErrorMpegInvalidValue);
    EXPECT_EQ(p.call(&Mpeg::ringbuffer_free_packets, {kNowhere}), kErrorMpegInvalidValue);
    EXPECT_EQ(p.call(&Mpeg::ringbuffer_destruct, {kNowhere}), kErrorMpegInvalidValue);
    EXPECT_EQ(p.call(&Mpeg::ringbuffer_destruct, {p.ring}), 0u);
    for (std::uint32_t offset = 0; offset < Mpeg::kRingRecordSize; offset += 4) EXPECT_EQ(p.ring_word(offset), 0u);
}

// ---- Contexts ----

TEST(MpegPlayer, CreateWritesTheContextHeaderAndLinksTheRing) {
    PlayerHarness p;
    // Built step by step and not through the fixture's create, so that a context can be asked for
    // before init. Constructing a ring does not need init.
    EXPECT_EQ(p.call(&Mpeg::ringbuffer_construct,
                     {p.ring, 16, p.ring_data, 16 * 2152, p.callback, PlayerHarness::kCallbackArgument}),
              0u);
    const std::uint32_t create_args[] = {p.handle, p.work, Mpeg::kWorkBufferSize, p.ring};
    EXPECT_EQ(p.call(&Mpeg::create_context, {p.handle, p.work, Mpeg::kWorkBufferSize, p.ring}), kErrorMpegInvalidValue)
        << "before init";
    EXPECT_EQ(p.call(&Mpeg::init, {}), 0u);
    // One byte less than the 0x10000 the work area needs.
    EXPECT_EQ(p.call(&Mpeg::create_context, {p.handle, p.work, 0xFFFF, p.ring}), kErrorMpegInvalidValue);
    EXPECT_EQ(p.call(&Mpeg::create_context, {kNowhere, p.work, 0x10000, p.ring}), kErrorMpegInvalidValue);
    // The work area would end one byte past RAM.
    EXPECT_EQ(p.call(&Mpeg::create_context, {p.handle, kRamEnd - 0xFFFF, 0x10000, p.ring}), kErrorMpegInvalidValue);
    EXPECT_EQ(p.call(&Mpeg::create_context, {p.handle, p.work, 0x10000, kNowhere}), kErrorMpegInvalidValue);
    // None of the refused calls may leave a context behind or write to the handle word.
    EXPECT_EQ(p.mpeg.find_context(p.handle), nullptr);
    EXPECT_EQ(p.h.read_word(p.handle), 0u);

    EXPECT_EQ(p.call(&Mpeg::create_context, {create_args[0], create_args[1], create_args[2], create_args[3]}), 0u);
    // The handle word receives this address, 48 bytes into the work area, but the player's calls
    // are given the address of the handle word and not this one.
    const std::uint32_t header = p.work + 48;
    EXPECT_EQ(p.h.read_word(p.handle), header);
    // The last two words are the ring record and the end of its data, 16 x 2048 bytes after its
    // start. The ring in turn stores the handle at offset 40, so either side leads to the other.
    const std::vector<std::uint32_t> words = {0x4D42494C, 0x00474550, 0x00313030,
                                              0xFFFFFFFF, p.ring,     p.ring_data + 16 * 2048};
    for (std::uint32_t i = 0; i < words.size(); ++i) EXPECT_EQ(p.h.read_word(header + 4 * i), words[i]) << i;
    EXPECT_EQ(p.h.read_word(p.work), 0u) << "the first 48 bytes stay the game's";
    EXPECT_EQ(p.ring_word(40), p.handle);
    const Mpeg::Context& context = p.context();
    EXPECT_EQ(context.address, header);
    EXPECT_EQ(context.ring, p.ring);
    // These defaults hold until a header is queried: video is assumed present and audio absent,
    // which decides who holds packets back later on.
    EXPECT_EQ(context.pixel_mode, 3u);
    EXPECT_TRUE(context.has_video);
    EXPECT_FALSE(context.has_audio);
}

// A second create under the same handle word starts over; stream ids come
// from one counter for the whole player.
TEST(MpegPlayer, CreateTwiceReplacesTheContext) {
    PlayerHarness p;
    p.create();
    EXPECT_EQ(p.register_stream(Mpeg::kStreamVideo), 1);
    EXPECT_EQ(p.call(&Mpeg::allocate_es_buffer, {p.handle}), 1u);
    EXPECT_EQ(p.call(&Mpeg::create_context, {p.handle, p.work, Mpeg::kWorkBufferSize, p.ring}), 0u);
    EXPECT_TRUE(p.context().streams.empty());
    // Stream 1 belonged to the replaced context. Ids are handed out by the player, but each
    // context knows only its own streams.
    EXPECT_EQ(p.next_unit(1, Mpeg::kStreamVideo, p.video_au), kErrorMpegUnknown);
    EXPECT_EQ(p.call(&Mpeg::allocate_es_buffer, {p.handle}), 1u) << "the slots are free again";
    EXPECT_EQ(p.register_stream(Mpeg::kStreamVideo), 2);
}

TEST(MpegPlayer, DeleteUnlinksTheRing) {
    PlayerHarness p;
    p.create();
    EXPECT_EQ(p.call(&Mpeg::delete_context, {p.handle + 4}), kErrorMpegUnknown);
    EXPECT_EQ(p.call(&Mpeg::delete_context, {p.handle}), 0u);
    EXPECT_EQ(p.ring_word(40), 0u);
    EXPECT_EQ(p.mpeg.find_context(p.handle), nullptr);
    EXPECT_EQ(p.call(&Mpeg::delete_context, {p.handle}), kErrorMpegUnknown);
    // The ring record itself is still valid; the put fails because the handle at offset 40 was
    // cleared.
    EXPECT_EQ(p.call(&Mpeg::ringbuffer_put, {p.ring, 4, 4}), kErrorMpegUnknown) << "the ring has no context";

    // Finish drops every context but keeps the stream counter.
    p.create();
    EXPECT_EQ(p.register_stream(Mpeg::kStreamAudio), 1);
    EXPECT_EQ(p.call(&Mpeg::finish, {}), 0u);
    EXPECT_FALSE(p.mpeg.initialized());
    EXPECT_EQ(p.mpeg.find_context(p.handle), nullptr);
    // Creating runs init again after the finish. The counter goes on, so the next id is 2 and an
    // id from before the finish is not handed out twice.
    p.create();
    EXPECT_EQ(p.register_stream(Mpeg::kStreamAudio), 2);
}

// ---- The PSMF header ----

TEST(MpegPlayer, PsmfHeaderValidation) {
    struct Case {
        std::string name;
        std::string version;
        std::uint32_t offset;
        std::uint32_t size;
        bool valid;
    };
    // Valid are versions 0012 to 0015 with an offset and a size that are non-zero multiples of
    // 2048 and whose sum fits 32 bits: 0xFFFFF000 + 0x800 = 0xFFFFF800 fits, 0xFFFFF800 + 0x1000
    // does not.
    const Case cases[] = {
        {"version 0015", "0015", 2048, 4096, true},
        {"version 0012", "0012", 0x1000, 0x800, true},
        {"version 0014", "0014", 2048, 2048, true},
        {"version 0016", "0016", 2048, 4096, false},
        {"version 0011", "0011", 2048, 4096, false},
        {"offset 0x1000 and size 0", "0015", 0x1000, 0, false},
        {"offset 0x100", "0015", 0x100, 4096, false},
        {"offset 0", "0015", 0, 4096, false},
        {"size not a multiple of 2048", "0015", 2048, 0x801, false},
        {"offset plus size overflows", "0015", 0xFFFFF800, 0x1000, false},
        {"offset plus size at the limit", "0015", 0xFFFFF000, 0x800, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerHarness p;
        p.create();
        // The two numbers stand for the header fields of offset and size. Each has its own query,
        // but both queries validate the whole header, so every case goes through both.
        for (const std::uint32_t field : {8u, 12u}) {
            p.h.memory().write32_checked(p.result, 0xEEEEEEEE);
            p.h.memory().copy_in(p.header, psmf_header({c.version, c.offset, c.size, {kVideoId}}));
            const std::uint32_t v0 = field == 8 ? p.call(&Mpeg::query_stream_offset, {p.handle, p.header, p.result})
                                                : p.call(&Mpeg::query_stream_size, {p.header, p.result});
            EXPECT_EQ(v0, c.valid ? 0 : kErrorMpegUnknown);
            // A header that is readable but invalid sets the result to 0. An unreadable address,
            // tested below, leaves the result as it was.
            EXPECT_EQ(p.h.read_word(p.result), !c.valid ? 0 : field == 8 ? c.offset : c.size);
        }
    }

    PlayerHarness p;
    p.create();
    p.h.memory().copy_in(p.header, psmf_header({"0015", 2048, 4096, {kVideoId}}));
    // Spoils the last letter of the magic and leaves the rest of the header valid.
    p.h.memory().write8_checked(p.header + 3, 'G');
    EXPECT_EQ(p.call(&Mpeg::query_stream_size, {p.header, p.result}), kErrorMpegUnknown) << "not PSMF";
    p.h.memory().write32_checked(p.result, 0xEEEEEEEE);
    // The header is read as 2048 bytes, and from here the last one would lie past RAM.
    EXPECT_EQ(p.call(&Mpeg::query_stream_size, {kRamEnd - 2047, p.result}), kErrorMpegInvalidValue);
    EXPECT_EQ(p.call(&Mpeg::query_stream_size, {p.header, kNowhere}), kErrorMpegInvalidValue);
    EXPECT_EQ(p.h.read_word(p.result), 0xEEEEEEEEu) << "a range error writes nothing";
    EXPECT_EQ(p.call(&Mpeg::query_stream_offset, {p.handle + 4, p.header, p.result}), kErrorMpegUnknown);
}

TEST(MpegPlayer, StreamTableSaysWhichKindsTheMovieHas) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> ids;
        bool video, audio;
    };
    // Ids 0xE0 and 0xE3 count as video and 0xBD, private stream 1, as audio; 0xBF sets neither
    // flag. The table holds up to 64 entries.
    const Case cases[] = {
        {"no streams", {}, false, false},
        {"video", {0xE0}, true, false},
        {"another video id and audio", {0xE3, 0xBD}, true, true},
        {"private stream 2 is no audio", {0xBF, 0xBD}, false, true},
        {"64 entries", std::vector<std::uint8_t>(64, 0xBD), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerHarness p;
        p.create();
        EXPECT_EQ(p.query({"0015", 2048, 6 * 2048, c.ids}), 0u);
        EXPECT_EQ(p.context().has_video, c.video);
        EXPECT_EQ(p.context().has_audio, c.audio);
        // The header's size in packets, 6 x 2048 / 2048. Later puts use it as the length of the
        // movie.
        EXPECT_EQ(p.context().stream_packets, 6u);
    }
    PlayerHarness p;
    p.create();
    EXPECT_THROW(
        {
            try {
                // One entry more than the table allows ends the run instead of giving an error
                // code. The message is compared in the inner catch and the error thrown on, so
                // that both its text and its type are checked.
                p.query({"0015", 2048, 2048, std::vector<std::uint8_t>(65, 0xE0)});
            } catch (const quennivar::Error& error) {
                EXPECT_STREQ(error.what(), "Invalid PSMF stream table");
                throw;
            }
        },
        quennivar::Error);
}

// ---- Streams, buffers, records and modes ----

TEST(MpegPlayer, StreamsAndElementaryStreamSlots) {
    PlayerHarness p;
    p.create();
    // Types 0 to 2 and channel numbers 0 to 15 are accepted. The refused calls use up no id, as
    // the first good one still gets 1.
    EXPECT_EQ(p.call(&Mpeg::register_stream, {p.handle, 3, 0}), kErrorMpegUnknown);
    EXPECT_EQ(p.call(&Mpeg::register_stream, {p.handle, 0, 16}), kErrorMpegUnknown);
    EXPECT_EQ(p.call(&Mpeg::register_stream, {p.handle + 4, 0, 0}), kErrorMpegUnknown);
    EXPECT_EQ(p.call(&Mpeg::register_stream, {p.handle, 0, 15}), 1u) << "the first id after start-up";
    EXPECT_EQ(p.call(&Mpeg::register_stream, {p.handle, 2, 0}), 2u) << "type 2 is accepted";
    EXPECT_EQ(p.call(&Mpeg::unregister_stream, {p.handle, 2}), 0u);
    EXPECT_EQ(p.call(&Mpeg::unregister_stream, {p.handle, 2}), kErrorMpegUnknown);
    EXPECT_EQ(p.call(&Mpeg::unregister_stream, {p.handle + 4, 1}), kErrorMpegUnknown);

    // There are two slots, numbered from 1. When both are in use the call gives 0, which is not
    // one of the error codes, and a freed slot is handed out again.
    EXPECT_EQ(p.call(&Mpeg::allocate_es_buffer, {p.handle}), 1u);
    EXPECT_EQ(p.call(&Mpeg::allocate_es_buffer, {p.handle}), 2u);
    EXPECT_EQ(p.call(&Mpeg::allocate_es_buffer, {p.handle}), 0u);
    EXPECT_EQ(p.call(&Mpeg::free_es_buffer, {p.handle, 3}), kErrorMpegUnknown);
    EXPECT_EQ(p.call(&Mpeg::free_es_buffer, {p.handle, 1}), 0u);
    EXPECT_EQ(p.call(&Mpeg::free_es_buffer, {p.handle, 1}), kErrorMpegUnknown) << "already free";
    EXPECT_EQ(p.call(&Mpeg::allocate_es_buffer, {p.handle}), 1u);
    EXPECT_EQ(p.call(&Mpeg::allocate_es_buffer, {p.handle + 4}), kErrorMpegUnknown);
}

TEST(MpegPlayer, AccessUnitRecordInit) {
    PlayerHarness p;
    p.create();
    EXPECT_EQ(p.call(&Mpeg::allocate_es_buffer, {p.handle}), 1u);
    const std::uint32_t es_buffer = p.h.scratch(Mpeg::kEsBufferSize);
    struct Case {
        std::string name;
        std::uint32_t handle, buffer, record, expected;
    };
    // The buffer argument is either the number of a slot in use or the address of 2112 bytes of
    // guest memory. Slot 2 was never allocated, and from kRamEnd - 2111 the range ends one byte
    // past RAM.
    const Case cases[] = {
        {"a used slot", p.handle, 1, p.video_au, 0},
        {"a free slot", p.handle, 2, p.video_au, kErrorMpegInvalidValue},
        {"a buffer address", p.handle, es_buffer, p.video_au, 0},
        {"a buffer one byte short of memory", p.handle, kRamEnd - 2111, p.video_au, kErrorMpegInvalidValue},
        {"a record outside memory", p.handle, 1, kNowhere, kErrorMpegInvalidValue},
        {"an unknown context", p.handle + 4, 1, p.video_au, kErrorMpegInvalidValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> filler(Mpeg::kAccessUnitRecordSize, 0xEE);
        p.h.memory().copy_in(p.video_au, filler);
        EXPECT_EQ(p.call(&Mpeg::init_access_unit, {c.handle, c.buffer, c.record}), c.expected);
        // Two timestamps of two words each, all bits set while unset, then the buffer argument as
        // given and a size of 0. A refused call must leave all six words alone.
        const std::vector<std::uint32_t> written = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, c.buffer, 0};
        for (std::uint32_t i = 0; i < 6; ++i) {
            EXPECT_EQ(p.h.read_word(p.video_au + 4 * i), c.expected == 0 ? written[i] : 0xEEEEEEEE) << i;
        }
    }
}

TEST(MpegPlayer, DecodeModeSetsThePixelFormat) {
    PlayerHarness p;
    p.create();
    const std::uint32_t mode = p.h.scratch(8);
    struct Case {
        std::uint32_t word, expected, pixel_mode;
    };
    // The order of the cases matters, since the context keeps its mode between them: after 2 is
    // set, 0xFFFFFFFF succeeds without changing it and 4 is refused without changing it.
    for (const Case& c : {Case{0, 0, 0}, Case{2, 0, 2}, Case{0xFFFFFFFF, 0, 2}, Case{4, kErrorMpegUnknown, 2},
                          Case{1, 0, 1}, Case{3, 0, 3}}) {
        // The mode is the second word of the record; the first is not set here.
        p.h.memory().write32_checked(mode + 4, c.word);
        EXPECT_EQ(p.call(&Mpeg::decode_mode, {p.handle, mode}), c.expected) << c.word;
        EXPECT_EQ(p.context().pixel_mode, c.pixel_mode) << c.word;
    }
    EXPECT_EQ(p.call(&Mpeg::decode_mode, {p.handle + 4, mode}), kErrorMpegInvalidValue);
    // The first word would still fit, the second lies past the end of RAM.
    EXPECT_EQ(p.call(&Mpeg::decode_mode, {p.handle, kRamEnd - 4}), kErrorMpegInvalidValue);
}

// ---- Filling the ring ----

TEST(MpegPlayer, PutAsksTheCallbackForWhatFits) {
    struct Case {
        std::string name;
        std::uint32_t capacity, held, write;
        std::uint32_t stream_packets;  // 0: no header queried
        PutCall put;
        std::uint32_t asked;  // 0: the callback is not called
    };
    // The count asked for is the smallest of five: packets wanted, packets available, free places,
    // places left before the data end, and packets left in the movie if a header was queried. A
    // write position of 23 in a ring of 10 stands at 23 mod 10 = 3, so 7 places remain before the
    // end.
    const Case cases[] = {
        {"95 of 100 held", 100, 95, 0, 0, {10, 10}, 5},
        {"two packets to the data end", 100, 0, 98, 0, {10, 10}, 2},
        {"fewer wanted than available", 100, 0, 0, 0, {3, 7}, 3},
        {"fewer available than wanted", 100, 0, 0, 0, {7, 3}, 3},
        {"the write position wraps", 10, 0, 23, 0, {10, 10}, 7},
        {"the movie's length", 100, 0, 0, 4, {10, 10}, 4},
        {"a full ring", 100, 100, 0, 0, {10, 10}, 0},
        {"nothing wanted", 100, 0, 0, 0, {0, 10}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerHarness p(c.capacity);
        p.create();
        if (c.stream_packets != 0) {
            EXPECT_EQ(p.query({"0015", 2048, c.stream_packets * 2048, {kVideoId}}), 0u);
        }
        // The counters are set by hand after the context exists, which stands in for the puts and
        // takes that would lead there.
        p.h.memory().write32_checked(p.ring + 12, c.held);
        p.h.memory().write32_checked(p.ring + 8, c.write);
        std::vector<std::uint32_t> destinations;
        // Answering 0 delivers nothing, so the test sees only the request: how many packets and
        // where to.
        p.respond = [&](std::uint32_t dest, std::uint32_t) {
            destinations.push_back(dest);
            return 0;
        };
        p.play(puts({c.put}));
        EXPECT_EQ(p.put_results, std::vector<std::uint32_t>{0});
        if (c.asked == 0) {
            EXPECT_TRUE(p.asked.empty());
            continue;
        }
        EXPECT_EQ(p.asked, std::vector<std::uint32_t>{c.asked});
        // The destination uses the wrapped position: 23 in a ring of 10 means 3 x 2048 = 6144
        // bytes into the data.
        EXPECT_EQ(destinations, std::vector<std::uint32_t>{p.ring_data + (c.write % c.capacity) * 2048});
        EXPECT_EQ(p.callback_arguments, std::vector<std::uint32_t>{PlayerHarness::kCallbackArgument});
        EXPECT_EQ(p.callback_gps, std::vector<std::uint32_t>{PlayerHarness::kGp}) << "the constructor's gp";
    }
}

TEST(MpegPlayer, PutTakesWhatTheCallbackWrote) {
    PlayerHarness p(8);
    p.create();
    // Starts two places before the end of an eight-packet ring with nothing held, so that four
    // packets have to wrap around.
    p.h.memory().write32_checked(p.ring + 8, 6);
    p.h.memory().write32_checked(p.ring + 4, 6);
    for (std::uint8_t tag = 1; tag <= 4; ++tag) p.source.push_back(video_pack(tag, 3003 * tag));
    EXPECT_EQ(p.register_stream(Mpeg::kStreamVideo), 1);
    p.play(puts({{8, 8}, {8, 8}}));
    // The first put stops at the data end; the second goes on at the start.
    EXPECT_EQ(p.asked, (std::vector<std::uint32_t>{2, 6}));
    EXPECT_EQ(p.put_results, (std::vector<std::uint32_t>{2, 2}));
    EXPECT_EQ(p.ring_word(4), 10u) << "written since construction";
    // 6 + 4 = 10 packets written, and 10 mod 8 = 2.
    EXPECT_EQ(p.ring_word(8), 2u) << "the write position";
    EXPECT_EQ(p.ring_word(12), 4u) << "held";
    EXPECT_EQ(p.mpeg.packets(), 4u);
    EXPECT_EQ(p.context().delivered, 4u);
    EXPECT_EQ(p.context().video_units.size(), 3u) << "the last unit waits for the end of the stream";
    // The mark is the number of packets delivered when the unit became complete, not when it
    // began: the first unit was closed by the second packet and the third by the fourth.
    EXPECT_EQ(p.context().video_units[0].mark, 2u);
    EXPECT_EQ(p.context().video_units[2].mark, 4u);
}

TEST(MpegPlayer, CallbackResults) {
    // 0 ends the stream: that put and every later one give 0 without asking
    // the game again.
    {
        PlayerHarness p;
        p.create();
        p.source.push_back(video_pack(1));
        p.play(puts({{4, 4}, {4, 4}, {4, 4}}));
        // The first put gets the only pack, the second gets 0 and ends the stream, and the third
        // does not reach the callback.
        EXPECT_EQ(p.asked, (std::vector<std::uint32_t>{4, 4}));
        EXPECT_EQ(p.put_results, (std::vector<std::uint32_t>{1, 0, 0}));
        EXPECT_TRUE(p.context().end_of_stream);
        EXPECT_EQ(p.context().video_units.size(), 1u) << "the flush gave the last unit";
        EXPECT_EQ(p.ring_word(12), 1u);
    }
    // A negative result goes to the game unchanged and leaves the ring.
    {
        PlayerHarness p;
        p.create();
        p.respond = [](std::uint32_t, std::uint32_t) { return -5; };
        p.play(puts({{4, 4}, {4, 4}}));
        EXPECT_EQ(p.put_results, (std::vector<std::uint32_t>{0xFFFFFFFB, 0xFFFFFFFB}));
        EXPECT_EQ(p.asked.size(), 2u) << "the ring was free again for the second put";
        // No counter moved, so the next put asks for the same places again.
        for (std::uint32_t offset : {4u, 8u, 12u}) EXPECT_EQ(p.ring_word(offset), 0u);
        EXPECT_FALSE(p.context().end_of_stream);
    }
    // The movie's length from its header ends the stream with its last
    // packet.
    {
        PlayerHarness p;
        p.create();
        EXPECT_EQ(p.query({"0015", 2048, 2 * 2048, {kVideoId}}), 0u);
        for (std::uint8_t tag = 1; tag <= 3; ++tag) p.source.push_back(video_pack(tag));
        p.play(puts({{8, 8}, {8, 8}}));
        // The source has a third pack, but the header announced two, so it is never asked for. The
        // second put gives 0 without a callback.
        EXPECT_EQ(p.asked, (std::vector<std::uint32_t>{2}));
        EXPECT_EQ(p.put_results, (std::vector<std::uint32_t>{2, 0}));
        EXPECT_TRUE(p.context().end_of_stream);
        EXPECT_EQ(p.context().video_units.size(), 2u);
    }
}

// Protocol breaches end the run with their message.
TEST(MpegPlayer, CallbackMisbehaviourEndsTheRun) {
    struct Case {
        std::string name;
        std::function<std::int32_t(PlayerHarness&, std::uint32_t dest, std::uint32_t count)> callback;
        std::string message;
    };
    // Calls the player from inside its own callback and then reports one packet without writing
    // one. The breach has to be noticed before that missing packet is parsed, or another message
    // would appear.
    const auto direct = [](PlayerHarness& p, Handler handler, std::initializer_list<std::uint32_t> args) {
        p.call(handler, args);
        return 1;
    };
    // The put asks for 4 packets on a ring of 16. The first callback claims 5; the third delivers
    // one packet but marks all 16 places as held, so that packet no longer fits. The last four
    // change or reuse the player while a put is under way.
    const Case cases[] = {
        {"more packets than asked for",
         [](PlayerHarness& p, std::uint32_t dest, std::uint32_t count) {
             for (std::uint32_t i = 0; i < count; ++i) p.h.memory().copy_in(dest + i * 2048, video_pack(1));
             return static_cast<std::int32_t>(count + 1);
         },
         "MPEG callback returned too many packets"},
        {"a packet that is no pack", [](PlayerHarness&, std::uint32_t, std::uint32_t) { return 1; },
         "Invalid MPEG program-stream packet from guest callback"},
        {"the ring filled meanwhile",
         [](PlayerHarness& p, std::uint32_t dest, std::uint32_t) {
             p.h.memory().copy_in(dest, video_pack(1));
             p.h.memory().write32_checked(p.ring + 12, 16);
             return 1;
         },
         "MPEG ring capacity changed during callback"},
        {"the player finished meanwhile",
         [direct](PlayerHarness& p, std::uint32_t, std::uint32_t) { return direct(p, &Mpeg::finish, {}); },
         "MPEG context removed during callback"},
        {"a second put on the ring",
         [direct](PlayerHarness& p, std::uint32_t, std::uint32_t) {
             return direct(p, &Mpeg::ringbuffer_put, {p.ring, 1, 1});
         },
         "Concurrent MPEG ring writers are not modeled"},
        {"the ring destroyed",
         [direct](PlayerHarness& p, std::uint32_t, std::uint32_t) {
             return direct(p, &Mpeg::ringbuffer_destruct, {p.ring});
         },
         "Destroying active MPEG ring"},
        {"the context deleted",
         [direct](PlayerHarness& p, std::uint32_t, std::uint32_t) {
             return direct(p, &Mpeg::delete_context, {p.handle});
         },
         "Deleting MPEG during ring callback"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerHarness p;
        p.create();
        p.respond = [&p, &c](std::uint32_t dest, std::uint32_t count) { return c.callback(p, dest, count); };
        EXPECT_THAT(run_error(p, puts({{4, 4}})), StartsWith(c.message));
    }
}

TEST(MpegPlayer, PutRefusals) {
    {
        PlayerHarness p;
        p.create();
        struct Case {
            std::string name;
            std::uint32_t capacity, held;
            std::int32_t wanted, available;
            std::uint32_t record;
            std::uint32_t expected;
        };
        const Case cases[] = {
            {"a record outside memory", 16, 0, 1, 1, kNowhere, kErrorMpegInvalidValue},
            {"capacity 0", 0, 0, 1, 1, p.ring, kErrorMpegInvalidValue},
            {"more held than the capacity", 16, 17, 1, 1, p.ring, kErrorMpegInvalidValue},
            {"negative packets wanted", 16, 0, -1, 1, p.ring, kErrorMpegInvalidValue},
            {"negative packets available", 16, 0, 1, -1, p.ring, kErrorMpegInvalidValue},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // The record is damaged directly, as a game could do. Both words are written in every
            // round, so a bad capacity or count does not carry over to the next case.
            p.h.memory().write32_checked(p.ring, c.capacity);
            p.h.memory().write32_checked(p.ring + 12, c.held);
            EXPECT_EQ(p.call(&Mpeg::ringbuffer_put,
                             {c.record, static_cast<std::uint32_t>(c.wanted), static_cast<std::uint32_t>(c.available)}),
                      c.expected);
        }
        // Every refusal comes before the game is asked for anything.
        EXPECT_TRUE(p.asked.empty());
    }

    // A player without a kernel cannot run the game's callback.
    PlayerHarness q;
    Mpeg lonely(nullptr);
    // The fixture's call reaches the fixture's own player, so this one drives the lonely player:
    // it puts the arguments into registers from a0 on, runs the handler and reads the result.
    const auto call = [&q, &lonely](Handler handler, std::initializer_list<std::uint32_t> args) {
        quennivar::AllegrexContext ctx{};
        int reg = quennivar::kRegA0;
        for (std::uint32_t value : args) ctx.gpr[static_cast<std::size_t>(reg++)] = value;
        (lonely.*handler)(q.h.runtime(), ctx);
        return quennivar::result(ctx);
    };
    call(&Mpeg::init, {});
    call(&Mpeg::ringbuffer_construct, {q.ring, 16, q.ring_data, 16 * 2152, q.callback, 0});
    // Everything up to the context works without a kernel; only the put, which has to run guest
    // code, needs one.
    EXPECT_EQ(call(&Mpeg::create_context, {q.handle, q.work, 0x10000, q.ring}), 0u);
    EXPECT_THROW(
        {
            try {
                call(&Mpeg::ringbuffer_put, {q.ring, 1, 1});
            } catch (const quennivar::Error& error) {
                EXPECT_STREQ(error.what(), "MPEG packet callbacks require the profile kernel");
                throw;
            }
        },
        quennivar::Error);
}

// ---- Taking access units ----

TEST(MpegPlayer, NextAccessUnitWritesTheRecord) {
    PlayerHarness p;
    p.create();
    const std::int32_t video = p.register_stream(Mpeg::kStreamVideo);
    const std::int32_t audio = p.register_stream(Mpeg::kStreamAudio);
    const auto next = [&](Handler handler, std::int32_t stream, std::uint32_t record, std::uint32_t flag) {
        return p.call(handler, {p.handle, static_cast<std::uint32_t>(stream), record, flag});
    };
    // An empty queue has its own code, which a game may meet in normal play. The calls after it
    // are errors: a stream of the wrong kind, an unknown id, and an unwritable record or flag
    // word.
    EXPECT_EQ(next(&Mpeg::next_video_unit, video, p.video_au, 0), kErrorMpegNoAccessUnit);
    EXPECT_EQ(next(&Mpeg::next_video_unit, audio, p.video_au, 0), kErrorMpegUnknown);
    EXPECT_EQ(next(&Mpeg::next_audio_unit, video, p.audio_au, 0), kErrorMpegUnknown);
    EXPECT_EQ(next(&Mpeg::next_video_unit, 99, p.video_au, 0), kErrorMpegUnknown);
    EXPECT_EQ(next(&Mpeg::next_video_unit, video, kNowhere, 0), kErrorMpegInvalidValue);
    EXPECT_EQ(next(&Mpeg::next_video_unit, video, p.video_au, kNowhere), kErrorMpegInvalidValue);

    // The second video pack completes the first unit but not itself, so one video unit is ready,
    // along with the audio frame. The timestamp needs 33 bits, to show that its top bit survives.
    p.source = {video_pack(1, 0x123456789), video_pack(2), audio_pack(4000)};
    p.play(puts({{3, 3}}));
    ASSERT_EQ(p.context().video_units.size(), 1u);
    EXPECT_EQ(p.call(&Mpeg::init_access_unit, {p.handle, p.h.scratch(2112), p.video_au}), 0u);
    // The buffer word is set by the init and must come through the take unchanged; taking a unit
    // fills in the words around it.
    const std::uint32_t es_word = p.h.read_word(p.video_au + 16);
    const std::uint32_t flag = p.h.word(0xEEEE);
    EXPECT_EQ(next(&Mpeg::next_video_unit, video, p.video_au, flag), 0u);
    // The timestamp has its high word first: 0x123456789 becomes 0x1 and 0x23456789. The pack
    // carries no second timestamp, so the first is repeated. The last word is the payload size, 12
    // bytes.
    const std::vector<std::uint32_t> record = {0x1, 0x23456789, 0x1, 0x23456789, es_word, 12};
    for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(p.h.read_word(p.video_au + 4 * i), record[i]) << i;
    EXPECT_EQ(p.h.read_word(flag), 0u);
    // The payload is not written to the guest's buffer word but kept by the context under the
    // record's address, where a decode call finds it.
    ASSERT_EQ(p.context().pending_units.count(p.video_au), 1u);
    EXPECT_EQ(p.context().pending_units.at(p.video_au).payload.size(), 12u);

    EXPECT_EQ(next(&Mpeg::next_audio_unit, audio, p.audio_au, 0), 0u);
    const std::vector<std::uint32_t> audio_record = {0, 4000, 0, 4000};
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(p.h.read_word(p.audio_au + 4 * i), audio_record[i]) << i;
    // The size of the audio frame alone, without what the pack wraps around it. The record was
    // never initialized, so its buffer word is not checked.
    EXPECT_EQ(p.h.read_word(p.audio_au + 20), 744u);
    EXPECT_EQ(p.context().pending_units.size(), 2u);
}

// Packets go back to the ring once the units complete when they arrived are
// taken from every kind that holds them: a kind the movie lists and the game
// registered. The source alternates video and audio packs: V1 A1 V2 A2 V3 A3;
// each video unit is complete when the next video pack arrives.
TEST(MpegPlayer, HandsPacketsBackWhenEveryRegisteredKindHasTakenItsUnits) {
    struct Take {
        std::uint32_t type;
        std::uint32_t held_after;
    };
    struct Case {
        std::string name;
        std::vector<std::uint8_t> listed;  // empty: no header queried
        std::vector<std::uint32_t> registered;
        bool end_stream;
        std::vector<Take> takes;
    };
    // The video units complete at packets 3 and 5 and the third only at the flush; audio completes
    // at 2, 4 and 6. The packets freed are the lowest mark reached among the kinds that hold. With
    // both holding, V1 frees none, A1 frees 2 and leaves 4, A2 is limited by V1 to 3 and leaves 3,
    // V2 is limited by A2 to 4 and leaves 2, and A3 is limited by V2 to 5 and leaves 1.
    const Case cases[] = {
        {"before the header query video alone holds", {}, {0, 1}, false, {{1, 6}, {0, 3}, {0, 1}}},
        {"a header listing both: both hold", {0xE0, 0xBD}, {0, 1}, false, {{0, 6}, {1, 4}, {1, 3}, {0, 2}, {1, 1}}},
        {"audio listed but never registered holds nothing", {0xE0, 0xBD}, {0}, false, {{0, 3}, {0, 1}}},
        {"video listed but never registered holds nothing", {0xE0, 0xBD}, {1}, false, {{1, 4}, {1, 2}, {1, 0}}},
        {"a kind the movie does not list holds nothing", {0xE0}, {0, 1}, false, {{1, 6}, {0, 3}}},
        {"the last unit after the end frees every packet", {0xE0}, {0}, true, {{0, 3}, {0, 1}, {0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerHarness p;
        p.create();
        if (!c.listed.empty()) {
            // The announced length is 512 packets, far more than the six delivered, so the header
            // does not end the stream here.
            EXPECT_EQ(p.query({"0015", 2048, 0x100000, c.listed}), 0u);
        }
        // Indexed by stream type, 0 for video and 1 for audio; a kind that is not registered keeps
        // -1 and is not taken in its case.
        std::int32_t streams[2] = {-1, -1};
        for (std::uint32_t type : c.registered) streams[type] = p.register_stream(type);
        p.source = {video_pack(1), audio_pack(), video_pack(2), audio_pack(), video_pack(3), audio_pack()};
        // The second put finds the source empty, and its 0 flushes V3, which no later delimiter
        // would close.
        p.play(puts(c.end_stream ? std::vector<PutCall>{{6, 6}, {6, 6}} : std::vector<PutCall>{{6, 6}}));
        ASSERT_EQ(p.ring_word(12), 6u);
        for (const Take& take : c.takes) {
            const std::uint32_t record = take.type == 0 ? p.video_au : p.audio_au;
            ASSERT_EQ(p.next_unit(streams[take.type], take.type, record), 0u);
            EXPECT_EQ(p.ring_word(12), take.held_after) << (take.type == 0 ? "video" : "audio");
        }
    }
}

// ---- Video bytes that never delimit a unit ----

TEST(MpegPlayer, VideoWithoutDelimitersEndsTheStreamWithAMessage) {
    const std::uint32_t packs = 1100;  // more than 2 MiB of video
    // The ring has room for all packs, so one put delivers everything and the limit is crossed in
    // the middle of it.
    PlayerHarness p(packs);
    p.create();
    EXPECT_EQ(p.register_stream(Mpeg::kStreamVideo), 1);
    // The repeated byte contains no start code. 1100 x 2000 = 2200000 bytes, and the 2097152
    // allowed are passed in the 1049th pack.
    Pes pes{kVideoId, Bytes(2000, 0x44), -1, -1, 0};
    for (std::uint32_t i = 0; i < packs; ++i) p.source.push_back(make_pack(std::span<const Pes>(&pes, 1)));
    // Must exist before the play, since the message is printed while the packets are taken in.
    CerrCapture captured;
    p.play(puts({{packs, packs}, {packs, packs}}));
    // The put in which the limit is crossed still reports all its packets. Its effect shows in the
    // next one, which gives 0 without asking the game.
    EXPECT_EQ(p.put_results, (std::vector<std::uint32_t>{packs, 0}));
    EXPECT_EQ(p.asked.size(), 1u);
    EXPECT_TRUE(p.context().end_of_stream);
    // The bytes gathered so far are not turned into a unit when the stream ends this way.
    EXPECT_EQ(p.next_unit(1, Mpeg::kStreamVideo, p.video_au), kErrorMpegNoAccessUnit);
    EXPECT_EQ(captured.lines("[mpeg]"),
              std::vector<std::string>{
                  "[mpeg] Movie stream ended: its video has no access-unit delimiter within 2097152 bytes"});
}

}  // namespace
}  // namespace kelvra2::test::movie
