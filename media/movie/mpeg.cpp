/*
 * Answers the guest's sceMpeg calls and keeps the host state of each movie in a Context.
 * ringbuffer_put has a guest callback write packs into the ring, and complete_ring_callback then
 * feeds them to the context's demuxer and queues the finished access units. next_access_unit hands
 * those units out and gives ring space back as they are taken. The guest has to call init,
 * construct the ring and create the context before it can put packets, and register a stream
 * before it can take units. The ring record lives in guest memory, so its words are checked again
 * at each use.
 */
#include "media/movie/mpeg.hpp"

#include <algorithm>
#include <iostream>
#include <string>

#include "runtime/bytes.hpp"
#include "runtime/error.hpp"
#include "runtime/hle_call.hpp"
#include "runtime/hle_table.hpp"

namespace kelvra2::movie {
namespace {

using quennivar::AllegrexContext;
using quennivar::arg;
using quennivar::GuestMemory;
using quennivar::Runtime;
using quennivar::set_result;
using quennivar::signed_arg;
using Action = kernel::EarlyKernel::Action;

// Words of the guest ring-buffer record.
namespace ring {
// These are byte offsets into the record. Capacity, written, write position and held count
// packets, not bytes, while the data and data end words are guest addresses.
constexpr std::uint32_t kCapacity = 0;
constexpr std::uint32_t kWritten = 4;
constexpr std::uint32_t kWritePosition = 8;
constexpr std::uint32_t kHeld = 12;
constexpr std::uint32_t kPacketSize = 16;
constexpr std::uint32_t kData = 20;
constexpr std::uint32_t kCallback = 24;
constexpr std::uint32_t kCallbackArgument = 28;
constexpr std::uint32_t kDataEnd = 32;
constexpr std::uint32_t kContextHandle = 40;
constexpr std::uint32_t kCallbackGp = 44;
}  // namespace ring

// The context header that create writes at work buffer + 48: "LIBMPEG",
// "001", then the ring's words.
constexpr std::uint32_t kContextHeaderOffset = 48;
constexpr std::array<std::uint8_t, 12> kContextMagic = {0x4C, 0x49, 0x42, 0x4D, 0x50, 0x45,
                                                        0x47, 0x00, 0x30, 0x30, 0x31, 0x00};

// The PSMF header: "PSMF", a version of four digits from 0012 to 0015, the
// stream's offset and size, and the stream table.
constexpr std::uint32_t kPsmfMagic = 0x50534D46;
constexpr std::uint32_t kPsmfFirstVersion = 0x30303132;
constexpr std::uint32_t kPsmfVersionCount = 4;
constexpr std::uint32_t kPsmfOffsetField = 8;
constexpr std::uint32_t kPsmfSizeField = 12;
// The offset of a 16-bit big-endian count, not the count itself. The table follows it directly,
// and the first byte of each 16-byte entry is the stream id.
constexpr std::uint32_t kPsmfStreamCount = 128;
constexpr std::uint32_t kPsmfStreamTable = 130;
constexpr std::uint32_t kPsmfStreamEntrySize = 16;

std::uint32_t low_word(std::int64_t value) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)); }
// Going through an unsigned type makes the shift fill with zeros. A missing timestamp of -1 gives
// 0xFFFFFFFF in both words, the same pattern init_access_unit writes.
std::uint32_t high_word(std::int64_t value) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) >> 32);
}

}  // namespace

bool Mpeg::Context::has_stream_of_type(std::uint32_t type) const {
    return std::any_of(streams.begin(), streams.end(), [type](const auto& stream) { return stream.second == type; });
}

Mpeg::Mpeg(kernel::EarlyKernel* kernel) : kernel_(kernel) {}

