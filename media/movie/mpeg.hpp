#pragma once
// The PSP movie library "sceMpeg": movie contexts in the game's work buffer,
// the guest ring buffer of 2,048-byte packets that a guest callback fills
// from the movie file, the PSMF header checks and stream table, registered
// streams, elementary-stream buffer slots, the access-unit queues fed by
// each context's demultiplexer, the hand-back of ring packets, and the
// decoding side: YCbCr buffers, H.264 video decoding, colour conversion and
// ATRAC3plus audio decoding.
//
// The player has no timing of its own and never blocks a guest thread; the
// one guest call it makes, the ring callback, runs as a resumable call on
// the thread that asked to fill the ring, finished by a continuation.
// mpeg.cpp holds the contexts, streams and the ring; mpeg_decoding.cpp the
// decoding handlers.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "kernel/early_kernel.hpp"
#include "media/audio/ffmpeg_frame_decoder.hpp"
#include "media/movie/demuxer.hpp"
#include "media/movie/h264_decoder.hpp"
#include "media/movie/yuv_frame.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::movie {

// Error codes of the movie library, as the guest sees them in v0.
inline constexpr std::uint32_t kErrorMpegInvalidValue = 0x80610103;  // argument or guest range
inline constexpr std::uint32_t kErrorMpegUnknown = 0x806101FE;       // context, stream, buffer or header
inline constexpr std::uint32_t kErrorMpegNoAccessUnit = 0x80618001;

class Mpeg {
public:
    static constexpr std::uint32_t kRingContinuation = 7;
    static constexpr std::uint32_t kWorkBufferSize = 0x10000;
    static constexpr std::uint32_t kRingRecordSize = 48;
    // Guest memory a ring asks for per packet: the packet and its share of
    // the library's bookkeeping.
    static constexpr std::uint32_t kRingBytesPerPacket = 2152;
    static constexpr std::uint32_t kMaxRingPackets = 997901;  // keeps the size below 2^31
    static constexpr std::uint32_t kAccessUnitRecordSize = 24;
    static constexpr std::uint32_t kEsBufferSize = 2112;
    static constexpr std::uint32_t kAtracOutputSize = 8192;
    static constexpr std::uint32_t kPsmfHeaderSize = 2048;
    static constexpr std::uint32_t kMaxPsmfStreams = 64;
    static constexpr std::uint32_t kMaxYcbcrSide = 512;

    // Stream types of the register handler.
    static constexpr std::uint32_t kStreamVideo = 0;
    static constexpr std::uint32_t kStreamAudio = 1;

    struct AccessUnit {
        std::vector<std::uint8_t> payload;
        std::int64_t pts = -1;
        std::int64_t dts = -1;
        std::uint64_t mark = 0;  // the context's delivered count when the unit was queued
    };

    // A unit handed to the game and not yet decoded.
    struct PendingUnit {
        std::vector<std::uint8_t> payload;
        std::int64_t pts = -1;
        std::int64_t dts = -1;
    };

    struct Context {
        std::uint32_t address = 0;  // the context header: work buffer + 48
        std::uint32_t ring = 0;
        std::uint32_t pixel_mode = static_cast<std::uint32_t>(PixelMode::rgba8888);
        std::map<std::int32_t, std::uint32_t> streams;  // id -> type
        std::array<bool, 2> es_slots{};                 // slots 1 and 2 in use
        Demuxer demuxer;
        std::deque<AccessUnit> video_units;
        std::deque<AccessUnit> audio_units;
        std::map<std::uint32_t, PendingUnit> pending_units;  // by access-unit record address
        std::unique_ptr<H264Decoder> video_decoder;
        std::unique_ptr<audio::FfmpegFrameDecoder> audio_decoder;
        std::uint64_t delivered = 0;
        std::uint64_t released = 0;
        std::uint64_t video_mark = 0;
        std::uint64_t audio_mark = 0;
        std::uint32_t stream_packets = 0;  // 0: unknown
        bool end_of_stream = false;
        bool has_video = true;
        bool has_audio = false;

        bool has_stream_of_type(std::uint32_t type) const;
    };

    struct YcbcrBuffer {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t context = 0;  // handle word of the context that registered it
        YuvFrame frame;
        bool has_frame = false;
    };

    // The kernel runs the ring callbacks; without one, filling a ring ends
    // the run.
    explicit Mpeg(kernel::EarlyKernel* kernel);
    Mpeg(const Mpeg&) = delete;
    Mpeg& operator=(const Mpeg&) = delete;

    // Registers the handlers of "sceMpeg" and binds the ring callback's
    // continuation. The player must outlive the runtime's use of them.
    void install(quennivar::Runtime& runtime);

    std::uint64_t packets() const { return packets_; }
    std::uint64_t decoded_frames() const { return decoded_frames_; }
    bool initialized() const { return initialized_; }
    const Context* find_context(std::uint32_t handle) const;
    const YcbcrBuffer* find_ycbcr_buffer(std::uint32_t address) const;

    // ---- Handlers (guest arguments in a0 onward, result in v0) ----

    void init(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void finish(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void query_memory_size(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void ringbuffer_memory_size(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void ringbuffer_construct(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void ringbuffer_destruct(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void ringbuffer_free_packets(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // Starts the ring callback as a resumable guest call; v0 comes from its
    // continuation.
    void ringbuffer_put(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void create_context(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void delete_context(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void query_stream_offset(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void query_stream_size(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void register_stream(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void unregister_stream(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void allocate_es_buffer(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void free_es_buffer(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void init_access_unit(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void next_video_unit(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void next_audio_unit(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void audio_buffer_sizes(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void decode_mode(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // The decoding side (mpeg_decoding.cpp).
    void ycbcr_size(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void init_ycbcr(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void decode_ycbcr(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void decode_stop(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void convert_ycbcr(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void decode_atrac(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);

    // The continuation of a ring callback: takes the packets the guest wrote
    // and gives put's result.
    std::uint32_t complete_ring_callback(const kernel::EarlyKernel::Action& action);

private:
    Context* context_of(const quennivar::AllegrexContext& ctx);
    // 0 and the field (selector 8: offset, 12: size) in the result word, or
    // an error code.
    std::uint32_t read_psmf_header(quennivar::GuestMemory& memory, std::uint32_t header, std::uint32_t result,
                                   std::uint32_t field) const;
    void next_access_unit(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx, std::uint32_t type);
    void hand_back_packets(quennivar::GuestMemory& memory, Context& context) const;
    void take_packets(Context& context, std::uint32_t dest, std::uint32_t count);
    void end_stream(Context& context);
    void collect_access_units(Context& context);
    // Ends the stream of a context whose video could not be cut into units.
    void end_stream_if_video_overflowed(Context& context);
    // The registered buffer behind the YCbCr size and init arguments, or an
    // error code.
    std::uint32_t check_ycbcr_arguments(const quennivar::AllegrexContext& ctx) const;

    kernel::EarlyKernel* kernel_;
    quennivar::Runtime* runtime_ = nullptr;
    bool initialized_ = false;
    std::map<std::uint32_t, Context> contexts_;  // by handle-word address
    std::int32_t next_stream_id_ = 1;
    std::map<std::uint32_t, YcbcrBuffer> ycbcr_buffers_;
    std::uint64_t packets_ = 0;
    std::uint64_t decoded_frames_ = 0;
    std::set<std::uint32_t> active_rings_;
};

}  // namespace kelvra2::movie
