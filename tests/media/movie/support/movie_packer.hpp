#pragma once
// The test side's movie writer: PES packets and 2,048-byte MPEG
// program-stream packs built byte by byte, and whole PSMF movie files (a
// 2,048-byte header with its stream table, then the packs) around an H.264
// elementary stream and ATRAC3plus frames. The tests use it to make packs
// of every shape the demultiplexer must take; the build uses it, through
// its command line, to put a movie on the test game's disc.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kelvra2::test::movie {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kPackBytes = 2048;
inline constexpr std::size_t kPackHeaderBytes = 14;
inline constexpr std::uint8_t kVideoId = 0xE0;
inline constexpr std::uint8_t kPrivate1Id = 0xBD;
inline constexpr std::uint8_t kPaddingId = 0xBE;

struct Pes {
    std::uint8_t id = kVideoId;
    Bytes payload;             // for 0xBD: with its four-byte sub-stream header
    std::int64_t pts = -1;     // -1: none
    std::int64_t dts = -1;     // -1: none (only written with a pts)
    std::size_t stuffing = 0;  // 0xFF bytes in the PES header
};

// The PES packet's bytes: start code, id, length, flags, header data
// (timestamps and stuffing), payload.
Bytes pes_bytes(const Pes& pes);
// The bytes of the PES header in front of a payload.
std::size_t pes_header_bytes(const Pes& pes);
// A pack header with the given stuffing (0 to 7 bytes).
Bytes pack_header(std::size_t stuffing = 0);
// One pack: the header, the packets, and a padding packet filling the rest
// to 2,048 bytes (or, with fill false, nothing more).
Bytes make_pack(std::span<const Pes> packets, std::size_t stuffing = 0, bool fill = true);
// Private-stream payload: the sub-stream byte, three more header bytes,
// then the audio bytes.
Bytes private_payload(std::span<const std::uint8_t> audio, std::uint8_t sub_stream = 0);

// An ATRAC3plus frame with its 8-byte header (0F D0, the channel field and
// size word, four zero bytes); the payload decodes to silence.
Bytes silent_atrac_frame(std::uint32_t channels = 2, std::size_t payload_bytes = 744);

struct PsmfHeaderOptions {
    std::string version = "0015";
    std::uint32_t offset = 2048;
    std::uint32_t size = 0;
    std::vector<std::uint8_t> stream_ids = {kVideoId, kPrivate1Id};
};
Bytes psmf_header(const PsmfHeaderOptions& options);

// Offsets of the access units of an H.264 stream: each starts at its
// delimiter's start code (a preceding zero byte included).
std::vector<std::size_t> access_unit_offsets(std::span<const std::uint8_t> video);
// The access units themselves, in order.
std::vector<Bytes> access_units(std::span<const std::uint8_t> video);

struct MovieOptions {
    std::int64_t first_pts = 90000;
    bool list_video = true;
    bool list_audio = true;
    std::vector<Bytes> audio_frames;  // whole frames, headers included
};

// The packs of a movie: video access units and audio frames in order of
// their timestamps, each pack one PES and padding, every PES that starts an
// access unit or frame stamped with its time. Every video access unit starts
// a pack of its own.
std::vector<Bytes> movie_packs(std::span<const std::uint8_t> video, const MovieOptions& options);
// Header and packs as one file.
Bytes psmf_movie(std::span<const std::uint8_t> video, const MovieOptions& options);

// The whole file, or an exception naming it.
Bytes read_binary_file(const std::string& path);

}  // namespace kelvra2::test::movie