void Mpeg::install(Runtime& runtime) {
    // Kept because complete_ring_callback receives only an Action and still has to reach guest
    // memory.
    runtime_ = &runtime;
    using Row = quennivar::HleMethodRow<Mpeg>;
    // The library's fixed registration order, with the continuation bound
    // between the decoding handlers and the rest; not sorted by NID.
    static constexpr Row kDecoding[] = {
        {0x606A4649, &Mpeg::delete_context}, {0x13407F13, &Mpeg::ringbuffer_destruct},
        {0xF2930C9C, &Mpeg::decode_stop},    {0x31BD0272, &Mpeg::convert_ycbcr},
        {0xF0EB1125, &Mpeg::decode_ycbcr},   {0x800C44DF, &Mpeg::decode_atrac},
    };
    static constexpr Row kPlayer[] = {
        {0xB240A59E, &Mpeg::ringbuffer_put},
        {0xFE246728, &Mpeg::next_video_unit},
        {0xE1CE83A7, &Mpeg::next_audio_unit},
        {0x211A057C, &Mpeg::ycbcr_size},
        {0x67179B1B, &Mpeg::init_ycbcr},
        {0x167AFD9E, &Mpeg::init_access_unit},
        {0xF8DCB679, &Mpeg::audio_buffer_sizes},
        {0xB5F6DC87, &Mpeg::ringbuffer_free_packets},
        {0x21FF80E4, &Mpeg::query_stream_offset},
        {0x611E9E11, &Mpeg::query_stream_size},
        {0xA11C7026, &Mpeg::decode_mode},
        {0x42560F23, &Mpeg::register_stream},
        {0x591A4AA2, &Mpeg::unregister_stream},
        {0xA780CF7E, &Mpeg::allocate_es_buffer},
        {0xCEB870B1, &Mpeg::free_es_buffer},
        {0x37295ED8, &Mpeg::ringbuffer_construct},
        {0xD8C5F121, &Mpeg::create_context},
        {0x682A619B, &Mpeg::init},
        {0x874624D6, &Mpeg::finish},
        {0xC132E22F, &Mpeg::query_memory_size},
        {0xD7A29F46, &Mpeg::ringbuffer_memory_size},
    };
    quennivar::register_hle_table(runtime, "sceMpeg", *this, kDecoding);
    // Without a kernel no continuation is bound, and ringbuffer_put throws before it would need
    // one.
    if (kernel_ != nullptr) {
        kernel_->bind_action(kRingContinuation,
                             [this](const Action& action) { return complete_ring_callback(action); });
    }
    quennivar::register_hle_table(runtime, "sceMpeg", *this, kPlayer);
}

const Mpeg::Context* Mpeg::find_context(std::uint32_t handle) const {
    const auto found = contexts_.find(handle);
    return found == contexts_.end() ? nullptr : &found->second;
}

const Mpeg::YcbcrBuffer* Mpeg::find_ycbcr_buffer(std::uint32_t address) const {
    const auto found = ycbcr_buffers_.find(address);
    return found == ycbcr_buffers_.end() ? nullptr : &found->second;
}

// The key is the guest address of the handle word, not the value stored in that word. The pointer
// leads into contexts_, so it must not be used after the entry is erased.
Mpeg::Context* Mpeg::context_of(const AllegrexContext& ctx) {
    const auto found = contexts_.find(arg(ctx, 0));
    return found == contexts_.end() ? nullptr : &found->second;
}

// ---- The library ----

void Mpeg::init(Runtime&, AllegrexContext& ctx) {
    initialized_ = true;
    set_result(ctx, 0u);
}

// Ring records in guest memory keep their handle word, so a later ringbuffer_put finds no context
// and returns kErrorMpegUnknown.
void Mpeg::finish(Runtime&, AllegrexContext& ctx) {
    initialized_ = false;
    contexts_.clear();
    ycbcr_buffers_.clear();
    set_result(ctx, 0u);
}

void Mpeg::query_memory_size(Runtime&, AllegrexContext& ctx) { set_result(ctx, kWorkBufferSize); }

// ---- The ring buffer ----

void Mpeg::ringbuffer_memory_size(Runtime&, AllegrexContext& ctx) {
    const std::uint32_t packets = arg(ctx, 0);
    set_result(ctx, packets > kMaxRingPackets ? kErrorMpegInvalidValue : packets * kRingBytesPerPacket);
}

