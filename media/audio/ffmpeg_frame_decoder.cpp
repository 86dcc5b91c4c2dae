/*
 * Wraps the codec library's ATRAC3 and ATRAC3plus decoders behind FrameDecoder, turning one
 * compressed packet into 16-bit stereo pairs. open builds a codec context, a packet and a frame,
 * and decode_frame then reuses these three for each call. They exist together or not at all: a
 * failure in open passes through release, so a null context alone marks the decoder as closed.
 * decode_frame copies the packet, sends it, receives one float frame and lets convert_float_frame
 * write the result to the caller's area.
 */
#include "media/audio/ffmpeg_frame_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <array>
#include <cstring>
#include <mutex>

namespace kelvra2::audio {
namespace {

constexpr int kSampleRate = 44100;

// The codec library reports broken frames on standard error in its own
// words; here a failed frame is the caller's to report, with its tag.
void quiet_codec_library_log() {
    static std::once_flag once;
    // The library's log level is global to the process, so setting it once serves every decoder,
    // and call_once keeps this sound when several are opened from different threads.
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace

FfmpegFrameDecoder::~FfmpegFrameDecoder() { release(); }

// Each of these library calls accepts a null object and sets the pointer back to null, so release
// may run on a half-built decoder, or twice in a row.
void FfmpegFrameDecoder::release() {
    avcodec_free_context(&codec_context_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
}

bool FfmpegFrameDecoder::open(std::int32_t atrac3plus, std::int32_t channels, std::int32_t block_align,
                              std::span<const std::uint8_t> extradata) {
    atrac3plus_ = atrac3plus != 0;
    channels_ = channels;
    block_align_ = block_align;
    extradata_.assign(extradata.begin(), extradata.end());
    // Comes before the argument check, so that a refused open also closes the stream opened
    // earlier.
    release();
    if ((channels != 1 && channels != 2) || block_align == 0) return false;

    quiet_codec_library_log();
    const AVCodec* codec = avcodec_find_decoder(atrac3plus_ ? AV_CODEC_ID_ATRAC3P : AV_CODEC_ID_ATRAC3);
    if (codec == nullptr) return false;
    codec_context_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (codec_context_ == nullptr || packet_ == nullptr || frame_ == nullptr) {
        release();
        return false;
    }
    av_channel_layout_default(&codec_context_->ch_layout, channels);
    codec_context_->sample_rate = kSampleRate;
    codec_context_->block_align = block_align;
    if (!extradata_.empty()) {
        // The codec library reads set-up bytes in words and needs zeroed
        // padding behind them; the context owns and frees the buffer.
        auto* buffer = static_cast<std::uint8_t*>(av_mallocz(extradata_.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (buffer == nullptr) {
            release();
            return false;
        }
        std::memcpy(buffer, extradata_.data(), extradata_.size());
        codec_context_->extradata = buffer;
        codec_context_->extradata_size = static_cast<int>(extradata_.size());
    }
    if (avcodec_open2(codec_context_, codec, nullptr) < 0) {
        release();
        return false;
    }
    return true;
}

std::uint64_t FfmpegFrameDecoder::decode_frame(std::span<const std::uint8_t> packet, std::int16_t* out) {
    if (codec_context_ == nullptr || packet.empty()) return 0;
    // The packet keeps its payload after a decode, also after a failed one; it is dropped here
    // before a new buffer is attached.
    av_packet_unref(packet_);
    if (packet.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) ||
        av_new_packet(packet_, static_cast<int>(packet.size())) < 0) {
        return 0;
    }
    std::memcpy(packet_->data, packet.data(), packet.size());
    if (avcodec_send_packet(codec_context_, packet_) < 0) return 0;
    // A negative answer also covers a codec that needs more input before it can give a frame,
    // which counts as 0 pairs here.
    if (avcodec_receive_frame(codec_context_, frame_) < 0) return 0;

    const auto format = static_cast<AVSampleFormat>(frame_->format);
    const int channels = frame_->ch_layout.nb_channels;
    if ((format != AV_SAMPLE_FMT_FLTP && format != AV_SAMPLE_FMT_FLT) || channels <= 0 || frame_->nb_samples <= 0) {
        av_frame_unref(frame_);
        return 0;
    }
    // Only the first two channels are ever read.
    std::array<const float*, 2> planes{};
    const bool planar = format == AV_SAMPLE_FMT_FLTP;
    planes[0] = reinterpret_cast<const float*>(frame_->extended_data[0]);
    // Planar mono points both entries at plane 0, while interleaved data has only the one plane,
    // which is why the span below has length 1 in that case.
    planes[1] = planar && channels > 1 ? reinterpret_cast<const float*>(frame_->extended_data[1]) : planes[0];
    const FloatFrame decoded{std::span<const float* const>(planes.data(), planar ? 2 : 1), planar, channels,
                             static_cast<std::size_t>(frame_->nb_samples)};
    // The cap is the size promised for the caller's area: an ATRAC3 frame reporting 1,500 samples
    // would still write only 1,024 pairs.
    const std::size_t written =
        convert_float_frame(decoded, atrac3plus_ ? kAtrac3plusFrameSamples : kAtrac3FrameSamples, out);
    av_frame_unref(frame_);
    return written;
}

void FfmpegFrameDecoder::reset() {
    if (codec_context_ != nullptr) avcodec_flush_buffers(codec_context_);
}

std::unique_ptr<FrameDecoder> create_ffmpeg_frame_decoder() { return std::make_unique<FfmpegFrameDecoder>(); }

}  // namespace kelvra2::audio
