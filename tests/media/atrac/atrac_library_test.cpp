/*
 * Drives the ATRAC handlers as a game would, with arguments in guest registers and results read
 * back from registers and guest memory. A fake decoder stamps each PCM pair with its frame index
 * and its place in the frame, so decoded output can be turned back into a range of playable
 * samples and compared with the expected one. An id must be taken and given data before it can
 * decode, and a streamed sound must also be fed as its buffer empties. The fixture shares one
 * event log with its fake decoders, which shows the order of frames reaching them. One playback
 * test uses the FFmpeg decoder instead.
 */
#include "media/atrac/atrac_library.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "media/atrac/atrac_errors.hpp"
#include "media/audio/ffmpeg_frame_decoder.hpp"
#include "runtime/error.hpp"
#include "tests/kernel/support/kernel_harness.hpp"
#include "tests/media/support/atrac_fixtures.hpp"

namespace kelvra2::audio {
namespace {

using quennivar::AllegrexContext;
using test::AtracSound;
using test::hex;
using test::numbered_frames;

// Bytes in one coded frame. File positions in the streaming tests follow from it: frame n starts
// at the data offset plus n * 376.
constexpr std::uint16_t kAlign = 376;
// Samples per channel in one ATRAC3plus frame. The delay of these sounds is 368 samples, so the
// first decode yields 2048 - 368 = 1680, and a sound of ten frames without a stated total has 10 *
// 2048 - 368 = 20112 playable samples, 0 to 20111.
constexpr std::int64_t kFrame = 2048;
constexpr std::uint32_t kBuffer = 0x08900000;
constexpr std::uint32_t kOut = 0x09000000;
constexpr std::uint32_t kWords = 0x09100000;  // result words of the handlers
// Beyond the 32 MB of guest RAM, which end at 0x0A000000, so handlers have to refuse it.
constexpr std::uint32_t kOutsideMemory = 0x0C000000;

// What the test's decoders did, in order.
struct DecoderLog {
    // Entries read "open 2x376" (channels, then block align), "decode 3" (frame index) and
    // "reset".
    std::vector<std::string> events;
    // Looked up at each decode call, so a test may fill it after the sound has been set.
    std::vector<std::int64_t> failing_frames;
    // Read while a decoder is being opened, so it has to be set before set_data.
    bool refuse_open = false;
};

// Writes frame-indexed PCM: every left sample is the frame's own index (its
// first four bytes), every right sample its position in the frame.
class IndexingDecoder final : public FrameDecoder {
public:
    explicit IndexingDecoder(std::shared_ptr<DecoderLog> log) : log_(std::move(log)) {}

    bool open(std::int32_t atrac3plus, std::int32_t channels, std::int32_t block_align,
              std::span<const std::uint8_t>) override {
        // The frame length is fixed on opening; until then samples_ is 0 and a decode would write
        // nothing.
        samples_ = atrac3plus != 0 ? 2048 : 1024;
        log_->events.push_back("open " + std::to_string(channels) + "x" + std::to_string(block_align));
        return !log_->refuse_open;
    }
    std::uint64_t decode(std::span<const std::uint8_t> packet, std::int16_t* out) override {
        // Rebuilds the little-endian index that numbered_frames put at the start of the packet.
        // The packet itself names the frame, so a library that passed the wrong bytes would show
        // up in both the log and the PCM.
        const std::int64_t index = packet[0] | packet[1] << 8 | packet[2] << 16 | packet[3] << 24;
        // Logged before the failure check, so a frame that fails still appears in the log.
        log_->events.push_back("decode " + std::to_string(index));
        for (std::int64_t failing : log_->failing_frames) {
            // Returning 0 samples is how a decoder reports failure; out stays untouched.
            if (failing == index) return 0;
        }
        for (std::size_t i = 0; i < samples_; ++i) {
            // The output is interleaved stereo, two 16-bit values per sample. Both numbers fit in
            // 16 bits for these short sounds: the index stays small and the position is at most
            // 2047.
            out[2 * i] = static_cast<std::int16_t>(index);
            out[2 * i + 1] = static_cast<std::int16_t>(i);
        }
        return samples_;
    }
    void reset() override { log_->events.push_back("reset"); }

private:
    std::shared_ptr<DecoderLog> log_;
    std::size_t samples_ = 0;
};

using Handler = void (AtracLibrary::*)(quennivar::Runtime&, AllegrexContext&);

// The lambda keeps its own reference to the log, so decoders made later by the library write to
// the same log the test reads.
FrameDecoderFactory indexing_decoders(std::shared_ptr<DecoderLog> log) {
    return [log]() -> std::unique_ptr<FrameDecoder> { return std::make_unique<IndexingDecoder>(log); };
}

// Test fixture: one guest runtime and one library, with helpers that go through the public
// handlers. Each test builds its own, so ids and guest memory start afresh.
struct Library {
    quennivar::Runtime runtime{quennivar::kRamSize32};
    // Declared before atrac because members are initialised in declaration order and the default
    // constructor passes the log on to atrac.
    std::shared_ptr<DecoderLog> log = std::make_shared<DecoderLog>();
    AtracLibrary atrac;

