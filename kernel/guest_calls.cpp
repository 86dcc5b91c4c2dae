// Guest code run on behalf of the host: callbacks on their owning thread,
// resumable guest calls inside an HLE call, and interrupt handlers on the
// interrupt pseudo-thread, with the trampolines they return to.

#include "kernel/early_kernel.hpp"
#include "runtime/hle_call.hpp"
#include "runtime/thread_identity.hpp"

namespace kelvra2::kernel {
namespace {

using quennivar::kRegA0;
using quennivar::kRegA1;
using quennivar::kRegA2;
using quennivar::kRegGp;
using quennivar::kRegRa;
using quennivar::kRegSp;

// Room left above a nested call's stack pointer for the frame it interrupts.
constexpr std::uint32_t kNestedCallStackGap = 256;
constexpr std::uint32_t kInterruptStackHeadroom = 64;
constexpr std::uint32_t kHighAllocation = 1;

// Rounding down to 16 bytes can widen the gap to 271 bytes: 0x09FFFF38 becomes 0x09FFFE38, then
// 0x09FFFE30. The subtraction wraps for an sp below the gap, which call_guest_resumable rules out
// first.
std::uint32_t nested_stack_pointer(std::uint32_t sp) { return (sp - kNestedCallStackGap) & ~std::uint32_t{15}; }

}  // namespace

// The callback belongs to the thread that creates it, so there must be a current thread. The entry
// must be non-zero and a multiple of 4, as MIPS instructions are.
std::int32_t EarlyKernel::create_callback(std::string name, std::uint32_t function, std::uint32_t argument) {
    if (function == 0 || function % 4 != 0 || find_thread(current_thread) == nullptr) {
        return as_signed(kErrorIllegalArgument);
    }
    const std::int32_t id = allocate_uid();
    Callback callback;
    callback.name = std::move(name);
    callback.function = function;
    callback.argument = argument;
    callback.owner = current_thread;
    callbacks.emplace(id, std::move(callback));
    return id;
}

// Clears the exit, UMD and power slots that hold the id, so that none keeps naming a deleted
// callback. An id already queued in a thread's pending list stays there, and start_next_callback
// skips it.
std::uint32_t EarlyKernel::delete_callback(std::int32_t id) {
    if (callbacks.erase(id) == 0) return kErrorUnknownCallback;
    if (exit_callback == id) exit_callback = 0;
    if (umd_callback == id) umd_callback = 0;
    for (std::uint32_t& slot : power_callbacks) {
        if (slot == static_cast<std::uint32_t>(id)) slot = 0;
    }
    return 0;
}

EarlyKernel::Callback* EarlyKernel::find_callback(std::int32_t id) {
    auto it = callbacks.find(id);
    return it == callbacks.end() ? nullptr : &it->second;
}

// Records the notification and, if the owner is in a wait or sleep that allows callbacks, makes it
// ready to run them. Notifications that come before a run are merged: two of them lead to one call
// with a count of 2 and the second argument. An unknown id is ignored.
void EarlyKernel::notify_callback(std::int32_t id, std::uint32_t argument) {
    Callback* callback = find_callback(id);
    if (callback == nullptr) return;
    ++callback->notify_count;
    callback->notify_argument = argument;

    Thread* owner = find_thread(callback->owner);
    if (owner == nullptr) return;
    CallbackResume resume = CallbackResume::none;
    // A waiting thread qualifies only with a saved copy of its wait, because
    // resume_after_callbacks needs that copy to enter the wait again.
    if (owner->state == ThreadState::waiting && owner->saved_wait) {
        resume = CallbackResume::wait;
    } else if (owner->state == ThreadState::sleeping && owner->sleep_allows_callbacks) {
        resume = CallbackResume::sleep;
    } else {
        return;  // pending until the owner waits, sleeps or checks with callbacks allowed
    }

    // The wait is suspended, not ended: its saved copy and deadline stay, so
    // it is entered again after the callbacks with the same absolute deadline.
    owner->sleep_allows_callbacks = false;
    owner->wait_type = 0;
    owner->wait_object = 0;
    owner->wait_data = 0;
    owner->timeout_address = 0;
    owner->waited_thread = 0;
    owner->continuation = Action{};
    owner->wait_description.clear();
    // At least this callback is pending, so run_callbacks finds one to start. It replaces the
    // owner's context, which has to happen before the owner is made ready.
    run_callbacks(*owner, owner->context, resume);
    make_ready(*owner);
}

bool EarlyKernel::has_pending_callbacks(std::int32_t thread_id) const {
    for (const auto& [id, callback] : callbacks) {
        if (callback.owner == thread_id && callback.notify_count != 0) return true;
    }
    return false;
}

// Collects the thread's notified callbacks and puts the first one into its context. The list holds
// ids, not pointers, since a callback may be deleted before its turn comes.
void EarlyKernel::run_callbacks(Thread& thread, const quennivar::AllegrexContext& saved, CallbackResume resume) {
    // Copied first, because notify_callback passes the thread's own context as saved and
    // start_next_callback overwrites that context.
    thread.pre_callback_context = saved;
    thread.resume = resume;
    thread.pending_callbacks.clear();
    for (const auto& [id, callback] : callbacks) {
        if (callback.owner == thread.id && callback.notify_count != 0) thread.pending_callbacks.push_back(id);
    }
    if (!start_next_callback(thread)) throw quennivar::Error("Callback run with no pending callback");
}

// Builds the context for the next pending callback from the saved one, replacing only the
// arguments, sp, ra and pc. The id stays at the front of the queue while the callback runs, and
// guest_call_returned removes it. False means that nothing is left to run; the saved context is
// then still there for the caller to restore.
bool EarlyKernel::start_next_callback(Thread& thread) {
    if (!thread.pre_callback_context) return false;
    while (!thread.pending_callbacks.empty()) {
        Callback* callback = find_callback(thread.pending_callbacks.front());
        if (callback == nullptr) {
            // Deleted after it was queued: it no longer runs.
            thread.pending_callbacks.pop_front();
            continue;
        }
        const quennivar::AllegrexContext& pre = *thread.pre_callback_context;
        thread.context = pre;
        thread.context.gpr[kRegA0] = static_cast<std::uint32_t>(callback->notify_count);
        thread.context.gpr[kRegA1] = callback->notify_argument;
        thread.context.gpr[kRegA2] = callback->argument;
        thread.context.gpr[kRegSp] = nested_stack_pointer(quennivar::stack_pointer(pre));
        thread.context.gpr[kRegRa] = kGuestCallReturnAddress;
        thread.context.pc = callback->function;
        // Cleared once the values are in the registers, so a notification that arrives while the
        // callback runs counts as a new one.
        callback->notify_count = 0;
        callback->notify_argument = 0;
        return true;
    }
    return false;
}

// Picks up what the callbacks interrupted, after the last of them has returned. By then ctx holds
// the interrupted registers again, which the sleep and wait below work on. The reason is cleared
// first, because a renewed sleep or wait can be interrupted by another run with a reason of its
// own.
void EarlyKernel::resume_after_callbacks(Thread& thread, quennivar::AllegrexContext& ctx) {
    const CallbackResume resume = thread.resume;
    thread.resume = CallbackResume::none;
    switch (resume) {
        case CallbackResume::check: quennivar::set_result(ctx, 1); return;
        case CallbackResume::sleep: sleep_current(ctx, true); return;
        case CallbackResume::wait: {
            if (!thread.saved_wait) throw quennivar::Error("Callback return without a saved wait");
            Wait wait = std::move(*thread.saved_wait);
            thread.saved_wait.reset();
            // A wait type may have a function that decides whether the wait is still entered; when
            // it returns false the thread does not wait again. Types without one go straight back
            // to waiting.
            if (auto reentry = wait_reentries_.find(wait.type);
                reentry != wait_reentries_.end() && reentry->second && !reentry->second(ctx, wait)) {
                return;
            }
            wait_current(ctx, std::move(wait));
            return;
        }
        case CallbackResume::none: break;
    }
    throw quennivar::Error("Callback return without a continuation");
}

// Ends a call that the kernel started and chooses what runs next. On the interrupt pseudo-thread
// that is the next queued request or, with none left, whatever the scheduler picks. On any other
// thread it is the next pending callback or, after the last, the interrupted wait, sleep or check.
// A return that matches no such call stops the run.
void EarlyKernel::guest_call_returned(quennivar::AllegrexContext& ctx) {
    if (in_interrupt_context()) {
        if (interrupt_requests.empty()) {
            runtime->request_stop("Guest call return outside a kernel-initiated call");
            return;
        }
        // The request stayed in the queue while its handler ran. It is removed before its
        // continuation is evaluated, so the front is then the next one to start.
        const InterruptRequest finished = std::move(interrupt_requests.front());
        interrupt_requests.pop_front();
        // A request that the continuation queues lands behind the others.
        evaluate_action(finished.continuation);
        Thread* pseudo = find_thread(interrupt_thread);
        if (pseudo == nullptr) throw quennivar::Error("Interrupt pseudo-thread record missing");
        // Queued requests run back to back on this thread without going through the scheduler. The
        // thread is not dormant here, so a request added by the continuation was only queued and
        // is started from this point.
        if (!interrupt_requests.empty()) {
            start_interrupt_request(*pseudo);
            ctx = pseudo->context;
            return;
        }
        // A dormant state tells run_interrupt_handler that it must start the next request itself,
        // so it is set before the scheduler moves on to another thread.
        pseudo->state = ThreadState::dormant;
        pseudo->wait_description.clear();
        pseudo->wait_type = 0;
        pseudo->wait_object = 0;
        pseudo->wait_data = 0;
        schedule_next(ctx, kDeadlockMessage);
        return;
    }

    Thread* thread = find_thread(current_thread);
    if (thread == nullptr || !thread->pre_callback_context || thread->pending_callbacks.empty()) {
        runtime->request_stop("Guest call return outside a kernel-initiated call");
        return;
    }
    // A callback that returns non-zero asks to be deleted; it may have deleted
    // itself already.
    if (quennivar::result(ctx) != 0) delete_callback(thread->pending_callbacks.front());
    thread->pending_callbacks.pop_front();
    if (start_next_callback(*thread)) {
        ctx = thread->context;
        return;
    }
    ctx = *thread->pre_callback_context;
    // Dropped before resuming, because its presence marks a callback run in progress, and the
    // resumed wait or sleep may begin a new run.
    thread->pre_callback_context.reset();
    resume_after_callbacks(*thread, ctx);
}

// Redirects the current thread into a guest function in the middle of an HLE call. The caller's
// registers and the continuation go onto the thread's frame stack, and host_call_returned takes
// them off when the function returns. The checks come before the first change, so a throw leaves
// ctx and the frames as they were.
void EarlyKernel::call_guest_resumable(quennivar::AllegrexContext& ctx, std::uint32_t function,
                                       std::span<const std::uint32_t> args, std::uint32_t gp, Action continuation) {
    Thread* thread = find_thread(current_thread);
    const std::uint32_t sp = quennivar::stack_pointer(ctx);
    if (thread == nullptr || in_interrupt_context() || args.size() > kMaxGuestCallArguments ||
        !runtime->has_function(function) || thread->guest_call_frames.size() >= kMaxGuestCallFrames ||
        sp < kNestedCallStackGap) {
        throw quennivar::Error("Invalid resumable guest call");
    }
    // The 256 bytes from the new sp must lie in guest memory, and the new sp must not fall below
    // the thread's stack. The second test is skipped for a thread whose stack size is 0.
    const std::uint32_t new_sp = nested_stack_pointer(sp);
    if (!runtime->memory.valid_range(new_sp, kNestedCallStackGap) ||
        (thread->stack_size != 0 && new_sp < thread->stack_address)) {
        throw quennivar::Error("Guest callback exhausted its PSP stack");
    }

    GuestCallFrame frame{ctx, continuation};
    // Restoring this context must continue where the HLE call would have returned, not enter the
    // call a second time.
    frame.context.pc = quennivar::return_address(ctx);
    thread->guest_call_frames.push_back(std::move(frame));
    for (std::size_t i = 0; i < args.size(); ++i) ctx.gpr[kRegA0 + i] = args[i];
    ctx.gpr[kRegGp] = gp;
    ctx.gpr[kRegSp] = new_sp;
    ctx.gpr[kRegRa] = kHostCallReturnAddress;
    ctx.pc = function;
}

// Finishes the innermost call made by call_guest_resumable. The guest function's result becomes
// args[2] of the continuation, and the continuation's value becomes the result of the HLE call
// that was interrupted.
void EarlyKernel::host_call_returned(quennivar::AllegrexContext& ctx) {
    Thread* thread = find_thread(current_thread);
    if (thread == nullptr || thread->guest_call_frames.empty()) {
        throw quennivar::Error("Guest host-call return without a pending continuation");
    }
    // Read before ctx is replaced by the saved registers, which would overwrite it.
    const std::uint32_t returned = quennivar::result(ctx);
    // Taken off before the continuation runs, since the continuation may start another guest call
    // and push a frame of its own.
    GuestCallFrame frame = std::move(thread->guest_call_frames.back());
    thread->guest_call_frames.pop_back();
    ctx = frame.context;
    frame.continuation.args[2] = returned;

    // The continuation may block the thread (even to resume it at once),
    // switch away or start another guest call; then ctx is left as it left it.
    const quennivar::ThreadStamp stamp;
    const std::uint64_t switches = switch_count_;
    const std::uint32_t resume_pc = ctx.pc;
    const std::uint32_t result = evaluate_action(frame.continuation);
    // The switch count reveals a thread that blocked and was resumed at once, and a changed pc
    // reveals a new guest call. In both cases writing v0 would damage registers that now belong to
    // something else.
    if (stamp.is_current() && switch_count_ == switches && ctx.pc == resume_pc) quennivar::set_result(ctx, result);
}

// Gives interrupt handlers a stack of their own, taken from the high end of user memory, so they
// do not use the stack of the thread they interrupt. Returns null when that memory cannot be had.
EarlyKernel::Thread* EarlyKernel::create_interrupt_thread() {
    const std::int32_t block = allocate_block("interrupt stack", kHighAllocation, kInterruptStackSize, 0);
    if (block < 0) return nullptr;
    const MemoryBlock& stack = blocks.find(block)->second;
    Thread thread;
    thread.id = allocate_uid();
    thread.name = "interrupt";
    thread.priority = 0;
    thread.stack_address = stack.address;
    thread.stack_size = stack.size;
    thread.stack_block = block;
    interrupt_thread = thread.id;
    return &threads.insert_or_assign(thread.id, std::move(thread)).first->second;
}

// Queues the request and creates the pseudo-thread on first use. Only a dormant thread is started
// here; a busy one gets to the request through guest_call_returned, in queue order.
void EarlyKernel::run_interrupt_handler(InterruptRequest request) {
    Thread* pseudo = interrupt_thread != 0 ? find_thread(interrupt_thread) : nullptr;
    if (pseudo == nullptr) pseudo = create_interrupt_thread();
    if (pseudo == nullptr) {
        runtime->request_stop("Cannot allocate the interrupt stack");
        return;
    }
    interrupt_requests.push_back(std::move(request));
    if (pseudo->state == ThreadState::dormant) {
        start_interrupt_request(*pseudo);
        make_ready(*pseudo);
    }
}

// Loads the front request into a cleared register set, so nothing carries over from the handler
// before it. The request stays queued, because its continuation is still needed when the handler
// returns.
void EarlyKernel::start_interrupt_request(Thread& thread) {
    if (interrupt_requests.empty()) return;
    const InterruptRequest& request = interrupt_requests.front();
    thread.context = quennivar::AllegrexContext{};
    for (std::size_t i = 0; i < request.args.size(); ++i) thread.context.gpr[kRegA0 + i] = request.args[i];
    thread.context.gpr[kRegGp] = request.gp;
    // Each request starts at the top of the stack again. A stack of 0x1000 bytes at 0x09FFF000
    // gives 0x0A000000 - 64 = 0x09FFFFC0.
    thread.context.gpr[kRegSp] = thread.stack_address + thread.stack_size - kInterruptStackHeadroom;
    thread.context.gpr[kRegRa] = kGuestCallReturnAddress;
    thread.context.pc = request.entry;
    thread.wait_description = request.name;
}

// Passes the return of a callback or interrupt handler to the installed kernel, which holds the
// queues that say what comes next.
void kelvra2_guest_call_return(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx) {
    EarlyKernel* kernel = installed_kernel();
    if (kernel == nullptr) {
        runtime.request_stop("A guest call returned before the early kernel was installed");
        return;
    }
    kernel->guest_call_returned(ctx);
}

// Does the same for functions entered through call_guest_resumable, whose frames are kept apart
// from the callback queue.
void kelvra2_host_call_return(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx) {
    EarlyKernel* kernel = installed_kernel();
    if (kernel == nullptr) {
        runtime.request_stop("Guest host-call return without a kernel");
        return;
    }
    kernel->host_call_returned(ctx);
}

}  // namespace kelvra2::kernel
