/*
 * Takes program stream packs apart and hands out whole video access units and audio frames with
 * their timestamps. push_packet appends each payload to a video or an audio buffer, along with a
 * marker tying a timestamp to the payload's first byte. The split steps then cut finished units
 * from the front of those buffers into queues that pop_video and pop_audio empty. Unit starts,
 * markers and the scan position are offsets into the buffers, so every cut must shift them too.
 * Call flush after the last pack, since a video unit otherwise ends only where the next begins.
 */
#include "media/movie/demuxer.hpp"

#include <algorithm>

#include "runtime/bytes.hpp"

namespace kelvra2::movie {
namespace {

constexpr std::size_t kPackHeaderSize = 14;
constexpr std::size_t kPesPrefixSize = 6;         // start code, stream id, length
constexpr std::size_t kPesHeaderFixedSize = 9;    // ... flags and header data length
constexpr std::size_t kPrivateSubHeaderSize = 4;  // sub-stream id and three more bytes
constexpr std::size_t kAudioFrameHeaderSize = 8;
constexpr std::uint8_t kAccessUnitDelimiter = 9;

// Reads three bytes without a check, so the caller must know that they exist.
bool start_code_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 1;
}

// The 33-bit timestamp of five PES header bytes.
std::int64_t read_timestamp(const std::uint8_t* b) {
    // Joins 3, 8, 7, 8 and 7 bits and drops the marker bits between them. The bytes 21 00 05 BF 21
    // give 65,536 + 24,448 + 16 = 90,000.
    return static_cast<std::int64_t>((b[0] >> 1) & 7) << 30 | static_cast<std::int64_t>(b[1]) << 22 |
           static_cast<std::int64_t>(b[2] >> 1) << 15 | static_cast<std::int64_t>(b[3]) << 7 |
           static_cast<std::int64_t>(b[4] >> 1);
}

// Moves every marker back by count bytes; those before the cut point at the
// new start.
template <class Markers>
void shift_markers(Markers& markers, std::uint64_t count) {
    // After a cut of 100 bytes, offsets 40 and 130 become 0 and 30; the comparison keeps the
    // unsigned subtraction from wrapping.
    for (auto& marker : markers) marker.offset = marker.offset > count ? marker.offset - count : 0;
}

}  // namespace

bool Demuxer::push_packet(std::span<const std::uint8_t> pack) {
    const std::size_t length = pack.size();
    if (length < kPackHeaderSize || !start_code_at(pack, 0) || pack[3] != 0xBA) return false;
    // The low three bits of byte 13 count stuffing bytes: 0xFB adds 3, so the first packet starts
    // at 17.
    std::size_t p = kPackHeaderSize + (pack[13] & 7);
    while (p + kPesPrefixSize <= length) {
        if (!start_code_at(pack, p)) break;
        const std::uint8_t id = pack[p + 3];
        const std::size_t next = p + kPesPrefixSize + quennivar::load_be16(pack.data() + p + 4);
        // A packet that claims to run past the pack is cut at the pack's end.
        const std::size_t end = std::min(length, next);
        const std::size_t at = p;
        // Advanced before any of the skips below, so each round moves on by at least six bytes and
        // the loop ends.
        p = next;
        if ((id != kVideoStreamId && id != kPrivateStream1Id) || end < at + kPesHeaderFixedSize) continue;
        const std::size_t start = at + kPesHeaderFixedSize + pack[at + 8];
        if (start > end) continue;
        const std::uint8_t flags = pack[at + 7];
        // -1 stands for no timestamp. The flag alone is not enough: the five bytes must also lie
        // within the packet.
        const std::int64_t pts = (flags & 0x80) != 0 && end >= at + 14 ? read_timestamp(&pack[at + 9]) : -1;
        const std::int64_t dts = (flags & 0x40) != 0 && end >= at + 19 ? read_timestamp(&pack[at + 14]) : -1;
        const std::span<const std::uint8_t> payload = pack.subspan(start, end - start);
        if (id == kVideoStreamId) {
            append_video(payload, pts, dts);
        } else if (payload.size() > kPrivateSubHeaderSize && payload[0] == 0) {
            append_audio(payload.subspan(kPrivateSubHeaderSize), pts);
        }
    }
    split_video();
    split_audio();
    return true;
}

void Demuxer::flush() {
    // Lets split_video take the end of the buffer as the end of the last unit. Audio needs no such
    // step, as each frame states its own length.
    flushing_ = true;
    split_video();
}

std::optional<Demuxer::Unit> Demuxer::pop_video() {
    if (video_done_.empty()) return std::nullopt;
    Unit unit = std::move(video_done_.front());
    video_done_.pop_front();
    return unit;
}

std::optional<Demuxer::Unit> Demuxer::pop_audio() {
    if (audio_done_.empty()) return std::nullopt;
    Unit unit = std::move(audio_done_.front());
    audio_done_.pop_front();
    return unit;
}

void Demuxer::append_video(std::span<const std::uint8_t> payload, std::int64_t pts, std::int64_t dts) {
    // Once drop_video has run, further video is ignored while audio carries on.
    if (video_overflowed_) return;
    // Recorded before the bytes are appended, so the offset is that of the payload's first byte. A
    // missing decoding time takes the presentation time.
    if (pts >= 0) video_markers_.push_back({video_es_.size(), pts, dts >= 0 ? dts : pts});
    video_es_.insert(video_es_.end(), payload.begin(), payload.end());
}