void Mpeg::ringbuffer_construct(Runtime& runtime, AllegrexContext& ctx) {
    GuestMemory& memory = runtime.memory;
    const std::uint32_t record = arg(ctx, 0);
    const std::int32_t capacity = signed_arg(ctx, 1);
    const std::uint32_t data = arg(ctx, 2);
    const std::uint32_t data_size = arg(ctx, 3);
    // Widened to 64 bits so that the products below cannot wrap and let a huge capacity pass the
    // size check. A negative capacity is refused by its own test.
    const std::uint64_t packets = static_cast<std::uint64_t>(static_cast<std::uint32_t>(capacity));
    // The guest must offer kRingBytesPerPacket for each packet, but only the pack bytes themselves
    // have to lie in valid memory. A capacity of 0 passes here and is refused by ringbuffer_put.
    if (capacity < 0 || packets * kRingBytesPerPacket > data_size || !memory.valid_range(record, kRingRecordSize) ||
        !memory.valid_range(data, packets * kPackSize)) {
        set_result(ctx, kErrorMpegInvalidValue);
        return;
    }
    // Clearing the record sets the written, position and held words to 0 and leaves the ring
    // without a context until create_context links one.
    memory.zero(record, kRingRecordSize);
    memory.write32_checked(record + ring::kCapacity, static_cast<std::uint32_t>(capacity));
    memory.write32_checked(record + ring::kPacketSize, kPackSize);
    memory.write32_checked(record + ring::kData, data);
    memory.write32_checked(record + ring::kCallback, arg(ctx, 4));
    memory.write32_checked(record + ring::kCallbackArgument, arg(ctx, 5));
    // The end lies behind the packs only: a capacity of 4 gives data + 8192.
    memory.write32_checked(record + ring::kDataEnd, data + static_cast<std::uint32_t>(packets * kPackSize));
    // The caller's global pointer is saved here because the packet callback is later run with it.
    memory.write32_checked(record + ring::kCallbackGp, quennivar::global_pointer(ctx));
    set_result(ctx, 0u);
}

void Mpeg::ringbuffer_destruct(Runtime& runtime, AllegrexContext& ctx) {
    const std::uint32_t record = arg(ctx, 0);
    if (!runtime.memory.valid_range(record, kRingRecordSize)) {
        set_result(ctx, kErrorMpegInvalidValue);
        return;
    }
    // A callback still under way will come back to this record in complete_ring_callback, which
    // needs its words intact.
    if (active_rings_.contains(record)) throw quennivar::Error("Destroying active MPEG ring");
    runtime.memory.zero(record, kRingRecordSize);
    set_result(ctx, 0u);
}

void Mpeg::ringbuffer_free_packets(Runtime& runtime, AllegrexContext& ctx) {
    const std::uint32_t record = arg(ctx, 0);
    if (!runtime.memory.valid_range(record, kRingRecordSize)) {
        set_result(ctx, kErrorMpegInvalidValue);
        return;
    }
    const std::uint32_t capacity = runtime.memory.read32_checked(record + ring::kCapacity);
    const std::uint32_t held = runtime.memory.read32_checked(record + ring::kHeld);
    // The test for held above capacity keeps the subtraction from wrapping. A capacity of 8 with 3
    // held gives 5 free packets.
    set_result(ctx, held > capacity ? kErrorMpegInvalidValue : capacity - held);
}

