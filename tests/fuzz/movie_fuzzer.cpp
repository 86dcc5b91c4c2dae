// Plays arbitrary movie files through the movie player as the game plays
// them, up to the decoders: the PSMF header's checks and stream table, the
// registered streams, a guest thread that fills the ring through the ring
// callback with the file's packs, the demultiplexer of the player's context
// and the access units taken after each fill. The same packs also go
// through a demultiplexer of their own, pack by pack. Every answer must be a
// result code, a stop or a quennivar::Error; a crash, an out-of-range access
// found by the sanitizers or a run without end is a finding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "kernel/early_kernel.hpp"
#include "media/movie/demuxer.hpp"
#include "media/movie/mpeg.hpp"
#include "runtime/error.hpp"
#include "runtime/hle_call.hpp"
#include "tests/kernel/support/kernel_harness.hpp"

namespace {

using kelvra2::movie::Mpeg;
using Handler = void (Mpeg::*)(quennivar::Runtime&, quennivar::AllegrexContext&);

constexpr std::size_t kPack = kelvra2::movie::kPackSize;
constexpr std::uint32_t kRingPackets = 16;
constexpr std::uint32_t kRingPutNid = 0xB240A59E;
constexpr std::size_t kMaxInput = 0x40000;
constexpr std::uint64_t kDispatchBudget = 200000;

void demultiplex(std::span<const std::uint8_t> packs) {
    kelvra2::movie::Demuxer demuxer;
    for (std::size_t at = 0; at < packs.size(); at += kPack) {
        demuxer.push_packet(packs.subspan(at, std::min(kPack, packs.size() - at)));
        while (demuxer.pop_video()) {
        }
        while (demuxer.pop_audio()) {
        }
    }
    demuxer.flush();
    while (demuxer.pop_video()) {
    }
    while (demuxer.pop_audio()) {
    }
}

// The scripted guest the player runs on: a ring, a work buffer and a
// context as a game sets them up, a thread that fills the ring again and
// again, and a ring callback that delivers the file's packs. Setting up a
// kernel costs more than most movies, so one serves every input while its
// runs end cleanly; after anything else (the dispatch budget spent, an
// error outside the run) a new one is made.
class Session {
public:
    Session() {
        handle_ = h_.scratch(4);
        ring_ = h_.scratch(Mpeg::kRingRecordSize);
        header_ = h_.scratch(Mpeg::kPsmfHeaderSize);
        words_ = h_.scratch(16);
        unit_ = h_.scratch(Mpeg::kAccessUnitRecordSize);
        work_ = block(Mpeg::kWorkBufferSize);
        ring_data_ = block(kRingPackets * Mpeg::kRingBytesPerPacket);
        callback_ = h_.function({[this](kelvra2::test::Guest& g) { g.ret(deliver(g.arg(0), g.arg(1))); }});
        const std::uint32_t put = h_.stub("sceMpeg", kRingPutNid);
        entry_ = h_.function({
            [](kelvra2::test::Guest&) {},
            [this, put](kelvra2::test::Guest& g) {
                if (puts_++ > 2 * kMaxInput / kPack) return g.ret(0);
                const std::uint32_t free = call(&Mpeg::ringbuffer_free_packets, {ring_});
                g.call(put, {ring_, free, free});
            },
            [this](kelvra2::test::Guest& g) {
                take_units();
                if (g.v0() == 0 || g.v0() >= 0x80000000u) return g.ret(0);
                g.jump(entry_ + 4);
            },
        });
    }

