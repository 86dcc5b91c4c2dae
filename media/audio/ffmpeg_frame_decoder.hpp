#pragma once
// The frame decoder over the codec library's ATRAC3 and ATRAC3plus decoders
// at 44,100 Hz: one packet in, at most one frame out, converted at once into
// the caller's area. The ATRAC3plus library gets these through
// create_ffmpeg_frame_decoder; the movie player makes one per audio stream.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "media/audio/frame_decoder.hpp"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace kelvra2::audio {

class FfmpegFrameDecoder final : public FrameDecoder {
public:
    FfmpegFrameDecoder() = default;
    ~FfmpegFrameDecoder() override;
    FfmpegFrameDecoder(const FfmpegFrameDecoder&) = delete;
    FfmpegFrameDecoder& operator=(const FfmpegFrameDecoder&) = delete;

    // Starts from scratch: releases the codec objects of an earlier open,
    // then refuses unless channels is 1 or 2, block_align is not 0 and the
    // codec library has the decoder and accepts the set-up.
    bool open(std::int32_t atrac3plus, std::int32_t channels, std::int32_t block_align,
              std::span<const std::uint8_t> extradata) override;
    std::uint64_t decode(std::span<const std::uint8_t> packet, std::int16_t* out) override {
        return decode_frame(packet, out);
    }
    // Flushes the codec's state when open; nothing otherwise.
    void reset() override;

    // The work of decode: sends the packet, receives at most one frame and
    // converts it (32-bit float planar or interleaved only). 0 when the
    // decoder is closed, the packet empty or the codec produced nothing.
    std::uint64_t decode_frame(std::span<const std::uint8_t> packet, std::int16_t* out);

    bool is_open() const { return codec_context_ != nullptr; }

private:
    void release();

    bool atrac3plus_ = false;
    std::int32_t channels_ = 0;
    std::int32_t block_align_ = 0;
    std::vector<std::uint8_t> extradata_;
    AVCodecContext* codec_context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

// A new, not yet opened decoder; the ATRAC3plus library's decoder factory.
std::unique_ptr<FrameDecoder> create_ffmpeg_frame_decoder();

}  // namespace kelvra2::audio