// Starts one guest callback that fills part of the ring. When the callback is started no result is
// set here: complete_ring_callback returns the packet count once the guest code has finished.
void Mpeg::ringbuffer_put(Runtime& runtime, AllegrexContext& ctx) {
    GuestMemory& memory = runtime.memory;
    const std::uint32_t record = arg(ctx, 0);
    if (!memory.valid_range(record, kRingRecordSize)) {
        set_result(ctx, kErrorMpegInvalidValue);
        return;
    }
    // The context is found through the handle word that create_context wrote into the record,
    // since the first argument of this call is the ring and not a handle.
    const auto found = contexts_.find(memory.read32_checked(record + ring::kContextHandle));
    if (found == contexts_.end()) {
        set_result(ctx, kErrorMpegUnknown);
        return;
    }
    Context& context = found->second;
    const std::uint32_t capacity = memory.read32_checked(record + ring::kCapacity);
    const std::uint32_t held = memory.read32_checked(record + ring::kHeld);
    // A capacity of 0 has to be refused before it is used as a divisor below, and held above
    // capacity would make the free count wrap.
    if (capacity == 0 || held > capacity || signed_arg(ctx, 1) < 0 || signed_arg(ctx, 2) < 0) {
        set_result(ctx, kErrorMpegInvalidValue);
        return;
    }
    if (kernel_ == nullptr) throw quennivar::Error("MPEG packet callbacks require the profile kernel");
    // One writer per record at a time, because the continuation advances the position and held
    // words for the range chosen here.
    if (active_rings_.contains(record)) throw quennivar::Error("Concurrent MPEG ring writers are not modeled");
    if (context.end_of_stream) {
        set_result(ctx, 0u);
        return;
    }
    // One put never wraps: it asks for packets up to the data end at most.
    const std::uint32_t write = memory.read32_checked(record + ring::kWritePosition) % capacity;
    // The smallest of the two requested counts, the free packets and the packets before the data
    // end. With capacity 8, write position 6, 3 held and both arguments 8, the choice is among 8,
    // 8, 5 and 2, so 2 packets are asked for and the next put starts at slot 0.
    std::uint64_t count = std::min({arg(ctx, 1), arg(ctx, 2), capacity - held, capacity - write});
    // stream_packets is 0 while the length of the movie is unknown. Once query_stream_offset has
    // set it, no packets past the end of the movie are requested.
    if (context.stream_packets != 0) {
        const std::uint64_t left =
            context.stream_packets > context.delivered ? context.stream_packets - context.delivered : 0;
        count = std::min(count, left);
    }
    // With a full ring or a finished movie the callback is not run at all. Running it for 0
    // packets would bring back 0, which complete_ring_callback takes as the end of the stream.
    if (count == 0) {
        set_result(ctx, 0u);
        return;
    }
    const std::uint32_t dest =
        memory.read32_checked(record + ring::kData) + write * static_cast<std::uint32_t>(kPackSize);
    // The data address comes from the guest's record and may have changed since
    // ringbuffer_construct checked it.
    if (!memory.valid_range(dest, count * kPackSize)) {
        set_result(ctx, kErrorMpegInvalidValue);
        return;
    }
    const auto packets = static_cast<std::uint32_t>(count);
    // The action carries what the continuation needs: the record, the destination and the count
    // asked for. Its third argument starts at 0 and is where complete_ring_callback reads the
    // callback's return value.
    kernel_->call_guest_resumable(ctx, memory.read32_checked(record + ring::kCallback),
                                  {dest, packets, memory.read32_checked(record + ring::kCallbackArgument)},
                                  memory.read32_checked(record + ring::kCallbackGp),
                                  Action{kRingContinuation, record, {dest, packets, 0}});
    // Marked only after the call has been set up, so a throw there leaves the record unmarked. The
    // order relies on the continuation running later, since it is what removes the mark.
    active_rings_.insert(record);
}

// Runs after the guest callback has returned. A negative value is passed on as an error with the
// ring unchanged, 0 ends the stream, and a positive value is the number of packs written at dest.
std::uint32_t Mpeg::complete_ring_callback(const Action& action) {
    GuestMemory& memory = runtime_->memory;
    const std::uint32_t record = action.value;
    const std::uint32_t dest = action.args[0];
    const std::uint32_t count = action.args[1];
    const auto written = static_cast<std::int32_t>(action.args[2]);
    // Removed before any other step, so that each way out, errors included, leaves the ring open
    // to another put.
    active_rings_.erase(record);
    if (written < 0) return action.args[2];
    const auto n = static_cast<std::uint32_t>(written);
    if (n > count) throw quennivar::Error("MPEG callback returned too many packets");
    // Looked up afresh, because guest code has run since ringbuffer_put and may have removed the
    // context.
    const auto found = contexts_.find(memory.read32_checked(record + ring::kContextHandle));
    if (found == contexts_.end()) throw quennivar::Error("MPEG context removed during callback");
    Context& context = found->second;
    if (n == 0) {
        end_stream(context);
        return 0;
    }
    const std::uint32_t capacity = memory.read32_checked(record + ring::kCapacity);
    const std::uint32_t held = memory.read32_checked(record + ring::kHeld);
    // Written as a subtraction so that held + n cannot wrap. As n is at least 1 here, a capacity
    // of 0 is caught too, before the modulo below.
    if (held > capacity || capacity - held < n) throw quennivar::Error("MPEG ring capacity changed during callback");
    take_packets(context, dest, n);
    // The slot is worked out from where the packs were really written. A dest 12288 bytes into the
    // data is slot 6; with 2 packs and a capacity of 8 the next position is (2 + 6) % 8 = 0.
    const std::uint32_t first = (dest - memory.read32_checked(record + ring::kData)) / kPackSize;
    memory.write32_checked(record + ring::kWritePosition, (n + first) % capacity);
    memory.write32_checked(record + ring::kWritten, memory.read32_checked(record + ring::kWritten) + n);
    memory.write32_checked(record + ring::kHeld, held + n);
    // Ending the stream together with its last packet makes the final access unit available
    // without one more put. take_packets may already have ended it over the video limit, hence the
    // last test.
    if (context.stream_packets != 0 && context.delivered >= context.stream_packets && !context.end_of_stream) {
        end_stream(context);
    }
    return n;
}

