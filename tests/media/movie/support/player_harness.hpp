#pragma once
// The movie player on the scripted guest of the kernel tests: a ring buffer,
// a work buffer and a context set up as a game sets them up, a guest ring
// callback that delivers packs from a host queue (or answers as a test
// says), and one guest thread that calls put as often as the test asks,
// doing whatever the test wants between the calls. Handlers that never
// switch threads are called straight from the host.

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/movie/mpeg.hpp"
#include "runtime/hle_call.hpp"
#include "tests/kernel/support/kernel_harness.hpp"
#include "tests/media/movie/support/movie_packer.hpp"

namespace kelvra2::test::movie {

using kelvra2::movie::Mpeg;
using Handler = void (Mpeg::*)(quennivar::Runtime&, quennivar::AllegrexContext&);

// NIDs of the calls the tests make through guest code.
inline constexpr std::uint32_t kRingPutNid = 0xB240A59E;

struct PutCall {
    std::uint32_t wanted;
    std::uint32_t available;
};

class PlayerHarness {
public:
    static constexpr std::uint32_t kGp = 0x08A00000;
    static constexpr std::uint32_t kCallbackArgument = 0xCA11BAC;

    explicit PlayerHarness(std::uint32_t capacity = 16) : capacity(capacity) {
        mpeg.install(h.runtime());
        put_stub = h.stub("sceMpeg", kRingPutNid);
        callback = h.function({[this](Guest& g) {
            asked.push_back(g.arg(1));
            callback_arguments.push_back(g.arg(2));
            callback_gps.push_back(g.gp());
            g.ret(static_cast<std::uint32_t>(respond ? respond(g.arg(0), g.arg(1)) : deliver(g.arg(0), g.arg(1))));
        }});
        handle = h.scratch(4);
        ring = h.scratch(Mpeg::kRingRecordSize);
        header = h.scratch(Mpeg::kPsmfHeaderSize);
        result = h.scratch(4);
        video_au = h.scratch(Mpeg::kAccessUnitRecordSize);
        audio_au = h.scratch(Mpeg::kAccessUnitRecordSize);
        work = block("work", Mpeg::kWorkBufferSize);
        ring_data = block("ring", capacity * Mpeg::kRingBytesPerPacket);
    }

    // A zeroed block of user memory.
    std::uint32_t block(const char* name, std::uint32_t size) {
        const std::int32_t id = h.kernel().allocate_block(name, 0, size, 0);
        if (id < 0) throw std::logic_error("No guest memory for the movie fixture");
        const std::uint32_t address = h.kernel().block_address(id);
        h.memory().zero(address, size);
        return address;
    }

    // Calls a handler that never switches threads; its v0.
    std::uint32_t call(Handler handler, std::initializer_list<std::uint32_t> args) {
        quennivar::AllegrexContext ctx{};
        int reg = quennivar::kRegA0;
        for (std::uint32_t value : args) ctx.gpr[static_cast<std::size_t>(reg++)] = value;
        ctx.gpr[quennivar::kRegGp] = kGp;
        (mpeg.*handler)(h.runtime(), ctx);
        return quennivar::result(ctx);
    }

    // The library initialised, the ring constructed and a context created
    // on it, as every movie starts.
    void create() {
        EXPECT_EQ(call(&Mpeg::init, {}), 0u);
        EXPECT_EQ(call(&Mpeg::ringbuffer_construct,
                       {ring, capacity, ring_data, capacity * Mpeg::kRingBytesPerPacket, callback, kCallbackArgument}),
                  0u);
        EXPECT_EQ(call(&Mpeg::create_context, {handle, work, Mpeg::kWorkBufferSize, ring}), 0u);
    }

    // Writes a header and asks for the stream offset with it.
    std::uint32_t query(const PsmfHeaderOptions& options) {
        h.memory().copy_in(header, psmf_header(options));
        return call(&Mpeg::query_stream_offset, {handle, header, result});
    }

    std::int32_t register_stream(std::uint32_t type) {
        return static_cast<std::int32_t>(call(&Mpeg::register_stream, {handle, type, 0}));
    }

    // Takes the next unit of a stream into the record; v0.
    std::uint32_t next_unit(std::int32_t stream, std::uint32_t type, std::uint32_t record) {
        const Handler handler = type == Mpeg::kStreamVideo ? &Mpeg::next_video_unit : &Mpeg::next_audio_unit;
        return call(handler, {handle, static_cast<std::uint32_t>(stream), record, 0});
    }

    // Runs the game's thread: before each put, next (with the put count so
    // far and the last put's result) says what to ask for, or ends the
    // thread. The stop message of the run.
    std::string play(std::function<std::optional<PutCall>(std::size_t, std::uint32_t)> next) {
        std::uint32_t entry = 0;
        // The first step only enters the function; the loop goes back to
        // the second.
        entry = h.function({
            [](Guest&) {},
            [this, next](Guest& g) {
                const std::optional<PutCall> put =
                    next(put_results.size(), put_results.empty() ? 0 : put_results.back());
                if (!put) {
                    g.ret(0);
                    return;
                }
                g.ctx.gpr[quennivar::kRegGp] = 0x1234;  // the callback gets the ring's gp, not this
                g.call(put_stub, {ring, put->wanted, put->available});
            },
            [this, &entry](Guest& g) {
                put_results.push_back(g.v0());
                g.jump(entry + 4);
            },
        });
        h.boot(entry);
        return h.run(10'000'000);
    }

    // Puts until the stream ends, taking units with between after each put.
    std::string play_to_end(const std::function<void()>& between = {}) {
        return play([this, between](std::size_t count, std::uint32_t last) -> std::optional<PutCall> {
            if (count > 0 && between) between();
            if (count > 0 && last == 0) return std::nullopt;
            const std::uint32_t free = call(&Mpeg::ringbuffer_free_packets, {ring});
            return PutCall{free, free};
        });
    }

    // The callback's default: packs from the queue, as many as fit.
    std::int32_t deliver(std::uint32_t dest, std::uint32_t count) {
        std::uint32_t n = 0;
        for (; n < count && !source.empty(); ++n) {
            h.memory().copy_in(dest + n * static_cast<std::uint32_t>(kPackBytes), source.front());
            source.pop_front();
        }
        return static_cast<std::int32_t>(n);
    }

    std::uint32_t ring_word(std::uint32_t offset) { return h.read_word(ring + offset); }
    const Mpeg::Context& context() const { return *mpeg.find_context(handle); }

    KernelHarness h;
    Mpeg mpeg{&h.kernel()};
    std::uint32_t capacity;
    std::uint32_t put_stub = 0;
    std::uint32_t callback = 0;
    std::uint32_t handle = 0, ring = 0, header = 0, result = 0, video_au = 0, audio_au = 0;
    std::uint32_t work = 0, ring_data = 0;
    std::deque<Bytes> source;
    std::function<std::int32_t(std::uint32_t dest, std::uint32_t count)> respond;
    std::vector<std::uint32_t> asked;
    std::vector<std::uint32_t> callback_arguments;
    std::vector<std::uint32_t> callback_gps;
    std::vector<std::uint32_t> put_results;
};

}  // namespace kelvra2::test::movie
