/*
 * Answers the guest's sceDisplay calls, with all timing derived from guest time. The handlers that
 * depend on time read the kernel's clock, turn it into a frame number with the grid functions near
 * the end, and either return a value at once or park the guest thread until a deadline. The
 * Display object carries the shared state: a set stores the requested buffer and may leave it
 * pending, and the next set or get calls apply_pending before it uses either buffer.
 */
#include "display/display.hpp"

#include <bit>
#include <memory>
#include <utility>

#include "kernel/engine_rate.hpp"
#include "runtime/hle_call.hpp"
#include "runtime/hle_table.hpp"

namespace kelvra2::display {
namespace {

using quennivar::AllegrexContext;
using quennivar::arg;
using quennivar::Runtime;
using quennivar::set_result;
using Action = kernel::EarlyKernel::Action;
using Wide = unsigned __int128;  // products of guest times that must not overflow

constexpr const char* kLibrary = "sceDisplay";
constexpr std::uint64_t kMicrosecondsPerSecond = 1000000;
// The native rate is 60/1.001 Hz: 60 frames take 1001000 us.
constexpr std::uint64_t kNativeFrames = 60;
// One native frame is not a whole number of microseconds (16683.33), so the formulas multiply by
// the frame number first and divide last; adding up a rounded frame length would drift.
constexpr std::uint64_t kNativePeriodUs = 1001000;
constexpr std::uint64_t kNativeVblankUs = 731;
constexpr std::uint64_t kLinesPerFrame = 286;
// The float nearest to 60000/1001, as the native rate reports it.
constexpr std::uint32_t kNativeRateBits = 0x426FC29F;
constexpr std::uint32_t kMinimumStride = 512;
constexpr std::uint32_t kSyncImmediate = 0;
constexpr std::uint32_t kSyncNextFrame = 1;
constexpr std::uint32_t kGetRequested = 0;
constexpr std::uint32_t kGetCurrent = 1;

std::uint64_t rate() { return engine_rate_hz; }

// 0, or the error code of the first check that fails. Address 0 means "show
// nothing" and passes whatever the stride and format.
std::uint32_t check_frame_buffer(const Runtime& runtime, const Display& display, std::uint32_t address,
                                 std::uint32_t stride, std::uint32_t format) {
    if (address == 0) return 0;
    if (format > kFormat8888) return kErrorInvalidFormat;
    if (stride < kMinimumStride || !std::has_single_bit(stride)) return kErrorInvalidSize;
    // The product is taken in 64 bits, since a huge stride could wrap 32 bits and pass the range
    // check. Format 8888 with stride 512 needs 4 * 272 * 512 = 557056 bytes.
    const std::uint64_t bytes = std::uint64_t{bytes_per_pixel(format)} * display.height * stride;
    if (address % 16 != 0 || !runtime.memory.valid_range(address, bytes)) return kErrorInvalidPointer;
    return 0;
}

// The handlers, bound to the display, the kernel and the hooks.
class DisplayLibrary {
public:
    DisplayLibrary(Display& display, kernel::EarlyKernel& kernel, VcountHook vcount, VblankStartHook vblank_start,
                   TraceHook trace)
        : display_(display),
          kernel_(kernel),
          vcount_hook_(std::move(vcount)),
          vblank_start_hook_(std::move(vblank_start)),
          trace_hook_(std::move(trace)) {}

    void frame_rate(Runtime&, AllegrexContext& ctx) {
        quennivar::set_float_result(ctx,
                                    rate() != 0 ? static_cast<float>(rate()) : std::bit_cast<float>(kNativeRateBits));
    }

    void set_mode(Runtime&, AllegrexContext& ctx) {
        if (arg(ctx, 0) != 0) return set_result(ctx, kErrorInvalidMode);
        if (arg(ctx, 1) != kDisplayWidth || arg(ctx, 2) != kDisplayHeight) return set_result(ctx, kErrorInvalidSize);
        display_.mode = 0;
        display_.width = kDisplayWidth;
        display_.height = kDisplayHeight;
        set_result(ctx, 0);
    }

