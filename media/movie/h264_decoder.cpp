/*
 * Turns H.264 access units into YuvFrames through libavcodec. open builds one codec context, one
 * packet and one frame, which decode and drain then reuse for each call. Both end in receive,
 * which copies the planes of a finished picture into the caller's frame. Once drain has been
 * called, decode takes nothing more until open starts again.
 */
#include "media/movie/h264_decoder.hpp"

#include <cstring>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace kelvra2::movie {
namespace {

// Copies rows bytes-per-row wide out of a plane whose rows are line_size
// apart.
void copy_plane(const std::uint8_t* source, int line_size, std::size_t row_bytes, std::size_t rows,
                std::vector<std::uint8_t>& plane) {
    plane.resize(row_bytes * rows);
    for (std::size_t row = 0; row < rows; ++row) {
        // The row offset is signed because libav line sizes may be negative, and they may be wider
        // than the picture. With row_bytes 480 and line_size 512, row 2 is read at 1024 and
        // written at 960.
        std::memcpy(plane.data() + row * row_bytes, source + static_cast<std::ptrdiff_t>(row) * line_size, row_bytes);
    }
}

}  // namespace

H264Decoder::~H264Decoder() { release(); }

// The libav free functions accept null and reset the pointer, so release can run on a half-built
// decoder or twice in a row, and is_open turns false.
void H264Decoder::release() {
    avcodec_free_context(&context_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
}

bool H264Decoder::open() {
    release();
    drained_ = false;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return false;
    context_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (context_ == nullptr || packet_ == nullptr || frame_ == nullptr) {
        release();
        return false;
    }
    // Both settings must be in place before avcodec_open2, which reads them.
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(context_, codec, nullptr) < 0) {
        release();
        return false;
    }
    return true;
}

bool H264Decoder::decode(std::span<const std::uint8_t> payload, YuvFrame& frame) {
    if (!is_open() || payload.empty() || drained_) return false;
    // av_new_packet takes an int and adds the padding to it, so a larger payload would overflow.
    if (payload.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - AV_INPUT_BUFFER_PADDING_SIZE)) {
        return false;
    }
    av_packet_unref(packet_);
    if (av_new_packet(packet_, static_cast<int>(payload.size())) < 0) return false;
    // The copy gives the decoder the padding it needs behind the data, which the caller's span
    // does not promise.
    std::memcpy(packet_->data, payload.data(), payload.size());
    if (avcodec_send_packet(context_, packet_) < 0) return false;
    return receive(frame);
}

bool H264Decoder::drain(YuvFrame& frame) {
    if (!is_open()) return false;
    if (!drained_) {
        drained_ = true;
        // A null packet switches the decoder to draining; drained_ keeps it from being sent twice.
        avcodec_send_packet(context_, nullptr);
    }
    return receive(frame);
}

bool H264Decoder::receive(YuvFrame& frame) {
    // A negative result also covers the ordinary cases of needing more input and of having no
    // pictures left.
    if (avcodec_receive_frame(context_, frame_) < 0) return false;
    const auto format = static_cast<AVPixelFormat>(frame_->format);
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) {
        av_frame_unref(frame_);
        return false;
    }
    frame.width = frame_->width;
    frame.height = frame_->height;
    frame.full_range = format == AV_PIX_FMT_YUVJ420P || frame_->color_range == AVCOL_RANGE_JPEG;
    const std::size_t width = static_cast<std::size_t>(frame_->width);
    const std::size_t height = static_cast<std::size_t>(frame_->height);
    copy_plane(frame_->data[0], frame_->linesize[0], width, height, frame.y);
    // The chroma sizes are asked of frame itself, so its width and height are filled in first.
    copy_plane(frame_->data[1], frame_->linesize[1], frame.chroma_width(), frame.chroma_height(), frame.cb);
    copy_plane(frame_->data[2], frame_->linesize[2], frame.chroma_width(), frame.chroma_height(), frame.cr);
    av_frame_unref(frame_);
    return true;
}

}  // namespace kelvra2::movie