    // True when the run ended as it should: the thread ended, or the player
    // threw while the thread filled the ring.
    bool play(std::span<const std::uint8_t> file) {
        file_ = file;
        next_pack_ = 1;
        puts_ = 0;
        for (const auto& [address, size] :
             {std::pair{ring_, Mpeg::kRingRecordSize}, std::pair{header_, Mpeg::kPsmfHeaderSize},
              std::pair{words_, 16u}, std::pair{unit_, Mpeg::kAccessUnitRecordSize},
              std::pair{work_, Mpeg::kWorkBufferSize},
              std::pair{ring_data_, kRingPackets * Mpeg::kRingBytesPerPacket}}) {
            h_.memory().zero(address, size);
        }
        Mpeg mpeg(&h_.kernel());
        mpeg_ = &mpeg;
        mpeg.install(h_.runtime());
        call(&Mpeg::init, {});
        call(&Mpeg::ringbuffer_construct,
             {ring_, kRingPackets, ring_data_, kRingPackets * Mpeg::kRingBytesPerPacket, callback_, 0});
        if (call(&Mpeg::create_context, {handle_, work_, Mpeg::kWorkBufferSize, ring_}) != 0) return true;
        h_.memory().copy_in(header_, file.first(std::min<std::size_t>(file.size(), kPack)));
        call(&Mpeg::query_stream_offset, {handle_, header_, words_});
        call(&Mpeg::query_stream_size, {header_, words_});
        for (const std::uint32_t type : {Mpeg::kStreamVideo, Mpeg::kStreamAudio}) {
            streams_[type] = call(&Mpeg::register_stream, {handle_, type, 0});
        }
        const std::int32_t thread = h_.boot(entry_);
        std::string stopped;
        try {
            stopped = h_.run(kDispatchBudget);
        } catch (const quennivar::Error&) {
            // The player refused what the callback delivered (a damaged
            // pack): the thread is left inside the callback and goes.
            h_.kernel().threads.erase(thread);
            h_.kernel().current_thread = 0;
            stopped = kelvra2::kernel::kDeadlockMessage;
        }
        take_units();
        call(&Mpeg::delete_context, {handle_});
        call(&Mpeg::finish, {});
        mpeg_ = nullptr;
        return stopped == kelvra2::kernel::kDeadlockMessage;
    }

private:
    std::uint32_t block(std::uint32_t size) {
        const std::int32_t id = h_.kernel().allocate_block("fuzz", 0, size, 0);
        if (id < 0) throw std::logic_error("No guest memory for the movie");
        return h_.kernel().block_address(id);
    }

    std::uint32_t call(Handler handler, std::initializer_list<std::uint32_t> args) {
        quennivar::AllegrexContext ctx{};
        int reg = quennivar::kRegA0;
        for (const std::uint32_t value : args) ctx.gpr[static_cast<std::size_t>(reg++)] = value;
        (mpeg_->*handler)(h_.runtime(), ctx);
        return quennivar::result(ctx);
    }

    // The next packs of the file after its header, as many as are asked for.
    std::uint32_t deliver(std::uint32_t dest, std::uint32_t count) {
        std::uint32_t n = 0;
        for (; n < count && next_pack_ * kPack < file_.size(); ++n, ++next_pack_) {
            const std::size_t at = next_pack_ * kPack;
            const std::uint32_t address = dest + n * static_cast<std::uint32_t>(kPack);
            h_.memory().zero(address, kPack);
            h_.memory().copy_in(address, file_.subspan(at, std::min(kPack, file_.size() - at)));
        }
        return n;
    }

    void take_units() {
        for (int i = 0; i < 64; ++i) {
            const bool video = call(&Mpeg::next_video_unit, {handle_, streams_[0], unit_, 0}) == 0;
            const bool audio = call(&Mpeg::next_audio_unit, {handle_, streams_[1], unit_, 0}) == 0;
            if (!video && !audio) return;
        }
    }

    kelvra2::test::KernelHarness h_;
    Mpeg* mpeg_ = nullptr;
    std::span<const std::uint8_t> file_;
    std::uint32_t handle_ = 0, ring_ = 0, header_ = 0, words_ = 0, unit_ = 0, work_ = 0, ring_data_ = 0;
    std::uint32_t callback_ = 0, entry_ = 0;
    std::uint32_t streams_[2] = {};
    std::size_t next_pack_ = 1;
    std::size_t puts_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    const std::span<const std::uint8_t> file(data, size);
    demultiplex(file.subspan(std::min(size, kPack)));
    static std::unique_ptr<Session> session;
    if (!session) session = std::make_unique<Session>();
    bool clean = false;
    try {
        clean = session->play(file);
    } catch (const quennivar::Error&) {
    }
    if (!clean) session.reset();
    return 0;
}
