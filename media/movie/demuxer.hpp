#pragma once
// The movie program-stream demultiplexer: takes the 2,048-byte MPEG
// program-stream packs of one movie, one by one, keeps the H.264 video
// stream (0xE0) and the ATRAC3plus audio carried in private stream 1 (0xBD,
// sub-stream 0), and cuts them into access units at access-unit delimiters
// and into audio frames at their frame headers, each with presentation and
// decoding timestamps in 90 kHz ticks, taken from the PES headers or carried
// on from the unit before. It works on host bytes only and skips whatever it
// does not understand.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace kelvra2::movie {

inline constexpr std::size_t kPackSize = 2048;
inline constexpr std::uint8_t kVideoStreamId = 0xE0;
inline constexpr std::uint8_t kPrivateStream1Id = 0xBD;
// One video frame at 29.97 frames per second, and 2,048 samples at
// 44,100 Hz (truncated), in 90 kHz ticks.
inline constexpr std::int64_t kVideoFrameTicks = 3003;
inline constexpr std::int64_t kAudioFrameTicks = 4179;
// The most video bytes one access unit may take before its end is seen. A
// stream that goes this far without a delimiter is not one this player can
// cut: its video is dropped rather than held without end. No access unit of
// a picture up to 512x512 comes near it.
inline constexpr std::size_t kMaxPendingVideoBytes = 0x200000;

class Demuxer {
public:
    struct Unit {
        std::vector<std::uint8_t> payload;
        std::int64_t pts = -1;  // -1: none
        std::int64_t dts = -1;
    };

    // Parses one pack; false when it is shorter than 14 bytes or does not
    // begin with a pack header.
    bool push_packet(std::span<const std::uint8_t> pack);
    // End of stream: the last access unit runs to the end of the video bytes.
    void flush();
    // The oldest finished unit of each kind.
    std::optional<Unit> pop_video();
    std::optional<Unit> pop_audio();

    // The channel field of the last audio frame header seen; 0 before any.
    std::uint32_t audio_channels() const { return audio_channels_; }
    // True once the video stream went kMaxPendingVideoBytes without an
    // access-unit delimiter; its bytes were dropped and later video is
    // ignored.
    bool video_overflowed() const { return video_overflowed_; }

private:
    struct Marker {
        std::uint64_t offset = 0;  // of the elementary-stream bytes when the PES arrived
        std::int64_t pts = -1;
        std::int64_t dts = -1;
    };

    void append_video(std::span<const std::uint8_t> payload, std::int64_t pts, std::int64_t dts);
    void append_audio(std::span<const std::uint8_t> payload, std::int64_t pts);
    void split_video();
    void find_delimiters();
    void split_audio();
    void drop_video();

    std::vector<std::uint8_t> video_es_;
    std::uint64_t scan_from_ = 0;
    std::vector<std::uint64_t> unit_starts_;
    std::deque<Marker> video_markers_;
    std::deque<Unit> video_done_;
    std::int64_t last_video_pts_ = -1;
    std::int64_t last_video_dts_ = -1;
    bool flushing_ = false;
    bool video_overflowed_ = false;

    std::vector<std::uint8_t> audio_es_;
    std::deque<Marker> audio_markers_;
    std::deque<Unit> audio_done_;
    std::int64_t last_audio_pts_ = -1;
    std::uint32_t audio_channels_ = 0;
};

}  // namespace kelvra2::movie
