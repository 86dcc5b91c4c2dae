#pragma once
// The movie player's H.264 video decoder over the codec library: one
// decoding thread and low delay, so that every call makes exactly one
// attempt to take a picture and leaves no decoder work running between
// calls. Pictures come out as host YuvFrames; a picture in any pixel format
// other than planar 4:2:0 is dropped.

#include <cstdint>
#include <span>

#include "media/movie/yuv_frame.hpp"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace kelvra2::movie {

class H264Decoder {
public:
    H264Decoder() = default;
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // False, holding nothing, when the codec library cannot provide one.
    bool open();
    // Sends one access unit and tries once to take a picture; true when one
    // came out into frame. Nothing once drained.
    bool decode(std::span<const std::uint8_t> payload, YuvFrame& frame);
    // Signals the end of the stream on the first call; every call then tries
    // once to take one of the pictures still held back.
    bool drain(YuvFrame& frame);

    bool is_open() const { return context_ != nullptr; }
    bool drained() const { return drained_; }

private:
    bool receive(YuvFrame& frame);
    void release();

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    bool drained_ = false;
};

}  // namespace kelvra2::movie