// Copies each pack out of guest memory and demultiplexes it. Units are collected after each pack
// rather than after the batch, so that their marks name the very pack that completed them.
void Mpeg::take_packets(Context& context, std::uint32_t dest, std::uint32_t count) {
    std::array<std::uint8_t, kPackSize> pack{};
    for (std::uint32_t i = 0; i < count; ++i) {
        runtime_->memory.copy_out(dest + i * static_cast<std::uint32_t>(kPackSize), pack);
        // Counted before the units are collected, so that a unit's mark includes the pack that
        // finished it.
        ++context.delivered;
        ++packets_;
        if (!context.demuxer.push_packet(pack)) {
            throw quennivar::Error("Invalid MPEG program-stream packet from guest callback");
        }
        collect_access_units(context);
        end_stream_if_video_overflowed(context);
    }
}

// The flush closes the last access unit, which has no following delimiter to end it, and the
// collection then queues it. The flag also makes later puts return 0 and lets next_access_unit
// release the remaining packets.
void Mpeg::end_stream(Context& context) {
    context.end_of_stream = true;
    context.demuxer.flush();
    collect_access_units(context);
}

void Mpeg::end_stream_if_video_overflowed(Context& context) {
    // The end_of_stream test keeps the message and the flush from being repeated for the packs
    // left in the batch, whose audio is still collected.
    if (context.end_of_stream || !context.demuxer.video_overflowed()) return;
    std::cerr << "[mpeg] Movie stream ended: its video has no access-unit delimiter within " << kMaxPendingVideoBytes
              << " bytes" << std::endl;
    end_stream(context);
}

// Each unit is marked with the number of packets delivered so far. A unit completed by the fifth
// pack gets mark 5, even if its bytes began in an earlier one, and hand_back_packets compares
// these marks.
void Mpeg::collect_access_units(Context& context) {
    while (auto unit = context.demuxer.pop_video()) {
        context.video_units.push_back({std::move(unit->payload), unit->pts, unit->dts, context.delivered});
    }
    while (auto unit = context.demuxer.pop_audio()) {
        context.audio_units.push_back({std::move(unit->payload), unit->pts, unit->dts, context.delivered});
    }
}

// ---- Contexts ----

void Mpeg::create_context(Runtime& runtime, AllegrexContext& ctx) {
    GuestMemory& memory = runtime.memory;
    const std::uint32_t handle = arg(ctx, 0);
    const std::uint32_t work = arg(ctx, 1);
    const std::uint32_t work_size = arg(ctx, 2);
    const std::uint32_t record = arg(ctx, 3);
    // The whole request is checked before the first write, so a refused call leaves guest memory
    // and contexts_ untouched.
    if (!initialized_ || work_size < kWorkBufferSize || !memory.valid_range(handle, 4) ||
        !memory.valid_range(work, work_size) || !memory.valid_range(record, kRingRecordSize)) {
        set_result(ctx, kErrorMpegInvalidValue);
        return;
    }
    const std::uint32_t header = work + kContextHeaderOffset;
    memory.copy_in(header, kContextMagic);
    memory.write32_checked(header + 12, 0xFFFFFFFF);
    memory.write32_checked(header + 16, record);
    // The data end is copied from the record, so ringbuffer_construct has to run before this call.
    memory.write32_checked(header + 20, memory.read32_checked(record + ring::kDataEnd));
    // The guest's handle word receives the header address, while contexts_ and the ring are keyed
    // by the address of the handle word itself.
    memory.write32_checked(handle, header);
    memory.write32_checked(record + ring::kContextHandle, handle);
    // A second create under the same handle word starts the movie afresh.
    Context& context = contexts_[handle];
    // Drops the queued units, registered streams and packet counters of an earlier movie.
    context = Context{};
    context.address = header;
    context.ring = record;
    set_result(ctx, 0u);
}

