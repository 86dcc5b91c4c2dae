/*
 * Builds MPEG program streams with an optional PSMF header in memory, and cuts video back into
 * access units. For a whole movie, the video is scanned for unit starts, the audio frames are
 * joined, and each stream is cut into timed packs. These are sorted into one sequence and appended
 * to the header. Packs are assembled bottom up, from timestamps to PES packets to padded packs, so
 * the size arithmetic at each level must match the bytes written below it.
 */
#include "tests/media/movie/support/movie_packer.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "runtime/bytes.hpp"

namespace kelvra2::test::movie {
namespace {

// Start code and stream id (4), length (2), flags (2) and header data length (1).
constexpr std::size_t kPesFixedBytes = 9;
// Start code, id and length field: a padding packet cannot be shorter than this.
constexpr std::size_t kPaddingMinimum = 6;
constexpr std::int64_t kFrameTicks = 3003;
constexpr std::int64_t kAudioTicks = 4179;
constexpr std::size_t kPrivateHeaderBytes = 4;

// Spreads the low 33 bits of ts over five bytes as 3, 8, 7, 8 and 7 bits, with a marker bit of 1
// ending the first, third and fifth. With prefix 2, 3003 becomes 21 00 01 17 77 in hex.
void put_timestamp(Bytes& out, std::uint8_t prefix, std::int64_t ts) {
    const auto t = static_cast<std::uint64_t>(ts);
    out.push_back(static_cast<std::uint8_t>(prefix << 4 | ((t >> 29) & 0x0E) | 1));
    out.push_back(static_cast<std::uint8_t>(t >> 22));
    out.push_back(static_cast<std::uint8_t>(((t >> 14) & 0xFE) | 1));
    out.push_back(static_cast<std::uint8_t>(t >> 7));
    out.push_back(static_cast<std::uint8_t>(((t << 1) & 0xFE) | 1));
}

// Keeps only the low 16 bits of value, so callers must stay below 65536.
void put_be16(Bytes& out, std::size_t value) {
    out.resize(out.size() + 2);
    quennivar::store_be16(out.data() + out.size() - 2, static_cast<std::uint16_t>(value));
}

void put_be32(Bytes& out, std::uint32_t value) {
    out.resize(out.size() + 4);
    quennivar::store_be32(out.data() + out.size() - 4, value);
}

// A pack in order of time; video before audio at equal times.
struct TimedPack {
    // Sort key: the time of the latest unit stamped so far, so a pack that only continues a unit
    // sorts with it.
    std::int64_t time;
    int kind;
    Bytes bytes;
};

// Cuts one elementary stream into packs of one PES each; a PES in which a
// unit starts carries that unit's timestamp. A video PES holds at most one
// access unit.
std::vector<TimedPack> pack_stream(std::span<const std::uint8_t> stream, const std::vector<std::size_t>& starts,
                                   std::int64_t first, std::int64_t ticks, std::uint8_t id, int kind) {
    std::vector<TimedPack> packs;
    const std::size_t extra = id == kPrivate1Id ? kPrivateHeaderBytes : 0;
    std::size_t position = 0;
    std::size_t next_unit = 0;
    std::int64_t time = first;
    const bool aligned = id == kVideoId;
    while (position < stream.size()) {
        Pes pes;
        pes.id = id;
        // The private header repeats in every audio pack, so extra comes off each pack's room, not
        // just the first.
        const std::size_t plain_room = kPackBytes - kPackHeaderBytes - kPesFixedBytes - extra;
        const std::size_t stamped_room = plain_room - (aligned ? 10 : 5);  // pts, and dts for video
        // Video is stamped only when a unit begins exactly at position; an audio frame may begin
        // anywhere inside the payload.
        const bool starts_unit = next_unit < starts.size() && (aligned ? starts[next_unit] == position
                                                                       : starts[next_unit] < position + stamped_room);
        std::size_t room = plain_room;
        if (starts_unit) {
            // Unit n is due at first + n * ticks, so the third video unit gets first + 6006. The
            // result must not be negative, because a negative pts means no timestamp.
            time = first + static_cast<std::int64_t>(next_unit) * ticks;
            pes.pts = time;
            pes.dts = aligned ? time : -1;
            room = stamped_room;
            ++next_unit;
            while (!aligned && next_unit < starts.size() && starts[next_unit] < position + room) ++next_unit;
        }
        std::size_t length = std::min(room, stream.size() - position);
        // A video packet holds one access unit at most, so that every unit
        // starts a packet, as a multiplexer interleaving by time writes
        // them; audio frames run on.
        if (aligned && next_unit < starts.size()) length = std::min(length, starts[next_unit] - position);
        const auto chunk = stream.subspan(position, length);
        pes.payload = id == kPrivate1Id ? private_payload(chunk) : Bytes(chunk.begin(), chunk.end());
        packs.push_back({time, kind, make_pack(std::span<const Pes>(&pes, 1))});
        position += length;
    }
    return packs;
}

}  // namespace

// Must agree with what pes_bytes writes, since make_pack budgets with it. A dts counts only
// alongside a pts.
std::size_t pes_header_bytes(const Pes& pes) {
    std::size_t data = pes.stuffing;
    if (pes.pts >= 0) data += pes.dts >= 0 ? 10 : 5;
    return kPesFixedBytes + data;
}

Bytes pes_bytes(const Pes& pes) {
    Bytes out = {0x00, 0x00, 0x01, pes.id};
    const std::size_t header = pes_header_bytes(pes);
    // The length field counts what follows it, hence minus the 6 bytes up to its end: a 14-byte
    // header with 100 payload bytes gives 108.
    put_be16(out, header - 6 + pes.payload.size());
    const bool with_dts = pes.pts >= 0 && pes.dts >= 0;
    out.push_back(0x81);
    out.push_back(pes.pts < 0 ? 0x00 : with_dts ? 0xC0 : 0x80);
    // Covers timestamps and stuffing together and is a single byte, so their sum must not exceed
    // 255.
    out.push_back(static_cast<std::uint8_t>(header - kPesFixedBytes));
    // The prefix nibble tells a reader which stamp follows: 2 for a lone pts, 3 for a pts with a
    // dts after it, 1 for the dts.
    if (pes.pts >= 0) put_timestamp(out, with_dts ? 0x3 : 0x2, pes.pts);
    if (with_dts) put_timestamp(out, 0x1, pes.dts);
    out.insert(out.end(), pes.stuffing, 0xFF);
    out.insert(out.end(), pes.payload.begin(), pes.payload.end());
    return out;
}

Bytes pack_header(std::size_t stuffing) {
    // A system clock reference of 0 and a mux rate, with their marker bits.
    Bytes out = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3};
    // The count sits in the low three bits, so stuffing must be 0 to 7.
    out.push_back(static_cast<std::uint8_t>(0xF8 | stuffing));
    out.insert(out.end(), stuffing, 0xFF);
    return out;
}

