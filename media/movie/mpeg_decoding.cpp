// The decoding side of the movie library: YCbCr buffers, H.264 video
// decoding and its drain, colour conversion into guest pixels, and
// ATRAC3plus audio decoding. The decoded picture stays on the host, tied to
// the game's YCbCr buffer by its address; pixels reach guest memory through
// the colour conversion alone.

#include <array>
#include <vector>

#include "media/movie/mpeg.hpp"
#include "runtime/bytes.hpp"
#include "runtime/error.hpp"
#include "runtime/hle_call.hpp"

namespace kelvra2::movie {
namespace {

using quennivar::AllegrexContext;
using quennivar::arg;
using quennivar::GuestMemory;
using quennivar::Runtime;
using quennivar::set_result;

// The largest destination one colour conversion may write.
constexpr std::uint64_t kMaxConversionBytes = 0x200000;
// Buffer sides and the four fields of a conversion rectangle must all be multiples of this.
constexpr std::uint32_t kConversionAlignment = 16;
constexpr std::uint32_t kRangeRecordSize = 16;
constexpr std::uint32_t kMaxYcbcrMode = 2;

// One luma byte per pixel plus two quarter-size chroma planes, then 128 extra bytes: 480 x 272
// gives 195,840 + 128 = 195,968. The product is 32-bit, so callers check both sides first; at the
// 512 limit it stays far from wrapping.
std::uint32_t ycbcr_buffer_size(std::uint32_t width, std::uint32_t height) { return width * height * 3 / 2 + 128; }

bool valid_ycbcr_side(std::uint32_t side) {
    return side != 0 && side <= Mpeg::kMaxYcbcrSide && side % kConversionAlignment == 0;
}

}  // namespace

// Shared by ycbcr_size and init_ycbcr, which take the context handle, a mode, the width and the
// height in the same first four arguments. Sides from 16 to 512 in steps of 16 pass: 272 is
// accepted, while 0, 264 and 528 are refused.
std::uint32_t Mpeg::check_ycbcr_arguments(const AllegrexContext& ctx) const {
    const bool known = contexts_.contains(arg(ctx, 0));
    if (!known || arg(ctx, 1) > kMaxYcbcrMode || !valid_ycbcr_side(arg(ctx, 2)) || !valid_ycbcr_side(arg(ctx, 3))) {
        return kErrorMpegInvalidValue;
    }
    return 0;
}

void Mpeg::ycbcr_size(Runtime& runtime, AllegrexContext& ctx) {
    const std::uint32_t result = arg(ctx, 4);
    if (check_ycbcr_arguments(ctx) != 0 || !runtime.memory.valid_range(result, 4)) {
        set_result(ctx, kErrorMpegInvalidValue);
        return;
    }
    runtime.memory.write32_checked(result, ycbcr_buffer_size(arg(ctx, 2), arg(ctx, 3)));
    set_result(ctx, 0u);
}

void Mpeg::init_ycbcr(Runtime& runtime, AllegrexContext& ctx) {
    const std::uint32_t width = arg(ctx, 2);
    const std::uint32_t height = arg(ctx, 3);
    const std::uint32_t buffer = arg(ctx, 4);
    // The order of the tests matters: the size is computed only once the sides have passed, so the
    // range check never sees a size from unchecked arguments.
    if (check_ycbcr_arguments(ctx) != 0 || !runtime.memory.valid_range(buffer, ycbcr_buffer_size(width, height))) {
        set_result(ctx, kErrorMpegInvalidValue);
        return;
    }
    runtime.memory.zero(buffer, ycbcr_buffer_size(width, height));
    // The buffer's guest address is the key under which the later handlers find it. Initializing
    // the same address again replaces the entry, which drops its picture and ties it to the
    // context given now.
    ycbcr_buffers_[buffer] = YcbcrBuffer{width, height, arg(ctx, 0), YuvFrame{}, false};
    set_result(ctx, 0u);
}

// Decodes the unit pending under an access-unit record into the host picture of a registered
// buffer. The third argument points to a word holding the buffer's address, whereas convert_ycbcr
// takes that address directly.
void Mpeg::decode_ycbcr(Runtime& runtime, AllegrexContext& ctx) {
    GuestMemory& memory = runtime.memory;
    Context* context = context_of(ctx);
    const std::uint32_t record = arg(ctx, 1);
    const std::uint32_t buffer_word = arg(ctx, 2);
    const std::uint32_t result = arg(ctx, 3);
    if (context == nullptr || !memory.valid_range(buffer_word, 4) || !memory.valid_range(result, 4)) {
        set_result(ctx, kErrorMpegInvalidValue);
        return;
    }
    const auto buffer = ycbcr_buffers_.find(memory.read32_checked(buffer_word));
    if (buffer == ycbcr_buffers_.end() || buffer->second.context != arg(ctx, 0)) {
        throw quennivar::Error("Unknown movie YCbCr decode buffer");
    }
    const auto pending = context->pending_units.find(record);
    // Without a pending unit the call ends before the result word or the buffer's earlier picture
    // is touched.
    if (pending == context->pending_units.end()) {
        set_result(ctx, kErrorMpegNoAccessUnit);
        return;
    }
    // The decoder is created on the first video unit and then kept with the context, because H.264
    // pictures may be predicted from earlier ones.
    if (!context->video_decoder) {
        context->video_decoder = std::make_unique<H264Decoder>();
        if (!context->video_decoder->open()) {
            // Dropped before the throw, so that a decoder that failed to open is not found by a
            // later decode or by decode_stop.
            context->video_decoder.reset();
            throw quennivar::Error("Cannot initialize movie H.264 decoder");
        }
    }
    YcbcrBuffer& target = buffer->second;
    // A unit may yield no picture yet. The buffer then counts as empty, so convert_ycbcr refuses
    // it, but the call still succeeds with 0 in the result word and the unit is consumed.
    target.has_frame = context->video_decoder->decode(pending->second.payload, target.frame);
    if (target.has_frame) {
        // A picture smaller than the buffer is accepted. The casts turn a negative dimension into
        // a huge one, which fails here too.
        if (static_cast<std::uint32_t>(target.frame.width) > target.width ||
            static_cast<std::uint32_t>(target.frame.height) > target.height) {
            throw quennivar::Error("Decoded movie exceeds guest YCbCr buffer");
        }
        ++decoded_frames_;
    }
    memory.write32_checked(result, target.has_frame ? 1 : 0);
    // Decoding the same record again reports no access unit until another one is queued under it.
    context->pending_units.erase(pending);
    set_result(ctx, 0u);
}

void Mpeg::decode_stop(Runtime& runtime, AllegrexContext& ctx) {
    GuestMemory& memory = runtime.memory;
    Context* context = context_of(ctx);
    const std::uint32_t buffer_word = arg(ctx, 1);
    const std::uint32_t result = arg(ctx, 2);
    if (context == nullptr || !memory.valid_range(buffer_word, 4) || !memory.valid_range(result, 4)) {
        set_result(ctx, kErrorMpegInvalidValue);
        return;
    }
    const auto buffer = ycbcr_buffers_.find(memory.read32_checked(buffer_word));
    if (buffer == ycbcr_buffers_.end()) {
        set_result(ctx, kErrorMpegUnknown);
        return;
    }
    YcbcrBuffer& target = buffer->second;
    // A context that has not decoded any video has no decoder; the test short-circuits and the
    // guest gets success with 0 in the result word.
    target.has_frame = context->video_decoder && context->video_decoder->drain(target.frame);
    if (target.has_frame) ++decoded_frames_;
    memory.write32_checked(result, target.has_frame ? 1 : 0);
    set_result(ctx, 0u);
}

void Mpeg::convert_ycbcr(Runtime& runtime, AllegrexContext& ctx) {
    GuestMemory& memory = runtime.memory;
    const Context* context = context_of(ctx);
    const auto buffer = ycbcr_buffers_.find(arg(ctx, 1));
    const std::uint32_t range = arg(ctx, 2);
    const std::uint32_t stride = arg(ctx, 3);
    const std::uint32_t destination = arg(ctx, 4);
    if (context == nullptr || buffer == ycbcr_buffers_.end() || buffer->second.context != arg(ctx, 0) ||
        !buffer->second.has_frame || !memory.valid_range(range, kRangeRecordSize)) {
        set_result(ctx, kErrorMpegInvalidValue);
        return;
    }
    const std::uint32_t x = memory.read32_checked(range + 0);
    const std::uint32_t y = memory.read32_checked(range + 4);
    const std::uint32_t w = memory.read32_checked(range + 8);
    const std::uint32_t h = memory.read32_checked(range + 12);
    // The last row needs only w pixels, not a full stride. With stride 512, w 480, h 272 and
    // 4-byte pixels this is (512 * 271 + 480) * 4 = 556,928 bytes. The test for h == 0 keeps h - 1
    // from wrapping; the empty rectangle is then refused by YuvFrame::convert.
    const std::uint64_t length =
        h == 0 ? 0 : (std::uint64_t{stride} * (h - 1) + w) * bytes_per_pixel(context->pixel_mode);
    // The OR has its low four bits clear only if all four values do, so one remainder tests them
    // together.
    const bool aligned = (x | y | w | h) % kConversionAlignment == 0;
    if (!aligned || length > kMaxConversionBytes || !memory.valid_range(destination, length)) {
        set_result(ctx, kErrorMpegUnknown);
        return;
    }
    // Pixels outside the rectangle keep what the game had there.
    std::vector<std::uint8_t> pixels(length);
    // The vector starts as zeros, so without this read the copy back would wipe the stride - w
    // pixels between rows.
    memory.copy_out(destination, pixels);
    // Conversion works on the host copy, so a refusal leaves guest memory as it was.
    if (!buffer->second.frame.convert(context->pixel_mode, stride, x, y, w, h, pixels)) {
        set_result(ctx, kErrorMpegUnknown);
        return;
    }
    memory.copy_in(destination, pixels);
    set_result(ctx, 0u);
}

void Mpeg::decode_atrac(Runtime& runtime, AllegrexContext& ctx) {
    GuestMemory& memory = runtime.memory;
    Context* context = context_of(ctx);
    if (context == nullptr || !memory.valid_range(arg(ctx, 2), kAtracOutputSize)) {
        set_result(ctx, kErrorMpegInvalidValue);
        return;
    }
    const auto pending = context->pending_units.find(arg(ctx, 1));
    if (pending == context->pending_units.end()) {
        set_result(ctx, kErrorMpegNoAccessUnit);
        return;
    }
    // A non-zero fourth argument restarts decoding with a fresh decoder. This comes after the unit
    // lookup, so a call with no pending unit keeps the current one.
    if (arg(ctx, 3) != 0) context->audio_decoder.reset();
    const std::vector<std::uint8_t>& payload = pending->second.payload;
    if (!context->audio_decoder) {
        // A mono or unmarked stream is opened as one channel; the codec
        // refuses a channel field above 2.
        const std::uint32_t field = context->demuxer.audio_channels();
        const auto channels = static_cast<std::int32_t>(field <= 1 ? 1 : field);
        auto decoder = std::make_unique<audio::FfmpegFrameDecoder>();
        // The size of the first payload configures the decoder. It stays in a local until it has
        // opened, so a failure leaves the context without one and the next call tries again.
        if (!decoder->open(1, channels, static_cast<std::int32_t>(payload.size()), {})) {
            throw quennivar::Error("Cannot initialize movie ATRAC3plus decoder");
        }
        context->audio_decoder = std::move(decoder);
    }
    std::array<std::int16_t, kAtracOutputSize / sizeof(std::int16_t)> pcm{};
    if (context->audio_decoder->decode_frame(payload, pcm.data()) != audio::kAtrac3plusFrameSamples) {
        throw quennivar::Error("Movie ATRAC3plus frame decode failed");
    }
    std::array<std::uint8_t, kAtracOutputSize> bytes{};
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        // Guest samples are little-endian whatever the host: -2 becomes 0xFFFE and is stored as
        // FE, FF.
        quennivar::store_le16(&bytes[2 * i], static_cast<std::uint16_t>(pcm[i]));
    }
    memory.copy_in(arg(ctx, 2), bytes);
    // The payload above is a reference into this entry, so the entry must outlive the decode. A
    // failed decode throws before this and leaves the unit pending.
    context->pending_units.erase(pending);
    set_result(ctx, 0u);
}

}  // namespace kelvra2::movie