void Mpeg::delete_context(Runtime& runtime, AllegrexContext& ctx) {
    const std::uint32_t handle = arg(ctx, 0);
    const auto found = contexts_.find(handle);
    if (found == contexts_.end()) {
        set_result(ctx, kErrorMpegUnknown);
        return;
    }
    // The continuation of a running callback looks this context up again and could not finish
    // without it.
    if (active_rings_.contains(found->second.ring)) throw quennivar::Error("Deleting MPEG during ring callback");
    // Unlinks the ring, so that a later put on it no longer leads to this handle. It must come
    // before the erase, which ends the life of found.
    runtime.memory.write32_checked(found->second.ring + ring::kContextHandle, 0);
    std::erase_if(ycbcr_buffers_, [handle](const auto& buffer) { return buffer.second.context == handle; });
    contexts_.erase(found);
    set_result(ctx, 0u);
}

// ---- The PSMF header ----

std::uint32_t Mpeg::read_psmf_header(GuestMemory& memory, std::uint32_t header, std::uint32_t result,
                                     std::uint32_t field) const {
    // Only this failure leaves the result word unwritten; a header that is readable but invalid
    // stores 0 there.
    if (!memory.valid_range(header, kPsmfHeaderSize) || !memory.valid_range(result, 4)) return kErrorMpegInvalidValue;
    std::array<std::uint8_t, 16> head{};
    memory.copy_out(header, head);
    const std::uint32_t offset = quennivar::load_be32(&head[kPsmfOffsetField]);
    const std::uint32_t size = quennivar::load_be32(&head[kPsmfSizeField]);
    // The version test uses unsigned wrap: 0x30303135 - 0x30303132 is 3 and passes, while anything
    // below the first version becomes a huge number and fails. Offset and size must be whole
    // multiples of kPsmfHeaderSize, and their sum is taken in 64 bits so that it cannot wrap.
    const bool valid = quennivar::load_be32(&head[0]) == kPsmfMagic &&
                       quennivar::load_be32(&head[4]) - kPsmfFirstVersion < kPsmfVersionCount &&
                       offset >= kPsmfHeaderSize && offset % kPsmfHeaderSize == 0 && size != 0 &&
                       size % kPsmfHeaderSize == 0 && std::uint64_t{offset} + size <= 0xFFFFFFFF;
    memory.write32_checked(result, !valid ? 0 : field == kPsmfOffsetField ? offset : size);
    return valid ? 0 : kErrorMpegUnknown;
}

// Besides returning the offset, this call teaches the context the length of the movie and which
// stream kinds it lists. ringbuffer_put and hand_back_packets rely on both.
void Mpeg::query_stream_offset(Runtime& runtime, AllegrexContext& ctx) {
    Context* context = context_of(ctx);
    if (context == nullptr) {
        set_result(ctx, kErrorMpegUnknown);
        return;
    }
    GuestMemory& memory = runtime.memory;
    const std::uint32_t header = arg(ctx, 1);
    const std::uint32_t checked = read_psmf_header(memory, header, arg(ctx, 2), kPsmfOffsetField);
    if (checked != 0) {
        set_result(ctx, checked);
        return;
    }
    std::array<std::uint8_t, 4> size_bytes{};
    memory.copy_out(header + kPsmfSizeField, size_bytes);
    // The size in packs: 0x100000 bytes give 512. From here on ringbuffer_put limits its requests,
    // and the stream ends when that many have been delivered.
    context->stream_packets = quennivar::load_be32(size_bytes.data()) / kPackSize;
    std::array<std::uint8_t, 2> count_bytes{};
    memory.copy_out(header + kPsmfStreamCount, count_bytes);
    const std::uint32_t count = quennivar::load_be16(count_bytes.data());
    if (count > kMaxPsmfStreams) throw quennivar::Error("Invalid PSMF stream table");
    // Both are cleared first, so that a second header read on the same context does not keep kinds
    // from the one before.
    context->has_video = false;
    context->has_audio = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t id = memory.read8_checked(header + kPsmfStreamTable + kPsmfStreamEntrySize * i);
        // The mask accepts the ids 0xE0 to 0xEF as video, whereas audio must match its id exactly.
        if ((id & 0xF0) == kVideoStreamId) context->has_video = true;
        if (id == kPrivateStream1Id) context->has_audio = true;
    }
    set_result(ctx, 0u);
}

// Takes the header as its first argument and needs no context, unlike query_stream_offset.
void Mpeg::query_stream_size(Runtime& runtime, AllegrexContext& ctx) {
    set_result(ctx, read_psmf_header(runtime.memory, arg(ctx, 0), arg(ctx, 1), kPsmfSizeField));
}

// ---- Streams and elementary-stream buffers ----