// Works on copies of the packets because filling may lengthen the last header. With fill, 4 spare
// bytes become stuffing in the last PES, while 100 spare bytes become a padding packet of 6 header
// bytes and 94 of 0xFF. Packets that exceed the pack throw std::logic_error.
Bytes make_pack(std::span<const Pes> packets, std::size_t stuffing, bool fill) {
    std::vector<Pes> pes(packets.begin(), packets.end());
    std::size_t used = kPackHeaderBytes + stuffing;
    for (const Pes& p : pes) used += pes_header_bytes(p) + p.payload.size();
    if (used > kPackBytes) throw std::logic_error("make_pack: the packets do not fit in one pack");
    const std::size_t left = kPackBytes - used;
    // Too little room for a padding packet: the last PES header takes it.
    if (fill && left > 0 && left < kPaddingMinimum && !pes.empty()) pes.back().stuffing += left;
    Bytes out = pack_header(stuffing);
    for (const Pes& p : pes) {
        const Bytes bytes = pes_bytes(p);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    if (fill && out.size() < kPackBytes) {
        const std::size_t padding = kPackBytes - out.size() - kPaddingMinimum;
        out.insert(out.end(), {0x00, 0x00, 0x01, kPaddingId});
        put_be16(out, padding);
        out.insert(out.end(), padding, 0xFF);
    }
    return out;
}

Bytes private_payload(std::span<const std::uint8_t> audio, std::uint8_t sub_stream) {
    Bytes out(kPrivateHeaderBytes + audio.size());
    out[0] = sub_stream;
    out[1] = 0xFF;
    out[3] = 0x01;
    std::copy(audio.begin(), audio.end(), out.begin() + kPrivateHeaderBytes);
    return out;
}

// The header word holds channels above bit 10 and the payload size in 8-byte units, less one,
// below it: 2 channels and 376 bytes give 0x082E. payload_bytes must be a multiple of 8 from 8 to
// 8192, or the size field wraps or runs into the channels.
Bytes silent_atrac_frame(std::uint32_t channels, std::size_t payload_bytes) {
    const std::uint32_t word = channels << 10 | static_cast<std::uint32_t>(payload_bytes / 8 - 1);
    Bytes out(8 + payload_bytes, 0);
    out[0] = 0x0F;
    out[1] = 0xD0;
    quennivar::store_be16(out.data() + 2, static_cast<std::uint16_t>(word));
    out[8] = 0x60;  // the first channel unit is the terminator: silence
    return out;
}

Bytes psmf_header(const PsmfHeaderOptions& options) {
    Bytes out(8, '0');
    std::copy_n("PSMF", 4, out.begin());
    // A version shorter than four characters keeps the '0' filler behind it.
    std::copy_n(options.version.begin(), std::min<std::size_t>(4, options.version.size()), out.begin() + 4);
    put_be32(out, options.offset);
    put_be32(out, options.size);
    out.resize(128, 0);
    // The stream count lies at byte 128, followed by one 16-byte entry per stream, of which only
    // the id is set.
    put_be16(out, options.stream_ids.size());
    for (std::uint8_t id : options.stream_ids) {
        out.push_back(id);
        out.insert(out.end(), 15, 0);
    }
    out.resize(std::max<std::size_t>(out.size(), kPackBytes), 0);
    return out;
}

// Finds H.264 access unit delimiters (NAL type 9) behind a 00 00 01 start code. A zero just before
// belongs to the four-byte form, so 00 00 00 01 09 at the start of the data matches at 1 but
// reports 0. Offsets come out strictly increasing, which pack_stream relies on.
std::vector<std::size_t> access_unit_offsets(std::span<const std::uint8_t> video) {
    std::vector<std::size_t> offsets;
    for (std::size_t q = 0; q + 3 < video.size(); ++q) {
        if (video[q] == 0 && video[q + 1] == 0 && video[q + 2] == 1 && (video[q + 3] & 0x1F) == 9) {
            offsets.push_back(q > 0 && video[q - 1] == 0 ? q - 1 : q);
            q += 3;
        }
    }
    return offsets;
}

std::vector<Bytes> access_units(std::span<const std::uint8_t> video) {
    std::vector<std::size_t> starts = access_unit_offsets(video);
    // The end of the data closes the last unit. Without any delimiter this is the sole entry and
    // the result is empty; bytes before the first delimiter are left out.
    starts.push_back(video.size());
    std::vector<Bytes> units;
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        units.emplace_back(video.begin() + static_cast<std::ptrdiff_t>(starts[i]),
                           video.begin() + static_cast<std::ptrdiff_t>(starts[i + 1]));
    }
    return units;
}