    Library() : atrac(indexing_decoders(log)) {}
    // For tests that bring their own factory; the log then stays empty.
    explicit Library(FrameDecoderFactory factory) : atrac(std::move(factory)) {}

    // Calls a handler under the guest calling convention: arguments from register 4 upwards, the
    // result in register 2. A fifth argument simply lands in register 8.
    std::uint32_t call(Handler handler, std::vector<std::uint32_t> args) {
        AllegrexContext ctx{};
        for (std::size_t i = 0; i < args.size(); ++i) ctx.gpr[4 + i] = args[i];
        // Preset to a recognisable value, so a handler that forgets to set its result does not
        // pass for one that returned 0.
        ctx.gpr[2] = 0xBAADF00D;
        (atrac.*handler)(runtime, ctx);
        return ctx.gpr[2];
    }
    std::uint32_t word(std::uint32_t index) { return runtime.memory.read32_checked(kWords + 4 * index); }
    std::uint32_t word_address(std::uint32_t index) const { return kWords + 4 * index; }

    std::uint32_t take_id(std::uint32_t codec = kCodecAtrac3plus) { return call(&AtracLibrary::get_id, {codec}); }
    // Puts the first buffer_size bytes of the file in the game's buffer
    // (all of it by default) and hands it over.
    std::uint32_t set_data(std::uint32_t id, const std::vector<std::uint8_t>& file, std::uint32_t buffer_size = 0) {
        // The handler is told buffer_size while at most the file's own bytes are copied. A size
        // smaller than the file is what puts a sound in streaming mode.
        if (buffer_size == 0) buffer_size = static_cast<std::uint32_t>(file.size());
        runtime.memory.copy_in(kBuffer, std::span(file.data(), std::min<std::size_t>(file.size(), buffer_size)));
        return call(&AtracLibrary::set_data_handler, {id, kBuffer, buffer_size});
    }
    // Gives direct access to the state behind an id, to inspect it or to force a position. The
    // result is dereferenced unchecked, so the id must be one that is in use.
    AtracContext& context(std::uint32_t id) { return *atrac.context(id); }

    // Does what a game does to keep a streamed sound going: asks where the
    // next bytes come from and how many fit, copies them from the file into
    // its buffer and reports them.
    void feed(std::uint32_t id, const std::vector<std::uint8_t>& file) {
        // A failed ASSERT leaves feed but not its caller, so the test goes on with its next
        // statement after the failure is recorded.
        ASSERT_EQ(call(&AtracLibrary::get_stream_write_info, {id, word_address(0), word_address(1), word_address(2)}),
                  0u);
        const std::uint32_t writable = word(1);
        const std::uint32_t offset = word(2);
        // The write address is the start of the buffer each time: delivered bytes are taken over
        // by the library's queue, and the game may overwrite the same place with the next ones.
        ASSERT_EQ(word(0), kBuffer);
        ASSERT_LE(offset + writable, file.size());
        runtime.memory.copy_in(kBuffer, std::span(file.data() + offset, writable));
        // Reports exactly the announced amount. It may be 0 when the buffer is full or the stream
        // has ended, and that is accepted too.
        ASSERT_EQ(call(&AtracLibrary::add_stream_data, {id, writable}), 0u);
    }

    struct Decoded {
        std::uint32_t status;
        std::uint32_t samples;
        bool end;
        std::int32_t remain;
        std::string played;  // "first..last" playable samples, from the PCM
    };