void Mpeg::register_stream(Runtime&, AllegrexContext& ctx) {
    Context* context = context_of(ctx);
    const std::uint32_t type = arg(ctx, 1);
    // The third argument is range-checked but not stored.
    if (context == nullptr || type > 2 || arg(ctx, 2) > 15) {
        set_result(ctx, kErrorMpegUnknown);
        return;
    }
    // The counter is shared by all contexts, so an id handed out for one movie is not found in
    // another.
    const std::int32_t id = next_stream_id_++;
    context->streams[id] = type;
    set_result(ctx, id);
}

void Mpeg::unregister_stream(Runtime&, AllegrexContext& ctx) {
    Context* context = context_of(ctx);
    if (context == nullptr || context->streams.erase(signed_arg(ctx, 1)) == 0) {
        set_result(ctx, kErrorMpegUnknown);
        return;
    }
    set_result(ctx, 0u);
}

// Hands out slot numbers counted from 1 instead of addresses, which leaves 0 free to mean that no
// slot is left.
void Mpeg::allocate_es_buffer(Runtime&, AllegrexContext& ctx) {
    Context* context = context_of(ctx);
    if (context == nullptr) {
        set_result(ctx, kErrorMpegUnknown);
        return;
    }
    for (std::uint32_t slot = 1; slot <= context->es_slots.size(); ++slot) {
        if (!context->es_slots[slot - 1]) {
            context->es_slots[slot - 1] = true;
            set_result(ctx, slot);
            return;
        }
    }
    set_result(ctx, 0u);
}

void Mpeg::free_es_buffer(Runtime&, AllegrexContext& ctx) {
    Context* context = context_of(ctx);
    const std::uint32_t slot = arg(ctx, 1);
    // The slot number is checked before it is used as an index, and freeing a slot that is not in
    // use is an error.
    if (context == nullptr || (slot != 1 && slot != 2) || !context->es_slots[slot - 1]) {
        set_result(ctx, kErrorMpegUnknown);
        return;
    }
    context->es_slots[slot - 1] = false;
    set_result(ctx, 0u);
}

void Mpeg::init_access_unit(Runtime& runtime, AllegrexContext& ctx) {
    GuestMemory& memory = runtime.memory;
    Context* context = context_of(ctx);
    const std::uint32_t buffer = arg(ctx, 1);
    const std::uint32_t record = arg(ctx, 2);
    // The buffer may be a slot number in use or a plain guest address; an address must have
    // kEsBufferSize valid bytes behind it.
    const bool used_slot = (buffer == 1 || buffer == 2) && context != nullptr && context->es_slots[buffer - 1];
    if (context == nullptr || !memory.valid_range(record, kAccessUnitRecordSize) ||
        (!used_slot && !memory.valid_range(buffer, kEsBufferSize))) {
        set_result(ctx, kErrorMpegInvalidValue);
        return;
    }
    memory.zero(record, kAccessUnitRecordSize);
    // The first four words are the two timestamps, set to -1 for none. The word at 20 stays 0
    // until next_access_unit stores a payload size there.
    for (std::uint32_t word = 0; word < 16; word += 4) memory.write32_checked(record + word, 0xFFFFFFFF);
    memory.write32_checked(record + 16, buffer);
    set_result(ctx, 0u);
}

// ---- Access units ----

void Mpeg::next_video_unit(Runtime& runtime, AllegrexContext& ctx) { next_access_unit(runtime, ctx, kStreamVideo); }

void Mpeg::next_audio_unit(Runtime& runtime, AllegrexContext& ctx) { next_access_unit(runtime, ctx, kStreamAudio); }