    void set_frame_buffer(Runtime& runtime, AllegrexContext& ctx) {
        const Display::Framebuffer buffer{arg(ctx, 0), arg(ctx, 1), arg(ctx, 2)};
        const std::uint32_t sync = arg(ctx, 3);
        // The checks come before any change, so a refused call leaves both buffers, the counters
        // and a pending switch as they were.
        if (sync > kSyncNextFrame) return set_result(ctx, kErrorInvalidMode);
        if (const std::uint32_t error =
                check_frame_buffer(runtime, display_, buffer.address, buffer.stride, buffer.format)) {
            return set_result(ctx, error);
        }
        const std::uint64_t now = kernel_.now_us;
        // A switch already due has to take effect before requested is overwritten. With one
        // latched for frame 11 and this call in frame 12, the old request first becomes current
        // and counts as a change; without this step it would be lost.
        display_.apply_pending(now);
        display_.requested = buffer;
        ++display_.set_count;
        if (sync == kSyncImmediate) {
            display_.current = buffer;
            ++display_.change_count;
            display_.pending = false;  // a switch latched earlier is dropped
        } else {
            // A second set within the same frame latches the same frame number and replaces the
            // request, so only the later one becomes current.
            display_.latch_frame = frame_index(now) + 1;
            display_.pending = true;
        }
        // The host hears of the buffer at the call itself, even when the guest's switch is still
        // pending or the address is 0.
        if (display_.frame_hook) display_.frame_hook(buffer);
        set_result(ctx, 0);
    }

    void get_frame_buffer(Runtime& runtime, AllegrexContext& ctx) {
        const std::uint32_t targets[] = {arg(ctx, 0), arg(ctx, 1), arg(ctx, 2)};
        const std::uint32_t which = arg(ctx, 3);
        if (which > kGetCurrent) return set_result(ctx, kErrorInvalidMode);
        display_.apply_pending(kernel_.now_us);
        const Display::Framebuffer& source = which == kGetRequested ? display_.requested : display_.current;
        // The three pointers are checked before the first write, so a bad one leaves guest memory
        // untouched; a null pointer skips its value.
        for (const std::uint32_t target : targets) {
            if (target != 0 && !runtime.memory.valid_range(target, 4)) return set_result(ctx, kErrorInvalidPointer);
        }
        const std::uint32_t values[] = {source.address, source.stride, source.format};
        for (int i = 0; i < 3; ++i) {
            if (targets[i] != 0) runtime.memory.write32_checked(targets[i], values[i]);
        }
        set_result(ctx, 0);
    }

    void vcount(Runtime& runtime, AllegrexContext& ctx) {
        trace("get_vcount", ctx);
        set_result(ctx, static_cast<std::uint32_t>(frame_index(kernel_.now_us)));
        if (vcount_hook_) vcount_hook_(runtime, ctx);
    }

    void in_vblank(Runtime&, AllegrexContext& ctx) { set_result(ctx, is_in_vblank(kernel_.now_us) ? 1u : 0u); }

    void line_count(Runtime&, AllegrexContext& ctx) {
        set_result(ctx, static_cast<std::uint32_t>(accumulated_lines(kernel_.now_us)));
    }

    // Switches threads.
    void wait_vblank_start(Runtime&, AllegrexContext& ctx) {
        trace("wait_start", ctx);
        wait_until(ctx, next_frame_time(kernel_.now_us));
    }

    // Switches threads; the thread's callbacks may run while it waits.
    void wait_vblank_start_with_callbacks(Runtime& runtime, AllegrexContext& ctx) {
        trace("wait_start_cb", ctx);
        std::optional<std::uint64_t> deadline;
        if (vblank_start_hook_) deadline = vblank_start_hook_(runtime, ctx, kernel_.now_us);
        if (!deadline) deadline = next_frame_time(kernel_.now_us);
        // A stop requested by now, for instance from inside the hook, ends the handler without
        // parking the thread or setting a result.
        if (runtime.stop_requested()) return;
        kernel::EarlyKernel::Wait wait;
        wait.description = "vblank";
        wait.deadline = *deadline;
        // As in wait_until, the default Action gives result 0; the wait is filled in by hand here
        // to allow callbacks.
        wait.continuation = Action{};
        wait.callbacks_allowed = true;
        wait.type = kernel::wait_types::kVblank;
        wait.object = 0;
        kernel_.wait_current(ctx, std::move(wait));
    }

    // Switches threads unless the vertical blank has begun already.
    void wait_vblank(Runtime&, AllegrexContext& ctx) {
        trace("wait_vblank", ctx);
        // Frame 0 has no blank, so a call there waits for frame 1.
        if (is_in_vblank(kernel_.now_us)) return set_result(ctx, 0);
        wait_until(ctx, next_frame_time(kernel_.now_us));
    }

private:
    void trace(std::string_view kind, const AllegrexContext& ctx) {
        if (trace_hook_) trace_hook_(kind, ctx, kernel_.now_us);
    }

