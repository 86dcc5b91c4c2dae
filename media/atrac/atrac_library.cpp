/*
 * Decodes ATRAC audio for guest code through a small set of contexts addressed by id. A context is
 * claimed first, then given a buffer whose header is parsed, and only then can it be queried or
 * decoded. If the buffer holds the whole file, frames are read from guest memory on demand;
 * otherwise each delivery is copied into a queue of whole frames that already follows the loop.
 * Decoding finds the frame under the playback position, copies out its samples and moves the
 * position on, wrapping at the loop's end.
 */
#include "media/atrac/atrac_library.hpp"

#include <algorithm>
#include <iostream>
#include <string>

#include "media/atrac/atrac_errors.hpp"
#include "runtime/environment.hpp"
#include "runtime/error.hpp"
#include "runtime/hle_call.hpp"
#include "runtime/hle_table.hpp"

namespace kelvra2::audio {
namespace {

using quennivar::AllegrexContext;
using quennivar::arg;
using quennivar::GuestMemory;
using quennivar::Runtime;
using quennivar::set_result;

constexpr const char* kModule = "sceAtrac3plus";
// Frames decoded ahead of a memory-mode seek target, so that the codec's
// overlap with the frames before it is filled.
constexpr std::int64_t kPrimingFrames = 2;

bool tracing() {
    // The environment is read once, on the first call; later changes to it have no effect.
    static const bool enabled = quennivar::env_present("KELVRA2_TRACE_ATRAC");
    return enabled;
}

// Stores a word when the address is not 0 and names four bytes of guest
// memory; skips it without error otherwise.
void write_if_valid(GuestMemory& memory, std::uint32_t address, std::uint32_t value) {
    if (address != 0 && memory.valid_range(address, 4)) memory.write32_checked(address, value);
}

bool word_address_valid(const GuestMemory& memory, std::uint32_t address) { return memory.valid_range(address, 4); }

// Negative values reach the guest in two's complement: -1 becomes 0xFFFFFFFF.
std::uint32_t as_word(std::int32_t value) { return static_cast<std::uint32_t>(value); }

}  // namespace

// ---- Streaming state ----

std::int64_t AtracContext::last_stream_frame() const {
    // The frame after which the stream turns back or ends. While looping, that is the loop's last
    // frame, unless the stream has already gone past it; then the file's last frame counts.
    const std::int64_t loop_end_frame = frame_of(header.loop_end);
    if (looping() && next_queue_frame <= loop_end_frame) return std::min(last_data_frame(), loop_end_frame);
    return last_data_frame();
}

// Only an unfinished stream reports a real count. A stream that has received its last frame
// reports the ended code even while frames are still queued.
std::int32_t AtracContext::remain() const {
    if (all_on_memory) return kRemainAllOnMemory;
    if (stream_ended) return kRemainStreamEnded;
    return static_cast<std::int32_t>(queue.size());
}

// The factory may be empty; set_data then refuses every file as unusable.
AtracLibrary::AtracLibrary(FrameDecoderFactory factory) : factory_(std::move(factory)) {}

AtracContext* AtracLibrary::context(std::uint32_t id) { return id < kAtracIds ? contexts_[id].get() : nullptr; }

// Gate for the calls that need loaded data. An id out of range and an id without data give
// different errors, and an unclaimed id counts as one without data. The error is written only when
// null is returned.
AtracContext* AtracLibrary::checked(std::uint32_t id, std::uint32_t& error) {
    if (id >= kAtracIds) {
        error = kAtracErrorBadId;
        return nullptr;
    }
    AtracContext* context = contexts_[id].get();
    if (context == nullptr || !context->has_data) {
        error = kAtracErrorNoData;
        return nullptr;
    }
    return context;
}

std::uint32_t AtracLibrary::parse_riff(const GuestMemory& memory, std::uint32_t address, std::uint32_t size,
                                       AtracHeader& header) {
    if (size < 12) return kAtracErrorShortHeader;
    // Only the start of the buffer is checked and copied here, however large a size the guest
    // names.
    const std::uint32_t n = std::min(size, kMaxHeaderBytes);
    if (!memory.valid_range(address, n)) return kAtracErrorBadAddress;
    std::vector<std::uint8_t> bytes(n);
    memory.copy_out(address, bytes);
    return parse_atrac_header(bytes, header);
}

// Loads a file or its beginning into a claimed context and starts playback afresh. Each check
// comes before the context is changed, so a refused call leaves the earlier data, position and
// decoder in use.
std::uint32_t AtracLibrary::set_data(std::uint32_t id, GuestMemory& memory, std::uint32_t address, std::uint32_t size) {
    if (id >= kAtracIds) return kAtracErrorBadId;
    AtracContext* context = contexts_[id].get();
    if (context == nullptr) return kAtracErrorNoData;

    AtracHeader header;
    if (const std::uint32_t error = parse_riff(memory, address, size, header)) return error;
    // The file must be of the codec that was asked for when the id was claimed.
    if (header.atrac3plus != context->requested_atrac3plus) return kAtracErrorUnknownFormat;
    // parse_riff checked only the header's part; later reads may touch the whole buffer.
    if (!memory.valid_range(address, size)) return kAtracErrorBadAddress;
    std::unique_ptr<FrameDecoder> decoder = factory_ ? factory_() : nullptr;
    if (decoder == nullptr || !decoder->open(header.atrac3plus ? 1 : 0, static_cast<std::int32_t>(header.channels),
                                             static_cast<std::int32_t>(header.block_align), header.extradata)) {
        return kAtracErrorUnusableFormat;
    }

    // Replacing the context resets position, queue and loop count, but the codec choice made with
    // the id has to outlive it.
    const bool requested = context->requested_atrac3plus;
    *context = AtracContext{};
    context->requested_atrac3plus = requested;
    context->has_data = true;
    context->header = std::move(header);
    context->buffer_address = address;
    context->buffer_size = size;
    context->decoder = std::move(decoder);
    // A file of 5000 bytes in a buffer of 5000 is played from memory; with a buffer of 4999 it is
    // streamed.
    context->all_on_memory = context->header.file_size <= size;
    if (!context->all_on_memory && size > context->header.data_offset) {
        // The audio behind the header is copied out now, because add_stream_data expects later
        // deliveries at the start of this same buffer.
        std::vector<std::uint8_t> delivered(size - context->header.data_offset);
        memory.copy_out(address + context->header.data_offset, delivered);
        queue_stream_bytes(*context, delivered);
    }

    if (tracing()) {
        const AtracHeader& h = context->header;
        std::cerr << "[atrac] SetData id=" << id << " file=" << h.file_size << " buffer=" << size
                  << (context->all_on_memory ? " (all on memory)" : " (streamed)") << " align=" << h.block_align
                  << " end=" << h.end_sample << " loop=" << h.loop_start << ".." << h.loop_end << '\n';
    }
    return 0;
}

// Cuts delivered bytes into frames and keeps an unfinished frame in partial for the next delivery.
// With 100-byte frames and 30 bytes held, a delivery of 250 completes one frame with 70 bytes,
// fills a second with 100 and leaves 80 in partial.
void AtracLibrary::queue_stream_bytes(AtracContext& context, std::span<const std::uint8_t> bytes) {
    const std::size_t frame_bytes = context.header.block_align;
    while (!bytes.empty() && !context.stream_ended) {
        const std::size_t take = std::min(bytes.size(), frame_bytes - context.partial.size());
        context.partial.insert(context.partial.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        if (context.partial.size() < frame_bytes) break;

        const std::int64_t index = context.next_queue_frame;
        // Read before next_queue_frame moves, since the answer depends on it.
        const std::int64_t last = context.last_stream_frame();
        context.queue.push_back({index, std::move(context.partial)});
        // A moved-from vector has no promised content, so it is cleared before it is filled again.
        context.partial.clear();
        if (index != last) {
            ++context.next_queue_frame;
        } else if (context.looping() && index == context.frame_of(context.header.loop_end)) {
            // The stream continues at the loop's first frame, and the game is
            // asked for the file from there.
            context.next_queue_frame = context.frame_of(context.header.loop_start);
        } else {
            // This also ends the loop, so any bytes after the last frame are dropped.
            context.stream_ended = true;
        }
    }
}

// How many bytes the game may deliver now: the free room in the buffer or what is left before the
// stream turns or ends, whichever is less. With a 1000-byte buffer, 100-byte frames, 4 queued and
// 50 bytes in partial, the room is 550. If 3 frames are left, 300 - 50 = 250 bytes are allowed.
std::uint32_t AtracLibrary::writable_bytes(const AtracContext& context) {
    if (context.all_on_memory || context.stream_ended) return 0;
    const std::uint64_t align = context.header.block_align;
    const std::uint64_t buffered = align * context.queue.size() + context.partial.size();
    if (buffered >= context.buffer_size) return 0;
    // The frame being filled is counted as left, which is why its bytes in partial are taken off
    // below.
    const std::int64_t frames_left = context.last_stream_frame() + 1 - context.next_queue_frame;
    if (frames_left <= 0) return 0;
    const std::uint64_t file_left = align * static_cast<std::uint64_t>(frames_left) - context.partial.size();
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(context.buffer_size - buffered, file_left));
}

// Predicts the sample count of the next decode call, so its arithmetic must stay in step with
// decode. With 1000-sample frames and a delay of 100, position 0 gives 900 and position 900 gives
// 1000. If the limit is 1200, position 900 gives only 301.
std::uint32_t AtracLibrary::next_decode_samples(const AtracContext& context) {
    const std::int64_t position = context.position;
    if (position > context.header.end_sample) return 0;
    // Once the position is past the loop's end, the loop no longer limits playback.
    const bool looping_now = context.looping() && context.header.loop_end >= position;
    const std::int64_t limit = looping_now ? context.header.loop_end : context.header.end_sample;
    const std::int64_t frame = context.frame_samples();
    return static_cast<std::uint32_t>(
        std::min(limit - position + 1, frame - (context.header.delay + position) % frame));
}

void AtracLibrary::set_loop_count(AtracContext& context, std::int32_t count) {
    // Taken before the count changes, so that a switch from not looping to looping can be seen.
    const bool was_looping = context.looping();
    context.loop_count = count;
    // Only that switch in a streamed context needs the queue reworked; otherwise storing the count
    // is enough.
    if (was_looping || !context.looping() || context.all_on_memory) return;
    // Past the loop's end the playback runs on to the end of the file; the
    // stream follows it there.
    if (context.position > context.header.loop_end) return;
    const std::int64_t loop_end_frame = context.frame_of(context.header.loop_end);
    // The stream has not passed the loop's end yet, so queue_stream_bytes will turn it back there
    // by itself.
    if (!context.stream_ended && context.next_queue_frame <= loop_end_frame) return;
    // The stream has delivered frames past the loop (or the whole file): the
    // playback will never reach them before it wraps, and the frames after
    // the wrap must come again.
    std::erase_if(context.queue, [&](const AtracContext::QueuedFrame& f) { return f.index > loop_end_frame; });
    // Bytes held here belong to a frame after the loop and must not become the start of the loop's
    // first frame.
    context.partial.clear();
    context.stream_ended = false;
    context.next_queue_frame = context.frame_of(context.header.loop_start);
}

// ---- Decoding ----

bool AtracLibrary::decode_packet(AtracContext& context, std::int64_t index, std::span<const std::uint8_t> bytes,
                                 std::int16_t* out) {
    // The decoder carries state from one frame to the next, so any jump, such as a streamed loop's
    // wrap, starts it clean.
    if (index != context.decoder_next_frame) context.decoder->reset();
    context.decoder_next_frame = index + 1;
    return context.decoder->decode(bytes, out) != 0;
}

bool AtracLibrary::decode_from_memory(const GuestMemory& memory, AtracContext& context, std::int64_t k) {
    const AtracHeader& header = context.header;
    // Frames must end inside both the audio data and the guest's buffer, whichever is shorter.
    const std::uint64_t limit =
        std::min<std::uint64_t>(std::uint64_t{header.data_offset} + header.data_size, context.buffer_size);
    const auto frame_start = [&](std::int64_t i) {
        return std::uint64_t{header.data_offset} + static_cast<std::uint64_t>(i) * header.block_align;
    };
    const auto within = [&](std::int64_t i) { return frame_start(i) + header.block_align <= limit; };
    std::vector<std::uint8_t> bytes(header.block_align);
    const auto read_frame = [&](std::int64_t i) {
        memory.copy_out(context.buffer_address + static_cast<std::uint32_t>(frame_start(i)), bytes);
    };

    if (k != context.decoder_next_frame) {
        // A seek: the frames just before the target fill the codec's overlap.
        context.decoder->reset();
        // For k = 10, frames 8 and 9 are decoded and their output thrown away; for k = 1 only
        // frame 0 is, and for k = 0 none.
        const std::int64_t first = std::max<std::int64_t>(k - kPrimingFrames, 0);
        // Makes the first priming frame look like the expected one, so decode_packet does not see
        // a jump.
        context.decoder_next_frame = first;
        // Two 16-bit values per sample position, the same layout as decoded.
        priming_output_.resize(2 * static_cast<std::size_t>(context.frame_samples()));
        for (std::int64_t i = first; i < k; ++i) {
            if (!within(i)) continue;
            read_frame(i);
            decode_packet(context, i, bytes, priming_output_.data());
        }
        context.decoder_next_frame = k;
    }
    // A frame that does not fit makes decode_frame throw; it is not reported to the guest as
    // missing data.
    if (!within(k)) return false;
    read_frame(k);
    return decode_packet(context, k, bytes, context.decoded.data());
}

// Fills decoded with frame k. False means only that a stream has not delivered the frame yet; a
// frame that is there but cannot be decoded throws.
bool AtracLibrary::decode_frame(const GuestMemory& memory, AtracContext& context, std::int64_t k) {
    // The same frame may be wanted again, for instance after decode refused the output address. A
    // streamed frame has left the queue by then, so this kept copy is the only one.
    if (k == context.decoded_frame) return true;
    context.decoded.assign(2 * static_cast<std::size_t>(context.frame_samples()), 0);
    bool decoded = false;
    if (context.all_on_memory) {
        decoded = decode_from_memory(memory, context, k);
    } else {
        // Frames older than the one asked for are never asked for again.
        while (!context.queue.empty() && context.queue.front().index != k) context.queue.pop_front();
        // The position has not moved, so the game can deliver more data and call again.
        if (context.queue.empty()) return false;
        const AtracContext::QueuedFrame frame = std::move(context.queue.front());
        context.queue.pop_front();
        decoded = decode_packet(context, k, frame.bytes, context.decoded.data());
    }
    if (!decoded) throw quennivar::Error("ATRAC frame " + std::to_string(k) + " could not be decoded");
    if (tracing() && k % 500 == 0) {
        std::cerr << "[atrac] decoded frame " << k << " (first sample " << context.decoded[0] << ")\n";
    }
    // Set only after success, so a failed frame is never taken for a decoded one.
    context.decoded_frame = k;
    return true;
}

// Delivers the samples from the position to the end of its frame, or to the loop's or file's end
// if that comes sooner. The position moves only once everything has succeeded, so a failed call
// can be repeated.
std::uint32_t AtracLibrary::decode(std::uint32_t id, GuestMemory& memory, std::uint32_t out, DecodeResult& result) {
    std::uint32_t error = 0;
    AtracContext* context = checked(id, error);
    if (context == nullptr) return error;
    // Filled in before the checks below, so that their error returns still report 0 samples and
    // the current remain value.
    result = {0, false, context->remain()};
    const AtracHeader& header = context->header;
    if (context->position > header.end_sample) {
        result.end = true;
        return kAtracErrorAllDecoded;
    }

    const std::int64_t position = context->position;
    const bool looping_now = context->looping() && header.loop_end >= position;
    const std::int64_t limit = looping_now ? header.loop_end : header.end_sample;
    const std::int64_t frame = context->frame_samples();
    // With 1000-sample frames, a delay of 100 and position 950, the offset is 50, so at most 950
    // samples come from this frame.
    const std::int64_t offset = (header.delay + position) % frame;
    const std::int64_t count = std::min(frame - offset, limit - position + 1);
    if (!decode_frame(memory, *context, context->frame_of(position))) return kAtracErrorFrameNotQueued;
    // With a null output the frame is still decoded and the position still moves; only the copying
    // is skipped.
    if (out != 0) {
        // Each sample position takes 4 bytes, two 16-bit values, so 900 samples need 3600 bytes.
        if (!memory.valid_range(out, static_cast<std::uint64_t>(count) * 4)) return kAtracErrorBadAddress;
        const std::int16_t* samples = context->decoded.data() + 2 * offset;
        for (std::int64_t i = 0; i < 2 * count; ++i) {
            memory.write16_checked(out + static_cast<std::uint32_t>(2 * i), static_cast<std::uint16_t>(samples[i]));
        }
    }

    context->position = static_cast<std::int32_t>(position + count);
    // The count never reaches beyond loop_end, so a wrap comes exactly one sample after it and no
    // sample is lost. A loop_count of 2 drops to 1 at the first wrap; a negative count is never
    // lowered.
    if (looping_now && context->position > header.loop_end) {
        context->position = header.loop_start;
        if (context->loop_count > 0) --context->loop_count;
    }
    // Built again because decoding may have taken a frame off the queue and the wrap may have
    // moved the position.
    result = {static_cast<std::uint32_t>(count), context->position > header.end_sample, context->remain()};
    return 0;
}

// ---- Handlers ----

void AtracLibrary::get_id(Runtime&, AllegrexContext& ctx) {
    const std::uint32_t codec = arg(ctx, 0);
    if (codec != kCodecAtrac3plus && codec != kCodecAtrac3) return set_result(ctx, kAtracErrorUnknownFormat);
    // Hands out the lowest free id. The context has no data yet, so calls that go through checked
    // refuse it until set_data succeeds.
    for (std::uint32_t id = 0; id < kAtracIds; ++id) {
        if (contexts_[id]) continue;
        contexts_[id] = std::make_unique<AtracContext>();
        contexts_[id]->requested_atrac3plus = codec == kCodecAtrac3plus;
        return set_result(ctx, id);
    }
    set_result(ctx, kAtracErrorNoFreeId);
}

void AtracLibrary::release_id(Runtime&, AllegrexContext& ctx) {
    const std::uint32_t id = arg(ctx, 0);
    if (id >= kAtracIds) return set_result(ctx, kAtracErrorBadId);
    if (!contexts_[id]) return set_result(ctx, kAtracErrorNoData);
    // Destroys the context with its decoder and queued frames; the id can be claimed again at
    // once.
    contexts_[id].reset();
    set_result(ctx, 0u);
}

void AtracLibrary::release_all(Runtime&, AllegrexContext& ctx) {
    for (auto& context : contexts_) context.reset();
    set_result(ctx, 0u);
}

void AtracLibrary::set_data_handler(Runtime& runtime, AllegrexContext& ctx) {
    set_result(ctx, set_data(arg(ctx, 0), runtime.memory, arg(ctx, 1), arg(ctx, 2)));
}

void AtracLibrary::decode_handler(Runtime& runtime, AllegrexContext& ctx) {
    DecodeResult result;
    const std::uint32_t status = decode(arg(ctx, 0), runtime.memory, arg(ctx, 1), result);
    // The outputs are written on failure too, so the game sees 0 samples together with the error
    // status.
    write_if_valid(runtime.memory, arg(ctx, 2), result.samples);
    write_if_valid(runtime.memory, arg(ctx, 3), result.end ? 1 : 0);
    write_if_valid(runtime.memory, arg(ctx, 4), as_word(result.remain));
    set_result(ctx, status);
}

void AtracLibrary::get_remain(Runtime& runtime, AllegrexContext& ctx) {
    std::uint32_t error = 0;
    const AtracContext* context = checked(arg(ctx, 0), error);
    if (context == nullptr) return set_result(ctx, error);
    write_if_valid(runtime.memory, arg(ctx, 1), as_word(context->remain()));
    set_result(ctx, 0u);
}

// Tells the game where to put the next bytes, how many fit and where in the file they come from.
// With data at offset 200, 100-byte frames, next frame 5 and 30 bytes in partial, the file offset
// is 200 + 500 + 30 = 730. After a loop turn it jumps back to the loop's first frame.
void AtracLibrary::get_stream_write_info(Runtime& runtime, AllegrexContext& ctx) {
    std::uint32_t error = 0;
    const AtracContext* context = checked(arg(ctx, 0), error);
    if (context == nullptr) return set_result(ctx, error);
    const AtracHeader& header = context->header;
    // The file offset the game's next bytes must come from.
    const std::uint64_t file_offset =
        context->all_on_memory
            ? header.file_size
            : header.data_offset + static_cast<std::uint64_t>(context->next_queue_frame) * header.block_align +
                  context->partial.size();
    // The write address stays the start of the buffer, since each delivery is copied out at once.
    write_if_valid(runtime.memory, arg(ctx, 1), context->buffer_address);
    write_if_valid(runtime.memory, arg(ctx, 2), writable_bytes(*context));
    write_if_valid(runtime.memory, arg(ctx, 3), static_cast<std::uint32_t>(file_offset));
    set_result(ctx, 0u);
}

void AtracLibrary::add_stream_data(Runtime& runtime, AllegrexContext& ctx) {
    std::uint32_t error = 0;
    AtracContext* context = checked(arg(ctx, 0), error);
    if (context == nullptr) return set_result(ctx, error);
    const std::uint32_t count = arg(ctx, 1);
    // The limit never exceeds the buffer size, so it also keeps the copy below inside the range
    // set_data checked.
    if (count > writable_bytes(*context)) return set_result(ctx, kAtracErrorBadAddress);
    std::vector<std::uint8_t> bytes(count);
    runtime.memory.copy_out(context->buffer_address, bytes);
    queue_stream_bytes(*context, bytes);
    set_result(ctx, 0u);
}

void AtracLibrary::set_loop_count_handler(Runtime&, AllegrexContext& ctx) {
    std::uint32_t error = 0;
    AtracContext* context = checked(arg(ctx, 0), error);
    if (context == nullptr) return set_result(ctx, error);
    // A negative loop start marks a file without a loop.
    if (context->header.loop_start < 0) return set_result(ctx, kAtracErrorNoLoop);
    set_loop_count(*context, quennivar::signed_arg(ctx, 1));
    set_result(ctx, 0u);
}

void AtracLibrary::get_sound_info(Runtime& runtime, AllegrexContext& ctx) {
    std::uint32_t error = 0;
    const AtracContext* context = checked(arg(ctx, 0), error);
    if (context == nullptr) return set_result(ctx, error);
    GuestMemory& memory = runtime.memory;
    // All three addresses are checked before the first write, so one bad address leaves the other
    // outputs untouched. Null ones are allowed and skipped.
    for (int i = 1; i <= 3; ++i) {
        const std::uint32_t address = arg(ctx, i);
        if (address != 0 && !word_address_valid(memory, address)) return set_result(ctx, kAtracErrorBadAddress);
    }
    const AtracHeader& header = context->header;
    const std::int32_t values[3] = {header.end_sample, header.loop_start, header.loop_end};
    for (int i = 1; i <= 3; ++i) write_if_valid(memory, arg(ctx, i), as_word(values[i - 1]));
    set_result(ctx, 0u);
}

void AtracLibrary::get_next_samples(Runtime& runtime, AllegrexContext& ctx) {
    std::uint32_t error = 0;
    const AtracContext* context = checked(arg(ctx, 0), error);
    if (context == nullptr) return set_result(ctx, error);
    write_if_valid(runtime.memory, arg(ctx, 1), next_decode_samples(*context));
    set_result(ctx, 0u);
}

// Answers one of three queries, told apart by nid: the channel count, the playback position, or a
// constant 0 for the remaining one.
void AtracLibrary::query_word(std::uint32_t nid, Runtime& runtime, AllegrexContext& ctx) {
    constexpr std::uint32_t kChannels = 0x31668BAA;
    constexpr std::uint32_t kPosition = 0xE23E3A35;
    std::uint32_t error = 0;
    const AtracContext* context = checked(arg(ctx, 0), error);
    if (context == nullptr) return set_result(ctx, error);
    // Only the position query fails once playback is past the last sample; the other two still
    // answer.
    if (nid == kPosition && context->position > context->header.end_sample) {
        return set_result(ctx, kAtracErrorAllDecoded);
    }
    const std::uint32_t address = arg(ctx, 1);
    // The output is required here: null gets no exemption, and a bad address is an error instead
    // of being skipped.
    if (!word_address_valid(runtime.memory, address)) return set_result(ctx, kAtracErrorBadAddress);
    const std::uint32_t value = nid == kChannels   ? context->header.channels
                                : nid == kPosition ? as_word(context->position)
                                                   : 0;
    runtime.memory.write32_checked(address, value);
    set_result(ctx, 0u);
}

// The handlers refer to library and do not copy it, so it must outlive their use by the runtime.
void register_atrac(AtracLibrary& library, Runtime& runtime) {
    // The library's own registration order, not sorted by NID, so that the
    // registry file lists the handlers as the library does. The three
    // single-word queries share one handler that branches on its NID.
    for (const std::uint32_t nid : {0x31668BAAu, 0xE23E3A35u, 0xE88F759Bu}) {
        // nid is captured by value, because the loop variable is gone by the time the handler
        // runs.
        runtime.register_hle(kModule, nid,
                             [&library, nid](Runtime& rt, AllegrexContext& ctx) { library.query_word(nid, rt, ctx); });
    }
    // clang-format off
    static constexpr quennivar::HleMethodRow<AtracLibrary> kRows[] = {
        {0xA2BBA8BE, &AtracLibrary::get_sound_info},
        {0x780F88D1, &AtracLibrary::get_id},
        {0x61EB33F5, &AtracLibrary::release_id},
        {0x132F1ECA, &AtracLibrary::release_all},
        {0x0E2A73AB, &AtracLibrary::set_data_handler},
        {0x868120B5, &AtracLibrary::set_loop_count_handler},
        {0x5D268707, &AtracLibrary::get_stream_write_info},
        {0x7DB31251, &AtracLibrary::add_stream_data},
        {0x6A8C3CD5, &AtracLibrary::decode_handler},
        {0x9AE849A7, &AtracLibrary::get_remain},
        {0x36FAABFB, &AtracLibrary::get_next_samples},
    };
    // clang-format on
    quennivar::register_hle_table(runtime, kModule, library, kRows);
}

}  // namespace kelvra2::audio