// Takes the oldest unit of one kind. The guest receives only its timestamps and size; the bytes
// stay on the host in pending_units under the address of the access-unit record.
void Mpeg::next_access_unit(Runtime& runtime, AllegrexContext& ctx, std::uint32_t type) {
    GuestMemory& memory = runtime.memory;
    Context* context = context_of(ctx);
    const std::uint32_t record = arg(ctx, 2);
    const std::uint32_t flag = arg(ctx, 3);
    if (context == nullptr || !memory.valid_range(record, kAccessUnitRecordSize) ||
        (flag != 0 && !memory.valid_range(flag, 4))) {
        set_result(ctx, kErrorMpegInvalidValue);
        return;
    }
    const auto stream = context->streams.find(signed_arg(ctx, 1));
    // A stream registered as another kind is refused, so a video call cannot take audio units.
    if (stream == context->streams.end() || stream->second != type) {
        set_result(ctx, kErrorMpegUnknown);
        return;
    }
    std::deque<AccessUnit>& queue = type == kStreamVideo ? context->video_units : context->audio_units;
    // The same error is returned whether more packets are needed or the stream is over.
    if (queue.empty()) {
        set_result(ctx, kErrorMpegNoAccessUnit);
        return;
    }
    AccessUnit unit = std::move(queue.front());
    queue.pop_front();
    // Each timestamp is stored high word first: a pts of 3003 becomes 0 at offset 0 and 3003 at
    // offset 4.
    memory.write32_checked(record + 0, high_word(unit.pts));
    memory.write32_checked(record + 4, low_word(unit.pts));
    memory.write32_checked(record + 8, high_word(unit.dts));
    memory.write32_checked(record + 12, low_word(unit.dts));
    memory.write32_checked(record + 20, static_cast<std::uint32_t>(unit.payload.size()));
    if (flag != 0) memory.write32_checked(flag, 0);
    // After the end of the stream the last unit of a kind frees every packet.
    const std::uint64_t mark = context->end_of_stream && queue.empty() ? context->delivered : unit.mark;
    (type == kStreamVideo ? context->video_mark : context->audio_mark) = mark;
    // A unit already waiting under the same record is replaced.
    context->pending_units[record] = {std::move(unit.payload), unit.pts, unit.dts};
    hand_back_packets(memory, *context);
    set_result(ctx, 0u);
}

// A packet goes back to the ring once every unit that was complete when it
// had been demultiplexed is taken from each stream kind that both the movie
// lists and the game registered: a kind the game never asks for must not
// hold the ring full for ever.
void Mpeg::hand_back_packets(GuestMemory& memory, Context& context) const {
    // A kind that does not hold counts as fully taken. With 10 delivered, 3 released, a video mark
    // of 7 and an audio mark of 5, both kinds holding, the lower mark 5 wins and 2 packets are
    // freed.
    const bool video_holds = context.has_video && context.has_stream_of_type(kStreamVideo);
    const bool audio_holds = context.has_audio && context.has_stream_of_type(kStreamAudio);
    const std::uint64_t video = video_holds ? context.video_mark : context.delivered;
    const std::uint64_t audio = audio_holds ? context.audio_mark : context.delivered;
    const std::uint64_t mark = std::min(video, audio);
    // The mark often stands still while one kind lags behind. Returning here also keeps the
    // subtraction below from wrapping.
    if (mark <= context.released) return;
    const std::uint32_t held = memory.read32_checked(context.ring + ring::kHeld);
    // Limited to the held word, which the guest can change, so that the count cannot drop below 0.
    const std::uint64_t freed = std::min<std::uint64_t>(mark - context.released, held);
    memory.write32_checked(context.ring + ring::kHeld, held - static_cast<std::uint32_t>(freed));
    context.released = mark;
}

void Mpeg::audio_buffer_sizes(Runtime& runtime, AllegrexContext& ctx) {
    GuestMemory& memory = runtime.memory;
    if (context_of(ctx) == nullptr || !memory.valid_range(arg(ctx, 1), 4) || !memory.valid_range(arg(ctx, 2), 4)) {
        set_result(ctx, kErrorMpegInvalidValue);
        return;
    }
    memory.write32_checked(arg(ctx, 1), kEsBufferSize);
    memory.write32_checked(arg(ctx, 2), kAtracOutputSize);
    set_result(ctx, 0u);
}

void Mpeg::decode_mode(Runtime& runtime, AllegrexContext& ctx) {
    Context* context = context_of(ctx);
    const std::uint32_t record = arg(ctx, 1);
    if (context == nullptr || !runtime.memory.valid_range(record, 8)) {
        set_result(ctx, kErrorMpegInvalidValue);
        return;
    }
    const std::uint32_t mode = runtime.memory.read32_checked(record + 4);
    // All bits set leaves the current pixel mode as it is and still counts as success.
    if (mode == 0xFFFFFFFF) {
        set_result(ctx, 0u);
        return;
    }
    // The mode is unsigned, so this one upper bound is enough. The first word of the record must
    // be valid memory but is not read.
    if (mode > kLastPixelMode) {
        set_result(ctx, kErrorMpegUnknown);
        return;
    }
    context->pixel_mode = mode;
    set_result(ctx, 0u);
}

}  // namespace kelvra2::movie