    // Action kind 0: the wait's result is 0 at its deadline.
    void wait_until(AllegrexContext& ctx, std::uint64_t deadline) {
        kernel_.timed_wait(ctx, deadline, Action{}, kernel::wait_types::kVblank, 0, 0);
    }

    Display& display_;
    kernel::EarlyKernel& kernel_;
    VcountHook vcount_hook_;
    VblankStartHook vblank_start_hook_;
    TraceHook trace_hook_;
};

}  // namespace

// Rounds down: natively frame 1 begins at 16683 us and frame 3 at exactly 50050 us; at an engine
// rate of 120, frame 1 begins at 8333 us.
std::uint64_t frame_start(std::uint64_t k) {
    if (rate() != 0) return static_cast<std::uint64_t>(Wide{k} * kMicrosecondsPerSecond / rate());
    return static_cast<std::uint64_t>(Wide{k} * kNativePeriodUs / kNativeFrames);
}

// The kernel's count has to follow the same grid as frame_start, because is_in_vblank and
// next_frame_time combine the two.
std::uint64_t frame_index(std::uint64_t t) { return kernel::EarlyKernel::vblank_count(t); }

std::uint64_t next_frame_time(std::uint64_t t) { return frame_start(frame_index(t) + 1); }

std::uint64_t vblank_width() {
    // 43860000 / 1001 us at 60 Hz is the native blank of 731 us (rounded
    // down), scaled to the engine rate.
    if (rate() != 0) return 43860000 / (rate() * 1001);
    return kNativeVblankUs;
}

bool is_in_vblank(std::uint64_t t) {
    const std::uint64_t k = frame_index(t);
    // Natively frame 1 starts at 16683 us, so its blank covers 16683 to 17413. The unsigned
    // subtraction relies on frame_start(k) not lying after t, or it would wrap.
    return k != 0 && t - frame_start(k) < vblank_width();
}

// Lines are counted from time 0 without a reset per frame: natively 1001000 us give 60 * 286 =
// 17160 lines.
std::uint64_t accumulated_lines(std::uint64_t t) {
    if (rate() != 0) return static_cast<std::uint64_t>(Wide{t} * rate() * kLinesPerFrame / kMicrosecondsPerSecond);
    return static_cast<std::uint64_t>(Wide{t} * kNativeFrames * kLinesPerFrame / kNativePeriodUs);
}

void Display::apply_pending(std::uint64_t t) {
    // This does not test for equality because the switch is applied lazily: one latched for frame
    // 11 and first looked at in frame 20 still applies, counted as a single change.
    if (!pending || frame_index(t) < latch_frame) return;
    current = requested;
    ++change_count;
    pending = false;
}

// The rows must stay in ascending nid order, or the static assertion stops the build.
void register_display(Display& display, kernel::EarlyKernel& kernel, Runtime& runtime, VcountHook vcount_hook,
                      VblankStartHook vblank_start_hook, TraceHook trace_hook) {
    using Row = quennivar::HleMethodRow<DisplayLibrary>;
    // clang-format off
    static constexpr Row rows[] = {
        {0x0E20F177, &DisplayLibrary::set_mode},
        {0x210EAB3A, &DisplayLibrary::line_count},
        {0x289D82FE, &DisplayLibrary::set_frame_buffer},
        {0x36CDFADE, &DisplayLibrary::wait_vblank},
        {0x46F186C3, &DisplayLibrary::wait_vblank_start_with_callbacks},
        {0x4D4E10EC, &DisplayLibrary::in_vblank},
        {0x984C27E7, &DisplayLibrary::wait_vblank_start},
        {0x9C6EAAD7, &DisplayLibrary::vcount},
        {0xDBA6C4C4, &DisplayLibrary::frame_rate},
        {0xEEDA2E54, &DisplayLibrary::get_frame_buffer},
    };
    // clang-format on
    static_assert(quennivar::sorted_by_nid(rows));
    // Shared by the handlers, which the runtime keeps as long as it lives.
    auto library = std::make_shared<DisplayLibrary>(display, kernel, std::move(vcount_hook),
                                                    std::move(vblank_start_hook), std::move(trace_hook));
    for (const Row& row : rows) {
        runtime.register_hle(kLibrary, row.nid, [library, handler = row.handler](Runtime& rt, AllegrexContext& ctx) {
            ((*library).*handler)(rt, ctx);
        });
    }
}

}  // namespace kelvra2::display