std::vector<Bytes> movie_packs(std::span<const std::uint8_t> video, const MovieOptions& options) {
    std::vector<TimedPack> timed =
        pack_stream(video, access_unit_offsets(video), options.first_pts, kFrameTicks, kVideoId, 0);
    Bytes audio;
    std::vector<std::size_t> frame_starts;
    for (const Bytes& frame : options.audio_frames) {
        frame_starts.push_back(audio.size());
        audio.insert(audio.end(), frame.begin(), frame.end());
    }
    std::vector<TimedPack> audio_packs =
        pack_stream(audio, frame_starts, options.first_pts, kAudioTicks, kPrivate1Id, 1);
    timed.insert(timed.end(), std::make_move_iterator(audio_packs.begin()), std::make_move_iterator(audio_packs.end()));
    // Packs of one unit share time and kind, so the sort must be stable to keep their bytes in
    // stream order.
    std::stable_sort(timed.begin(), timed.end(), [](const TimedPack& a, const TimedPack& b) {
        return a.time != b.time ? a.time < b.time : a.kind < b.kind;
    });
    std::vector<Bytes> packs;
    for (TimedPack& pack : timed) packs.push_back(std::move(pack.bytes));
    return packs;
}

Bytes psmf_movie(std::span<const std::uint8_t> video, const MovieOptions& options) {
    const std::vector<Bytes> packs = movie_packs(video, options);
    PsmfHeaderOptions header;
    // Holds only while every pack is filled to exactly kPackBytes.
    header.size = static_cast<std::uint32_t>(packs.size() * kPackBytes);
    header.stream_ids.clear();
    // The list flags change only the header's stream table; the packs carry both streams
    // regardless.
    if (options.list_video) header.stream_ids.push_back(kVideoId);
    if (options.list_audio) header.stream_ids.push_back(kPrivate1Id);
    Bytes out = psmf_header(header);
    for (const Bytes& pack : packs) out.insert(out.end(), pack.begin(), pack.end());
    return out;
}

Bytes read_binary_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open " + path);
    // Stream buffer iterators copy raw bytes, whereas formatted extraction would skip whitespace
    // values. An empty file gives an empty result.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kelvra2::test::movie
