#pragma once
// The PSP's ATRAC3plus playback library ("sceAtrac3plus"). The game takes an
// id for a codec, hands over a guest buffer that starts with the sound's
// RIFF/WAVE file and asks for decoded samples, at most one compressed frame
// per call. A file that fits in the buffer is decoded straight from guest
// memory; a longer one is streamed: the library tells the game which part of
// the file to put in the buffer next, and keeps the complete frames the game
// delivers in a host queue until they are decoded. Loops follow the file's
// sample-chunk loop and a loop count the game sets. Nothing here waits or
// reads guest time: every call completes at once.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "media/atrac/riff_header.hpp"
#include "media/audio/frame_decoder.hpp"
#include "runtime/guest_memory.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::audio {

inline constexpr std::size_t kAtracIds = 6;
inline constexpr std::uint32_t kCodecAtrac3plus = 0x1000;
inline constexpr std::uint32_t kCodecAtrac3 = 0x1001;

// The remain values of a context that is not streaming frames.
inline constexpr std::int32_t kRemainAllOnMemory = -1;
inline constexpr std::int32_t kRemainStreamEnded = -2;

struct AtracContext {
    struct QueuedFrame {
        std::int64_t index = 0;
        std::vector<std::uint8_t> bytes;
    };

    bool requested_atrac3plus = false;  // the codec the id was taken for
    bool has_data = false;
    AtracHeader header;
    std::uint32_t buffer_address = 0;
    std::uint32_t buffer_size = 0;
    bool all_on_memory = false;
    std::int32_t loop_count = 0;  // loops still to play; negative: for ever
    std::int32_t position = 0;    // next playable sample to return
    std::unique_ptr<FrameDecoder> decoder;
    std::vector<std::int16_t> decoded;  // the last decoded frame, left/right pairs
    std::int64_t decoded_frame = -1;
    std::int64_t decoder_next_frame = 0;  // the frame the decoder continues with unreset
    std::deque<QueuedFrame> queue;        // streamed frames not yet decoded, oldest first
    std::vector<std::uint8_t> partial;    // streamed bytes short of a whole frame
    std::int64_t next_queue_frame = 0;    // the frame the stream delivers next
    bool stream_ended = false;

    std::int64_t frame_samples() const { return header.frame_samples(); }
    bool looping() const { return header.loop_start >= 0 && loop_count != 0; }
    // The frame that holds a playable sample.
    std::int64_t frame_of(std::int64_t sample) const { return (header.delay + sample) / frame_samples(); }
    std::int64_t last_data_frame() const { return std::int64_t{header.data_size / header.block_align} - 1; }
    // The last frame of the stream's current pass through the file: the
    // loop's last frame while the stream loops and has not gone past it,
    // else the file's last.
    std::int64_t last_stream_frame() const;
    // -1 all on memory, -2 the stream has delivered its last frame, else the
    // number of queued frames.
    std::int32_t remain() const;
};

class AtracLibrary {
public:
    struct DecodeResult {
        std::uint32_t samples = 0;
        bool end = false;
        std::int32_t remain = 0;
    };

    explicit AtracLibrary(FrameDecoderFactory factory);
    AtracLibrary(const AtracLibrary&) = delete;
    AtracLibrary& operator=(const AtracLibrary&) = delete;

    // The context of a taken id, or null.
    AtracContext* context(std::uint32_t id);

    // Reads the header from the first bytes of the guest buffer: 0 or an
    // error code (a buffer below 12 bytes, or bytes outside guest memory,
    // are errors too).
    static std::uint32_t parse_riff(const quennivar::GuestMemory& memory, std::uint32_t address, std::uint32_t size,
                                    AtracHeader& header);
    // Gives the id the sound in the buffer, replacing all it held.
    std::uint32_t set_data(std::uint32_t id, quennivar::GuestMemory& memory, std::uint32_t address, std::uint32_t size);
    // Decodes the next samples, at most to the end of the current frame, into
    // guest memory at out (0: only advance). Throws when a frame that is
    // there cannot be decoded.
    std::uint32_t decode(std::uint32_t id, quennivar::GuestMemory& memory, std::uint32_t out, DecodeResult& result);
    // Makes frame k the decoded one. False when a streamed frame has not come
    // yet; throws when the frame cannot be decoded.
    bool decode_frame(const quennivar::GuestMemory& memory, AtracContext& context, std::int64_t k);
    // Takes streamed file bytes: complete frames go to the queue.
    static void queue_stream_bytes(AtracContext& context, std::span<const std::uint8_t> bytes);
    // How many bytes the game may deliver next.
    static std::uint32_t writable_bytes(const AtracContext& context);
    // How many samples the next decode returns.
    static std::uint32_t next_decode_samples(const AtracContext& context);
    // Sets the loop count. A loop that starts while the stream has already
    // gone past the loop's end, or has ended, sends the stream back to the
    // loop's start, so that the frames the loop needs come again.
    static void set_loop_count(AtracContext& context, std::int32_t count);

    // ---- Handlers (arguments in a0 onward, result in v0) ----

    void get_id(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void release_id(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void release_all(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void set_data_handler(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void decode_handler(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void get_remain(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void get_stream_write_info(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void add_stream_data(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void set_loop_count_handler(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void get_sound_info(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void get_next_samples(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // 0x31668BAA channels, 0xE23E3A35 position, 0xE88F759B zero: one
    // handler for the three single-word queries.
    void query_word(std::uint32_t nid, quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);

private:
    // The context of an id with data, or the error code of the id check.
    AtracContext* checked(std::uint32_t id, std::uint32_t& error);
    // One frame through the decoder, reset first unless it continues the
    // last one; true when samples came out.
    bool decode_packet(AtracContext& context, std::int64_t index, std::span<const std::uint8_t> bytes,
                       std::int16_t* out);
    bool decode_from_memory(const quennivar::GuestMemory& memory, AtracContext& context, std::int64_t k);

    FrameDecoderFactory factory_;
    std::array<std::unique_ptr<AtracContext>, kAtracIds> contexts_;
    std::vector<std::int16_t> priming_output_;
};

// Registers the fourteen "sceAtrac3plus" handlers.
void register_atrac(AtracLibrary& library, quennivar::Runtime& runtime);

}  // namespace kelvra2::audio