void Demuxer::append_audio(std::span<const std::uint8_t> payload, std::int64_t pts) {
    if (pts >= 0) audio_markers_.push_back({audio_es_.size(), pts, pts});
    audio_es_.insert(audio_es_.end(), payload.begin(), payload.end());
}

void Demuxer::find_delimiters() {
    const std::span<const std::uint8_t> v(video_es_);
    const std::uint64_t size = v.size();
    std::uint64_t q = scan_from_;
    while (q + 3 < size) {
        if (start_code_at(v, q) && (v[q + 3] & 0x1F) == kAccessUnitDelimiter) {
            // A four-byte start code belongs to the unit it opens.
            unit_starts_.push_back(q > 0 && v[q - 1] == 0 ? q - 1 : q);
            q += 4;
        } else {
            q += 1;
        }
    }
    // The last three bytes are scanned again next time, so a start code split between two packs is
    // still found.
    scan_from_ = size < 3 ? 0 : size - 3;
}

void Demuxer::split_video() {
    find_delimiters();
    std::size_t emitted = 0;
    std::uint64_t cut = 0;
    for (std::size_t k = 0; k < unit_starts_.size(); ++k) {
        std::uint64_t end = 0;
        if (k + 1 < unit_starts_.size()) {
            // A unit ends where the next one starts, so the newest unit waits in the buffer until
            // another delimiter or a flush arrives.
            end = unit_starts_[k + 1];
        } else if (flushing_) {
            end = video_es_.size();
        } else {
            break;
        }
        const std::uint64_t start = unit_starts_[k];
        Unit unit;
        unit.payload.assign(video_es_.begin() + static_cast<std::ptrdiff_t>(start),
                            video_es_.begin() + static_cast<std::ptrdiff_t>(end));
        bool stamped = false;
        // Of several markers at or before the unit's start the last one wins. A marker inside the
        // unit stays queued for a later one.
        while (!video_markers_.empty() && video_markers_.front().offset <= start) {
            unit.pts = video_markers_.front().pts;
            unit.dts = video_markers_.front().dts;
            video_markers_.pop_front();
            stamped = true;
        }
        // Without a marker the unit follows its predecessor by one frame; before any timestamp is
        // known it keeps the default.
        if (!stamped && last_video_pts_ >= 0) {
            unit.pts = last_video_pts_ + kVideoFrameTicks;
            unit.dts = last_video_dts_ + kVideoFrameTicks;
        }
        last_video_pts_ = unit.pts;
        last_video_dts_ = unit.dts;
        video_done_.push_back(std::move(unit));
        ++emitted;
        cut = end;
    }
    if (emitted > 0) {
        // Bytes in front of the first delimiter go with the first unit's cut.
        video_es_.erase(video_es_.begin(), video_es_.begin() + static_cast<std::ptrdiff_t>(cut));
        unit_starts_.erase(unit_starts_.begin(), unit_starts_.begin() + static_cast<std::ptrdiff_t>(emitted));
        for (std::uint64_t& start : unit_starts_) start -= cut;
        shift_markers(video_markers_, cut);
        scan_from_ = scan_from_ > cut ? scan_from_ - cut : 0;
    }
    // Checked after the cut, so only bytes that could not be made into units count against the
    // limit.
    if (video_es_.size() > kMaxPendingVideoBytes) drop_video();
}

void Demuxer::drop_video() {
    // Units already queued remain available to pop_video; the offsets are reset together with the
    // buffer they refer to.
    video_overflowed_ = true;
    video_es_ = {};
    unit_starts_.clear();
    video_markers_.clear();
    scan_from_ = 0;
}

void Demuxer::split_audio() {
    const std::span<const std::uint8_t> a(audio_es_);
    std::size_t i = 0;
    while (a.size() >= i + kAudioFrameHeaderSize) {
        if (a[i] != 0x0F || a[i + 1] != 0xD0) {
            ++i;  // resynchronise byte by byte
            continue;
        }
        const std::uint32_t word = quennivar::load_be16(a.data() + i + 2);
        // The low ten bits hold the payload size in units of eight bytes, less one: 0x085C gives
        // (92 + 1) * 8 = 744 bytes, and its channel field is 2.
        const std::size_t payload_size = ((word & 0x3FF) + 1) * 8;
        // An incomplete frame stays in the buffer from its header on and is tried again after the
        // next pack.
        if (a.size() < i + kAudioFrameHeaderSize + payload_size) break;
        audio_channels_ = (word >> 10) & 7;
        Unit unit;
        const auto payload_start = a.begin() + static_cast<std::ptrdiff_t>(i + kAudioFrameHeaderSize);
        unit.payload.assign(payload_start, payload_start + static_cast<std::ptrdiff_t>(payload_size));
        bool stamped = false;
        while (!audio_markers_.empty() && audio_markers_.front().offset <= i) {
            unit.pts = audio_markers_.front().pts;
            audio_markers_.pop_front();
            stamped = true;
        }
        if (!stamped && last_audio_pts_ >= 0) unit.pts = last_audio_pts_ + kAudioFrameTicks;
        unit.dts = unit.pts;
        last_audio_pts_ = unit.pts;
        audio_done_.push_back(std::move(unit));
        i += kAudioFrameHeaderSize + payload_size;
    }
    // Removes skipped bytes as well as finished frames, then moves the markers to match.
    if (i > 0) {
        audio_es_.erase(audio_es_.begin(), audio_es_.begin() + static_cast<std::ptrdiff_t>(i));
        shift_markers(audio_markers_, i);
    }
}

}  // namespace kelvra2::movie