    // One decode call through its handler; what it returned and which
    // playable samples the PCM it wrote holds.
    Decoded decode(std::uint32_t id, std::uint32_t out = kOut) {
        // Marks the three result words, so one the handler leaves alone reads as 0xCCCCCCCC rather
        // than as a leftover from the call before.
        for (std::uint32_t i = 0; i < 3; ++i) runtime.memory.write32_checked(word_address(i), 0xCCCCCCCC);
        const std::uint32_t status =
            call(&AtracLibrary::decode_handler, {id, out, word_address(0), word_address(1), word_address(2)});
        Decoded d{status, word(0), word(1) == 1, static_cast<std::int32_t>(word(2)), ""};
        // The range is worked out just for a successful decode into kOut; otherwise played stays
        // empty.
        if (status == 0 && out == kOut && d.samples > 0) {
            const std::int64_t delay = context(id).header.delay;
            auto sample_at = [&](std::uint32_t pair) {
                const auto frame = static_cast<std::int16_t>(runtime.memory.read16_checked(kOut + 4 * pair));
                const auto offset = static_cast<std::int16_t>(runtime.memory.read16_checked(kOut + 4 * pair + 2));
                // Turns a stamped pair back into a playable position. With a delay of 368, the
                // first pair written is frame 0, offset 368, which gives 0; frame 1, offset 0
                // gives 2048 - 368 = 1680.
                return frame * kFrame + offset - delay;
            };
            const std::int64_t first = sample_at(0);
            for (std::uint32_t i = 1; i < d.samples; ++i) {
                // Checks each pair against the first, so the "first..last" text stands for an
                // unbroken run and not merely for two matching ends. ADD_FAILURE is used because
                // the ASSERT macros cannot return from a function with a result.
                if (sample_at(i) != first + i) ADD_FAILURE() << "samples not in order at " << i;
            }
            d.played = std::to_string(first) + ".." + std::to_string(first + d.samples - 1);
        }
        return d;
    }
};

// Builds a file of numbered frames. Without fact_total the length follows from the frame count;
// with it, playback stops at that total even if the frames hold more. A loop makes the header
// longer: the data starts at 112 instead of 44.
std::vector<std::uint8_t> sound(std::size_t frames, std::optional<std::uint32_t> fact_total = std::nullopt,
                                std::optional<std::uint32_t> loop_start = std::nullopt, std::uint32_t loop_end = 0) {
    AtracSound s;
    s.block_align = kAlign;
    s.fact_total = fact_total;
    if (fact_total) s.fact_offset = 0;
    s.loop_start = loop_start;
    s.loop_end = loop_end;
    s.frames = numbered_frames(frames, kAlign);
    return test::atrac_file(s);
}

// ---- Ids ----

TEST(AtracLibrary, IdsAreTakenForACodecAndChecked) {
    Library l;
    // A refused codec uses up no id: the loop below still receives 0 first.
    EXPECT_EQ(l.take_id(0x1002), kAtracErrorUnknownFormat);
    // Takes the six ids there are, alternating the codecs: even ids ask for ATRAC3plus, odd ones
    // for ATRAC3.
    for (std::uint32_t id = 0; id < 6; ++id) EXPECT_EQ(l.take_id(id % 2 ? kCodecAtrac3 : kCodecAtrac3plus), id);
    EXPECT_EQ(l.take_id(), kAtracErrorNoFreeId);
    EXPECT_TRUE(l.context(0).requested_atrac3plus);
    EXPECT_FALSE(l.context(1).requested_atrac3plus);
    EXPECT_EQ(l.context(0).header.loop_start, -1);
    EXPECT_EQ(l.context(0).decoded_frame, -1);

    struct Case {
        const char* label;
        Handler handler;
        std::vector<std::uint32_t> args;
        std::uint32_t expected;
    };
    // The order matters: id 5 is released once with success and then again, when it is free and
    // answers like an id without data. The other ids remain taken, which makes 5 the lowest free
    // one afterwards.
    const Case cases[] = {
        {"remain: id 6", &AtracLibrary::get_remain, {6, kWords}, kAtracErrorBadId},
        {"remain: id without data", &AtracLibrary::get_remain, {2, kWords}, kAtracErrorNoData},
        {"decode: id without data", &AtracLibrary::decode_handler, {3, kOut, 0, 0, 0}, kAtracErrorNoData},
        {"loop count: id 0x80000000", &AtracLibrary::set_loop_count_handler, {0x80000000, 1}, kAtracErrorBadId},
        {"release id 6", &AtracLibrary::release_id, {6}, kAtracErrorBadId},
        {"release id 5", &AtracLibrary::release_id, {5}, 0},
        {"release id 5 again", &AtracLibrary::release_id, {5}, kAtracErrorNoData},
    };
    for (const Case& c : cases) EXPECT_EQ(hex(l.call(c.handler, c.args)), hex(c.expected)) << c.label;
    EXPECT_EQ(l.take_id(), 5u) << "the lowest free id";
    EXPECT_EQ(l.call(&AtracLibrary::release_all, {}), 0u);
    EXPECT_EQ(l.take_id(), 0u);
}

// Goes through the refusals of set_data. The same id is used again after several of them and
// finally accepts a sound, so a refusal must not leave it unusable.
TEST(AtracLibrary, SetDataChecksTheSoundAndTheBuffer) {
    const std::vector<std::uint8_t> file = sound(4);
    {
        Library l;
        EXPECT_EQ(l.set_data(0, file), kAtracErrorNoData) << "a free id";
        EXPECT_EQ(l.call(&AtracLibrary::set_data_handler, {6, kBuffer, 100}), kAtracErrorBadId);
        const std::uint32_t atrac3 = l.take_id(kCodecAtrac3);
        EXPECT_EQ(l.set_data(atrac3, file), kAtracErrorUnknownFormat) << "ATRAC3plus data for an ATRAC3 id";
        const std::uint32_t id = l.take_id();
        EXPECT_EQ(l.call(&AtracLibrary::set_data_handler, {id, kBuffer, 11}), kAtracErrorShortHeader);
        EXPECT_EQ(l.call(&AtracLibrary::set_data_handler, {id, kOutsideMemory, 100}), kAtracErrorBadAddress);
        // The header is readable, the whole buffer is not.
        constexpr std::uint32_t kNearTheEnd = 0x0A000000 - 4096;
        l.runtime.memory.copy_in(kNearTheEnd, file);
        // The file is 44 + 4 * 376 = 1548 bytes and lies wholly in RAM, but a buffer of 8192 bytes
        // runs 4096 past its end. With 4096 it ends exactly at the boundary and is accepted.
        EXPECT_EQ(l.call(&AtracLibrary::set_data_handler, {id, kNearTheEnd, 8192}), kAtracErrorBadAddress);
        EXPECT_EQ(l.call(&AtracLibrary::set_data_handler, {id, kNearTheEnd, 4096}), 0u) << "the same header fits";
        l.call(&AtracLibrary::release_id, {id});
        l.take_id();
    }
    {
        Library l;
        const std::uint32_t id = l.take_id();
        l.log->refuse_open = true;
        EXPECT_EQ(l.set_data(id, file), kAtracErrorUnusableFormat);
        EXPECT_FALSE(l.context(id).has_data) << "a refused decoder leaves the id as it was";
    }
    {
        // A factory may also return null, which has to be answered with an error rather than a
        // call through the null pointer.
        Library l(FrameDecoderFactory([] { return std::unique_ptr<FrameDecoder>(); }));
        const std::uint32_t id = l.take_id();
        EXPECT_EQ(l.set_data(id, file), kAtracErrorUnusableFormat) << "no decoder";
    }
}

// ---- Memory mode ----

TEST(AtracLibrary, FirstDecodeSkipsTheCodecDelay) {
    Library l;
    const std::uint32_t id = l.take_id();
    ASSERT_EQ(l.set_data(id, sound(10, 20000u)), 0u);
    EXPECT_EQ(l.log->events, (std::vector<std::string>{"open 2x376"}));
    std::vector<std::string> played;
    Library::Decoded d{};
    for (int call = 0; call < 20; ++call) {
        // Asked before each decode, because the answer describes the coming call. It goes to word
        // 5, clear of words 0 to 2, which decode overwrites.
        ASSERT_EQ(l.call(&AtracLibrary::get_next_samples, {id, l.word_address(5)}), 0u);
        const std::uint32_t next = l.word(5);
        d = l.decode(id);
        ASSERT_EQ(d.status, 0u) << call;
        EXPECT_EQ(d.samples, next) << "the announced count, call " << call;
        EXPECT_EQ(d.remain, kRemainAllOnMemory);
        played.push_back(d.played);
        if (d.end) break;
    }
    EXPECT_EQ(played, (std::vector<std::string>{"0..1679", "1680..3727", "3728..5775", "5776..7823", "7824..9871",
                                                "9872..11919", "11920..13967", "13968..16015", "16016..18063",
                                                "18064..19999"}));
    EXPECT_TRUE(d.end);
    const Library::Decoded past = l.decode(id);
    EXPECT_EQ(past.status, kAtracErrorAllDecoded);
    EXPECT_TRUE(past.end);
    EXPECT_EQ(past.samples, 0u);
}

TEST(AtracLibrary, SoundInfoAndSingleWordQueries) {
    Library l;
    const std::uint32_t id = l.take_id();
    ASSERT_EQ(l.set_data(id, sound(10, std::nullopt, 1000u, 5000u)), 0u);
    // query_word serves several imports and tells them apart by the nid, so it takes one more
    // argument than a Handler and cannot go through call.
    auto query = [&](std::uint32_t nid, std::uint32_t address) {
        AllegrexContext ctx{};
        ctx.gpr[4] = id;
        ctx.gpr[5] = address;
        l.atrac.query_word(nid, l.runtime, ctx);
        return ctx.gpr[2];
    };
    struct Case {
        const char* label;
        std::uint32_t nid;
        std::uint32_t address;
        std::uint32_t status;
        std::uint32_t written;
    };
    const Case cases[] = {
        {"channels", 0x31668BAA, kWords, 0, 2},
        {"channels to address 0", 0x31668BAA, 0, kAtracErrorBadAddress, 0xCCCCCCCC},
        {"position", 0xE23E3A35, kWords, 0, 0},
        {"position outside memory", 0xE23E3A35, kOutsideMemory, kAtracErrorBadAddress, 0xCCCCCCCC},
        {"zero", 0xE88F759B, kWords, 0, 0},
        {"zero to address 0", 0xE88F759B, 0, kAtracErrorBadAddress, 0xCCCCCCCC},
    };
    for (const Case& c : cases) {
        // Marked afresh for each case, so a refused query can be shown to have written nothing.
        l.runtime.memory.write32_checked(kWords, 0xCCCCCCCC);
        EXPECT_EQ(hex(query(c.nid, c.address)), hex(c.status)) << c.label;
        EXPECT_EQ(hex(l.word(0)), hex(c.written)) << c.label;
    }

    // End, loop start and loop end; any unusable address refuses before
    // anything is written, address 0 is skipped.
    for (std::uint32_t i = 0; i < 3; ++i) l.runtime.memory.write32_checked(l.word_address(i), 0xCCCCCCCC);
    EXPECT_EQ(l.call(&AtracLibrary::get_sound_info, {id, l.word_address(0), kOutsideMemory, l.word_address(2)}),
              kAtracErrorBadAddress);
    EXPECT_EQ(l.word(0), 0xCCCCCCCCu);
    EXPECT_EQ(l.call(&AtracLibrary::get_sound_info, {id, l.word_address(0), 0, l.word_address(2)}), 0u);
    // The end is the index of the last sample, not a count: 10 * 2048 - 368 - 1 = 20111.
    EXPECT_EQ(l.word(0), 20111u);
    EXPECT_EQ(l.word(1), 0xCCCCCCCCu);
    EXPECT_EQ(l.word(2), 5000u);

    // Remain: written only to a usable address.
    EXPECT_EQ(l.call(&AtracLibrary::get_remain, {id, 0}), 0u);
    EXPECT_EQ(l.call(&AtracLibrary::get_remain, {id, l.word_address(3)}), 0u);
    // Minus one when read as signed: the sound lies whole in the buffer, so there is no number of
    // frames to report.
    EXPECT_EQ(l.word(3), 0xFFFFFFFFu);

    // Past the end the position is refused.
    l.context(id).position = 20112;
    EXPECT_EQ(query(0xE23E3A35, kWords), kAtracErrorAllDecoded);
}

TEST(AtracLibrary, DecodingWithoutOutputOnlyAdvances) {
    Library l;
    const std::uint32_t id = l.take_id();
    ASSERT_EQ(l.set_data(id, sound(4)), 0u);
    l.runtime.memory.write32_checked(kOut, 0x12345678);
    // Output address 0 is no error: the call reports its samples and moves on without writing PCM.
    Library::Decoded d = l.decode(id, 0);
    EXPECT_EQ(d.status, 0u);
    EXPECT_EQ(d.samples, 1680u);
    EXPECT_EQ(l.runtime.memory.read32_checked(kOut), 0x12345678u);
    EXPECT_EQ(l.context(id).position, 1680);
    // Output that does not fit in guest memory: refused, nothing advances.
    d = l.decode(id, 0x09FFFF00);
    EXPECT_EQ(d.status, kAtracErrorBadAddress);
    EXPECT_EQ(d.samples, 0u);
    EXPECT_EQ(l.context(id).position, 1680);
    EXPECT_EQ(l.decode(id).played, "1680..3727");
}

TEST(AtracLibrary, LoopCountsAndPrimingAfterTheWrap) {
    // The loop covers samples 4,000 to 8,999: frames 2 to 4.
    Library l;
    const std::uint32_t id = l.take_id();
    ASSERT_EQ(l.set_data(id, sound(10, std::nullopt, 4000u, 8999u)), 0u);
    EXPECT_EQ(l.call(&AtracLibrary::set_loop_count_handler, {id, 1}), 0u);
    // Drops the "open" entry, so the log compared below holds decodes and resets alone.
    l.log->events.clear();
    std::vector<std::string> played;
    for (int call = 0; call < 30; ++call) {
        const Library::Decoded d = l.decode(id);
        ASSERT_EQ(d.status, 0u);
        played.push_back(d.played);
        if (d.end) break;
    }
    // A count of 1 means one return to the loop start. The first pass stops at 8999, the second
    // runs through it to the end. Sample 4000 lies at 4000 + 368 = 4368, that is frame 2, offset
    // 272, so the decode after the wrap yields 2048 - 272 = 1776 samples: 4000..5775.
    EXPECT_EQ(played, (std::vector<std::string>{"0..1679", "1680..3727", "3728..5775", "5776..7823", "7824..8999",
                                                "4000..5775", "5776..7823", "7824..9871", "9872..11919", "11920..13967",
                                                "13968..16015", "16016..18063", "18064..20111"}));
    EXPECT_EQ(l.context(id).loop_count, 0);
    // Frames 0 to 4 in order, then the wrap to frame 2: a reset, the two
    // frames before it, then frame 2 itself; then on in order.
    EXPECT_EQ(l.log->events,
              (std::vector<std::string>{"decode 0", "decode 1", "decode 2", "decode 3", "decode 4", "reset", "decode 0",
                                        "decode 1", "decode 2", "decode 3", "decode 4", "decode 5", "decode 6",
                                        "decode 7", "decode 8", "decode 9"}));
}

TEST(AtracLibrary, EndlessLoopNeverEnds) {
    Library l;
    const std::uint32_t id = l.take_id();
    ASSERT_EQ(l.set_data(id, sound(10, std::nullopt, 4000u, 8999u)), 0u);
    EXPECT_EQ(l.call(&AtracLibrary::set_loop_count_handler, {id, 0xFFFFFFFF}), 0u);
    // One round of the loop takes three decodes, so 200 calls wrap many times; the count must stay
    // at -1 and not run down.
    for (int call = 0; call < 200; ++call) {
        const Library::Decoded d = l.decode(id);
        ASSERT_EQ(d.status, 0u);
        ASSERT_FALSE(d.end);
    }
    EXPECT_EQ(l.context(id).loop_count, -1);
    // Turning looping off is accepted for a sound that has a loop. The sound set next has none and
    // refuses a count.
    EXPECT_EQ(l.call(&AtracLibrary::set_loop_count_handler, {id, 0}), 0u);
    const std::uint32_t without_loop = l.take_id();
    // This file goes to the same kBuffer and overwrites the first sound's bytes, so the first id
    // is not decoded after this.
    ASSERT_EQ(l.set_data(without_loop, sound(4)), 0u);
    EXPECT_EQ(l.call(&AtracLibrary::set_loop_count_handler, {without_loop, 1}), kAtracErrorNoLoop);
}

// A frame the decoder rejects raises a runtime error that names the frame; the guest gets no error
// code for it. Frame 0 decodes normally first, since the first call needs no other frame.
TEST(AtracLibrary, FrameThatCannotBeDecodedEndsTheRun) {
    Library l;
    const std::uint32_t id = l.take_id();
    ASSERT_EQ(l.set_data(id, sound(4)), 0u);
    l.log->failing_frames = {1};
    EXPECT_EQ(l.decode(id).status, 0u);
    try {
        l.decode(id);
        FAIL() << "decoded a broken frame";
    } catch (const quennivar::Error& error) {
        EXPECT_STREQ(error.what(), "ATRAC frame 1 could not be decoded");
    }
}

TEST(AtracLibrary, MemoryFrameBeyondTheBufferEndsTheRun) {
    // The header says ten frames; the buffer holds the whole file as the
    // RIFF size states it, which is shorter.
    std::vector<std::uint8_t> file = sound(10);
    const std::uint32_t data_offset = 44;
    // Keeps three of the ten frames while the data chunk still claims ten.
    file.resize(data_offset + 3 * kAlign);
    // Bytes 4 to 7 hold the RIFF size, little-endian and 8 less than the file: 44 + 3 * 376 - 8 =
    // 1164, or 0x048C. Two bytes are enough, as the upper two are already zero for a file this
    // small. With the size corrected, the buffer counts as holding the whole sound.
    file[4] = static_cast<std::uint8_t>(file.size() - 8);
    file[5] = static_cast<std::uint8_t>((file.size() - 8) >> 8);
    Library l;
    const std::uint32_t id = l.take_id();
    ASSERT_EQ(l.set_data(id, file), 0u);
    ASSERT_TRUE(l.context(id).all_on_memory);
    for (int call = 0; call < 3; ++call) ASSERT_EQ(l.decode(id).status, 0u);
    // The fourth call needs frame 3, whose bytes lie past the buffer.
    EXPECT_THROW(l.decode(id), quennivar::Error);
}

// ---- Streaming ----

TEST(AtracLibrary, StreamedRemainAndFileOffsets) {
    const std::vector<std::uint8_t> file = sound(10);  // data at 44, 10 frames of 376 bytes
    const std::uint32_t buffer_size = 44 + 3 * kAlign + 100;
    Library l;
    const std::uint32_t id = l.take_id();
    ASSERT_EQ(l.set_data(id, file, buffer_size), 0u);
    // A reference, so the checks below see the state after each later call.
    const AtracContext& c = l.context(id);
    EXPECT_FALSE(c.all_on_memory);
    EXPECT_EQ(c.queue.size(), 3u);
    EXPECT_EQ(c.partial.size(), 100u);

    EXPECT_EQ(l.call(&AtracLibrary::get_remain, {id, l.word_address(3)}), 0u);
    EXPECT_EQ(l.word(3), 3u) << "the whole frames the buffer held";
    EXPECT_EQ(
        l.call(&AtracLibrary::get_stream_write_info, {id, l.word_address(0), l.word_address(1), l.word_address(2)}),
        0u);
    EXPECT_EQ(l.word(0), kBuffer);
    // The buffer has 1272 bytes, of which three frames and the 100 bytes of frame 3 take 1228. The
    // 44 left are the space the header took up.
    EXPECT_EQ(l.word(1), 44u) << "what the buffer has room for";
    EXPECT_EQ(l.word(2), buffer_size) << "the first byte not yet delivered";

    EXPECT_EQ(l.call(&AtracLibrary::add_stream_data, {id, 45}), kAtracErrorBadAddress) << "more than writable";
    // The rest of frame 3 (276 bytes) does not fit yet; 44 bytes do.
    l.feed(id, file);
    EXPECT_EQ(c.queue.size(), 3u);
    EXPECT_EQ(c.partial.size(), 144u);
    EXPECT_EQ(l.decode(id).played, "0..1679");
    // The second decode uses up frame 1, which leaves frame 2 as the one whole frame queued.
    EXPECT_EQ(l.decode(id).remain, 1) << "two frames decoded";
    // Room for two frames again: frame 3 completes, frame 4 comes whole,
    // 144 bytes of frame 5 follow.
    l.feed(id, file);
    EXPECT_EQ(c.queue.size(), 3u);
    EXPECT_EQ(c.next_queue_frame, 5);
    EXPECT_EQ(c.partial.size(), 144u);

    // A frame far ahead of the queue has not come: nothing advances and the
    // frames passed over are gone.
    l.context(id).position = 15000;
    const Library::Decoded d = l.decode(id);
    EXPECT_EQ(d.status, kAtracErrorFrameNotQueued);
    EXPECT_EQ(d.samples, 0u);
    EXPECT_EQ(d.remain, 3) << "the remain value as the call found it";
    EXPECT_EQ(l.context(id).position, 15000);
    EXPECT_TRUE(c.queue.empty());
}

// Plays a streamed sound as a game does, feeding before every decode, for at
// most `calls` decodes or to its end; the played ranges, or the first failure.
std::vector<std::string> play_streamed(Library& l, std::uint32_t id, const std::vector<std::uint8_t>& file, int calls) {
    std::vector<std::string> played;
    for (int call = 0; call < calls; ++call) {
        l.feed(id, file);
        const Library::Decoded d = l.decode(id);
        if (d.status != 0) {
            played.push_back("status " + hex(d.status) + " remain " + std::to_string(d.remain));
            break;
        }
        played.push_back(d.played);
        if (d.end) break;
    }
    return played;
}

TEST(AtracLibrary, StreamingEndsAfterTheLastFrame) {
    const std::vector<std::uint8_t> file = sound(6);
    Library l;
    const std::uint32_t id = l.take_id();
    // Room for the header and two frames out of six, so the rest has to come through feed.
    ASSERT_EQ(l.set_data(id, file, 44 + 2 * kAlign), 0u);
    // Six frames give 6 * 2048 - 368 = 11920 samples; the last decode ends at 11919 and reports
    // the end, which stops the helper before its limit of 20.
    EXPECT_EQ(play_streamed(l, id, file, 20), (std::vector<std::string>{"0..1679", "1680..3727", "3728..5775",
                                                                        "5776..7823", "7824..9871", "9872..11919"}));
    EXPECT_TRUE(l.context(id).stream_ended);
    EXPECT_EQ(l.context(id).remain(), kRemainStreamEnded);
    l.feed(id, file);
    EXPECT_EQ(l.word(1), 0u) << "nothing more is writable";
}

TEST(AtracLibrary, StreamedLoopWrapsTheStreamToTheLoopStart) {
    // Loop over frames 2 to 4, on from the start: the stream is asked for
    // frame 2 again right after frame 4.
    const std::vector<std::uint8_t> file = sound(10, std::nullopt, 4000u, 8999u);
    Library l;
    const std::uint32_t id = l.take_id();
    // The loop is known only from the file's header, so a count cannot be set before the data.
    ASSERT_EQ(l.call(&AtracLibrary::set_loop_count_handler, {id, 0xFFFFFFFF}), kAtracErrorNoData);
    // The tightest buffer of these tests: one whole frame plus 112 bytes of the next. A stream
    // that came back to frame 2 a moment late would leave a decode without its frame.
    ASSERT_EQ(l.set_data(id, file, 112 + kAlign), 0u);
    ASSERT_EQ(l.call(&AtracLibrary::set_loop_count_handler, {id, 0xFFFFFFFF}), 0u);
    // Nine decodes cover the way in, one full repeat and the start of another; an endless loop has
    // no end to stop at.
    const std::vector<std::string> played = play_streamed(l, id, file, 9);
    EXPECT_EQ(played, (std::vector<std::string>{"0..1679", "1680..3727", "3728..5775", "5776..7823", "7824..8999",
                                                "4000..5775", "5776..7823", "7824..8999", "4000..5775"}));
}

TEST(AtracLibrary, LoopTurnedOnLateStillLoops) {
    // The loop covers frames 2 to 4. The game turns looping on only after
    // the stream went past the loop's end, or after it ended: the stream
    // must come back for the loop's frames rather than answer "all data
    // loaded" for ever.
    const std::vector<std::uint8_t> file = sound(10, std::nullopt, 4000u, 8999u);  // data at 112
    struct Case {
        const char* label;
        std::uint32_t buffer_size;
        bool ended;
    };
    // The first buffer holds frames 0 to 6 and 10 bytes of frame 7. The second lacks just the last
    // byte: with the whole file the sound would be in memory mode, so the end of the stream has to
    // be reached through a feed.
    const Case cases[] = {
        {"frames past the loop's end queued", 112 + 7 * kAlign + 10, false},
        {"the whole file delivered", static_cast<std::uint32_t>(file.size() - 1), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Library l;
        const std::uint32_t id = l.take_id();
        ASSERT_EQ(l.set_data(id, file, c.buffer_size), 0u);
        if (c.ended) {
            l.feed(id, file);  // the last byte
        }
        ASSERT_EQ(l.context(id).stream_ended, c.ended);
        // Uses up frame 0 before looping is turned on, so playback is still ahead of the loop.
        EXPECT_EQ(l.decode(id).played, "0..1679");
        ASSERT_EQ(l.call(&AtracLibrary::set_loop_count_handler, {id, 2}), 0u);
        EXPECT_FALSE(l.context(id).stream_ended);
        EXPECT_EQ(l.context(id).next_queue_frame, 2) << "the stream goes back to the loop's start";
        EXPECT_EQ(l.context(id).queue.back().index, 4) << "frames past the loop are dropped";
        const std::vector<std::string> played = play_streamed(l, id, file, 30);
        // A count of 2 gives three passes through the loop: two stop at 8999 and wrap, the third
        // goes on from 7824 to 9871 and out of the loop.
        EXPECT_EQ(played, (std::vector<std::string>{"1680..3727", "3728..5775", "5776..7823", "7824..8999",
                                                    "4000..5775", "5776..7823", "7824..8999", "4000..5775",
                                                    "5776..7823", "7824..9871", "9872..11919", "11920..13967",
                                                    "13968..16015", "16016..18063", "18064..20111"}));
    }
}

TEST(AtracLibrary, LoopTurnedOnPastTheLoopPlaysOnToTheEnd) {
    // Playback already beyond the loop's end when looping is turned on runs
    // on to the end; the stream keeps delivering the rest of the file.
    const std::vector<std::uint8_t> file = sound(10, std::nullopt, 4000u, 8999u);
    Library l;
    const std::uint32_t id = l.take_id();
    ASSERT_EQ(l.set_data(id, file, 112 + 2 * kAlign), 0u);
    const std::vector<std::string> first = play_streamed(l, id, file, 6);
    // Six decodes end in frame 5, past the loop's last sample 8999 in frame 4.
    ASSERT_EQ(first.back(), "9872..11919");
    ASSERT_EQ(l.call(&AtracLibrary::set_loop_count_handler, {id, 0xFFFFFFFF}), 0u);
    EXPECT_EQ(play_streamed(l, id, file, 10),
              (std::vector<std::string>{"11920..13967", "13968..16015", "16016..18063", "18064..20111"}));
}

// ---- Through the codec library ----

TEST(AtracLibrary, MemoryAndStreamedPlaybackGiveEqualTotals) {
    AtracSound s;
    s.block_align = kAlign;
    s.fact_total = 20000;
    s.fact_offset = 0;
    s.frames = test::silent_atrac3plus_frames(12, kAlign);
    const std::vector<std::uint8_t> file = test::atrac_file(s);
    struct Mode {
        const char* label;
        std::uint32_t buffer_size;
    };
    // A buffer size of 0 makes set_data hand over the whole file; the other mode gets 1128 bytes,
    // header included.
    for (const Mode mode : {Mode{"memory", 0}, Mode{"streamed", 3 * kAlign}}) {
        SCOPED_TRACE(mode.label);
        Library l(create_ffmpeg_frame_decoder);
        const std::uint32_t id = l.take_id();
        ASSERT_EQ(l.set_data(id, file, mode.buffer_size), 0u);
        std::uint64_t total = 0;
        bool end = false;
        // The limit of 40 calls keeps a sound that never reports its end from hanging the test;
        // about ten are needed.
        for (int call = 0; call < 40 && !end; ++call) {
            if (mode.buffer_size != 0) l.feed(id, file);
            const std::uint32_t status =
                l.call(&AtracLibrary::decode_handler, {id, kOut, l.word_address(0), l.word_address(1), 0});
            ASSERT_EQ(status, 0u) << "call " << call;
            total += l.word(0);
            end = l.word(1) == 1;
            // Two 16-bit values per sample, left and right, so twice the reported count is
            // checked.
            for (std::uint32_t i = 0; i < 2 * l.word(0); ++i) {
                ASSERT_EQ(l.runtime.memory.read16_checked(kOut + 2 * i), 0u) << "silence";
            }
        }
        EXPECT_TRUE(end);
        EXPECT_EQ(total, 20000u);
    }
}

// Reaches the handlers through the runtime's imports rather than by direct call. The second import
// works on the id the first one took, so both must act on the same library.
TEST(AtracLibrary, RegistersItsHandlers) {
    Library l;
    register_atrac(l.atrac, l.runtime);
    AllegrexContext ctx{};
    ctx.gpr[4] = kCodecAtrac3plus;
    l.runtime.call_import(0, "sceAtrac3plus", 0x780F88D1, ctx);
    EXPECT_EQ(ctx.gpr[2], 0u);
    // The context is used again, so register 4 has to change from the codec to the id just
    // received, 0.
    ctx.gpr[4] = 0;
    ctx.gpr[5] = kWords;
    l.runtime.call_import(1, "sceAtrac3plus", 0xE88F759B, ctx);
    EXPECT_EQ(ctx.gpr[2], kAtracErrorNoData);
    EXPECT_FALSE(l.runtime.stop_requested());
}

}  // namespace
}  // namespace kelvra2::audio
