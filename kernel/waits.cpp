// Waits, continuations, the virtual clock and the idle loop.

#include <algorithm>
#include <vector>

#include "kernel/early_kernel.hpp"
#include "kernel/engine_rate.hpp"
#include "runtime/hle_call.hpp"
#include "runtime/thread_identity.hpp"

namespace kelvra2::kernel {
namespace {

// Kinds 0 and 1 are answered by evaluate_action itself, so only 2 to 7 take a bound function.
constexpr std::uint32_t kFirstBoundKind = 2;
constexpr std::uint32_t kLastBoundKind = 7;
constexpr std::uint64_t kMicrosecondsPerSecond = 1000000;
// The native display rate is 60/1.001 Hz: 60 frames take 1001000 us.
constexpr std::uint64_t kNativeFramesPerPeriod = 60;
constexpr std::uint64_t kNativePeriodUs = 1001000;

// Sets a flag for a scope and gives back its earlier value, also when an
// exception leaves the scope.
class FlagGuard {
public:
    // The old value is saved before the body sets the flag, so nested guards unwind to the outer
    // state.
    explicit FlagGuard(bool& flag) : flag_(flag), saved_(flag) { flag_ = true; }
    ~FlagGuard() { flag_ = saved_; }
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;

private:
    bool& flag_;
    bool saved_;
};

}  // namespace

// Binding a kind a second time replaces the earlier function.
void EarlyKernel::bind_action(std::uint32_t kind, ActionFunction function) {
    if (kind < kFirstBoundKind || kind > kLastBoundKind || !function) {
        throw quennivar::Error("Invalid scheduler action binding");
    }
    action_bindings_[kind] = std::move(function);
}

// Kind 0 yields 0 and kind 1 yields the stored value; any other kind runs its bound function and
// throws when there is none.
std::uint32_t EarlyKernel::evaluate_action(const Action& action) const {
    if (action.kind == 0) return 0;
    if (action.kind == 1) return action.value;
    auto binding = action_bindings_.find(action.kind);
    if (binding == action_bindings_.end()) throw quennivar::Error("Unbound scheduler continuation");
    return binding->second(action);
}

void EarlyKernel::bind_wait_reentry(std::int32_t type, WaitReentry function) {
    wait_reentries_[type] = std::move(function);
}

void EarlyKernel::bind_wait_departure(std::int32_t type, WaitDeparture function) {
    wait_departures_[type] = std::move(function);
}

// A wait type with no bound function is passed over silently.
void EarlyKernel::notify_departure(std::int32_t thread, std::int32_t type, std::uint32_t object) {
    if (auto binding = wait_departures_.find(type); binding != wait_departures_.end()) binding->second(thread, object);
}

EarlyKernel::Wait EarlyKernel::make_wait(std::string description, std::uint32_t timeout_address) const {
    return init_wait(std::move(description), timeout_address, Action{});
}

EarlyKernel::Wait EarlyKernel::make_wait(std::string description, std::uint32_t timeout_address,
                                         Action continuation) const {
    return init_wait(std::move(description), timeout_address, continuation);
}

EarlyKernel::Wait EarlyKernel::init_wait(std::string description, std::uint32_t timeout_address,
                                         Action continuation) const {
    Wait wait;
    wait.description = std::move(description);
    wait.continuation = continuation;
    // The guest word holds a relative time and is read once, here. With now_us at 5000 and a word
    // of 200, the deadline is 5200. Address 0 leaves the deadline at its default.
    if (timeout_address != 0) {
        wait.timeout_address = timeout_address;
        wait.deadline = now_us + runtime->memory.read32_checked(timeout_address);
    }
    return wait;
}

// Blocks the current thread and normally leaves another thread's registers in ctx, so a caller
// must not treat ctx as its own thread's afterwards. When blocking is not allowed, the error goes
// into ctx and the thread runs on.
void EarlyKernel::wait_current(quennivar::AllegrexContext& ctx, Wait wait) {
    if (in_interrupt_context() || !dispatch_enabled) {
        quennivar::set_result(ctx, kErrorCannotWait);
        return;
    }
    Thread* thread = find_thread(current_thread);
    if (thread == nullptr) {
        runtime->request_stop("Wait with no current early-kernel thread");
        return;
    }
    // Stored before any switch, because wake_thread and the expiry pass later work on this stored
    // context, not on ctx.
    save_for_return(*thread, ctx, 0);

    if (wait.callbacks_allowed && has_pending_callbacks(thread->id)) {
        // The thread runs its callbacks first and enters the wait after them.
        thread->saved_wait = std::move(wait);
        run_callbacks(*thread, thread->context, CallbackResume::wait);
        // run_callbacks was given the stored context, so the live one is reloaded from it.
        ctx = thread->context;
        return;
    }

    // Clears any wait left from an earlier block, so that a wait without callbacks has nothing to
    // re-enter.
    thread->saved_wait.reset();
    // A later notification suspends the wait and enters it again afterwards.
    if (wait.callbacks_allowed) thread->saved_wait = wait;
    thread->state = ThreadState::waiting;
    thread->deadline = wait.deadline;
    thread->continuation = wait.continuation;
    thread->timeout_address = wait.timeout_address;
    thread->waited_thread = wait.waited_thread;
    thread->wait_description = std::move(wait.description);
    thread->wait_type = wait.type;
    thread->wait_object = wait.object;
    thread->wait_data = wait.data;
    // A fresh number marks this very wait. It orders waits with equal deadlines and lets the
    // expiry pass notice that a thread has blocked again since it was collected.
    thread->wait_sequence = take_sequence();
    schedule_next(ctx, kDeadlockMessage);
}

// The deadline is an absolute time on the virtual clock, unlike the relative delay in
// delay_current.
void EarlyKernel::timed_wait(quennivar::AllegrexContext& ctx, std::uint64_t deadline, Action continuation,
                             WaitTag tag) {
    Wait wait;
    wait.description = "timed wait";
    wait.deadline = deadline;
    wait.continuation = continuation;
    wait.type = tag.type;
    wait.object = tag.object;
    wait.data = tag.data;
    wait_current(ctx, std::move(wait));
}

void EarlyKernel::delay_current(quennivar::AllegrexContext& ctx, std::uint32_t microseconds, bool callbacks_allowed) {
    Wait wait;
    wait.description = "delay";
    wait.deadline = now_us + microseconds;
    wait.callbacks_allowed = callbacks_allowed;
    wait.type = wait_types::kDelay;
    wait_current(ctx, std::move(wait));
}

void EarlyKernel::wait_thread_end(quennivar::AllegrexContext& ctx, std::int32_t id, std::uint32_t timeout_address) {
    const Thread* target = find_thread(id);
    if (target == nullptr) {
        quennivar::set_result(ctx, kErrorUnknownThread);
        return;
    }
    if (id == current_thread) {
        quennivar::set_result(ctx, kErrorIllegalThread);
        return;
    }
    // An ended thread gives its exit status at once, without blocking the caller.
    if (target->state == ThreadState::dormant) {
        quennivar::set_result(ctx, static_cast<std::uint32_t>(target->exit_status));
        return;
    }
    Wait wait = init_wait("end of thread " + target->name, timeout_address, Action{});
    wait.waited_thread = id;
    wait.type = wait_types::kThreadEnd;
    wait.object = static_cast<std::uint32_t>(id);
    wait_current(ctx, std::move(wait));
}

// Wipes what describes the wait, so a caller that still needs the type, object or timeout address
// must copy them first. The deadline is left alone, since the scans look at it only while a thread
// is waiting.
void EarlyKernel::clear_wait(Thread& thread) {
    thread.continuation = Action{};
    thread.saved_wait.reset();
    thread.timeout_address = 0;
    thread.waited_thread = 0;
    thread.wait_description.clear();
    thread.wait_type = 0;
    thread.wait_object = 0;
    thread.wait_data = 0;
}

// Ends a wait early and puts the result into the thread's stored context. It returns false and
// changes nothing if the thread is gone or not waiting, which lets a caller try the next
// candidate. It only makes the thread ready and does not switch to it.
bool EarlyKernel::wake_thread(std::int32_t id, std::uint32_t result) {
    Thread* thread = find_thread(id);
    if (thread == nullptr || thread->state != ThreadState::waiting) return false;
    if (thread->timeout_address != 0) {
        // The guest gets its unused time back: a deadline of 5200 reached at 5050 stores 150. A
        // deadline already passed stores 0 instead of wrapping round.
        const std::uint64_t remaining = thread->deadline > now_us ? thread->deadline - now_us : 0;
        runtime->memory.write32_checked(thread->timeout_address, static_cast<std::uint32_t>(remaining));
    }
    quennivar::set_result(thread->context, result);
    clear_wait(*thread);
    make_ready(*thread);
    return true;
}

void EarlyKernel::expire_waits() {
    // While the flag is set, schedule_next returns at once, so a continuation that blocks its
    // thread cannot switch threads in the middle of the pass.
    FlagGuard pass(in_scheduler_pass_);
    expire_due_waits(runtime->context());
}

void EarlyKernel::expire_due_waits(quennivar::AllegrexContext& ctx) {
    struct Due {
        std::uint64_t deadline;
        std::uint64_t wait_sequence;
        std::int32_t id;
    };
    // Due waits are collected first and ended afterwards, because a continuation may change the
    // thread table during the walk.
    std::vector<Due> due;
    for (const auto& [id, thread] : threads) {
        if (thread.state == ThreadState::waiting && thread.deadline != kNoDeadline && thread.deadline <= now_us) {
            due.push_back({thread.deadline, thread.wait_sequence, id});
        }
    }
    // Earlier deadlines end first; equal ones end in the order the waits began.
    std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
        return a.deadline != b.deadline ? a.deadline < b.deadline : a.wait_sequence < b.wait_sequence;
    });
    for (const Due& entry : due) {
        // A continuation evaluated earlier in this pass may have woken, ended
        // or re-blocked a thread collected here; only the wait that fell due
        // may end.
        Thread* thread = find_thread(entry.id);
        if (thread == nullptr || thread->state != ThreadState::waiting ||
            thread->wait_sequence != entry.wait_sequence) {
            continue;
        }
        end_wait_by_deadline(ctx, *thread);
    }
}

void EarlyKernel::end_wait_by_deadline(quennivar::AllegrexContext& ctx, Thread& thread) {
    // These are copied before clear_wait wipes them, and because the continuation may remove the
    // thread record itself.
    const std::int32_t id = thread.id;
    const Action continuation = thread.continuation;
    const std::uint32_t timeout_address = thread.timeout_address;
    const std::int32_t wait_type = thread.wait_type;
    const std::uint32_t wait_object = thread.wait_object;
    clear_wait(thread);

    // The continuation runs with its thread loaded as the running thread, so
    // that it may block that thread again, end it or start a guest call on
    // it. The live context and the running identity are given back after.
    const quennivar::AllegrexContext outer_ctx = ctx;
    const std::int32_t outer_thread = current_thread;
    const std::uint32_t outer_uid = quennivar::current_thread_uid();
    const std::string outer_name = quennivar::current_thread_name();
    thread.state = ThreadState::running;
    current_thread = id;
    ctx = thread.context;
    quennivar::set_current_thread(static_cast<std::uint32_t>(id), thread.name);
    // Compared after the continuation to find out whether it started a guest call.
    const std::uint32_t resume_pc = ctx.pc;

    std::uint32_t result = evaluate_action(continuation);
    // With a timeout address the caller sees the timeout error and a remaining time of 0. The
    // continuation's value is then discarded, but it has still run for its effects.
    if (timeout_address != 0) {
        runtime->memory.write32_checked(timeout_address, 0);
        result = kErrorWaitTimeout;
    }
    // Still running: the continuation left the thread to us. A changed pc
    // means it started a guest call, which gives the result later.
    if (Thread* after = find_thread(id); after != nullptr && after->state == ThreadState::running) {
        if (ctx.pc == resume_pc) quennivar::set_result(ctx, result);
        after->context = ctx;
        make_ready(*after);
    }

    ctx = outer_ctx;
    current_thread = outer_thread;
    quennivar::set_current_thread(outer_uid, outer_name);
    // Told last, when the outer thread is current again, and with the copied type and object,
    // since the record no longer holds them.
    notify_departure(id, wait_type, wait_object);
}

// Gives kNoDeadline when no waiting thread has an earlier deadline.
std::uint64_t EarlyKernel::earliest_deadline() const {
    std::uint64_t earliest = kNoDeadline;
    for (const auto& [id, thread] : threads) {
        if (thread.state == ThreadState::waiting) earliest = std::min(earliest, thread.deadline);
    }
    return earliest;
}

bool EarlyKernel::expire_and_switch(quennivar::AllegrexContext& ctx) {
    expire_due_waits(ctx);
    Thread* next = select_ready_thread();
    if (next == nullptr) return false;
    switch_to(ctx, next->id, *next);
    return true;
}

// Finds the next thread to run and loads it into ctx. If none is ready, it moves the virtual clock
// forward to the next vblank or deadline, whichever matters first, and looks again after each
// step. When no step can help, it goes idle and stops the run with the message and a list of
// threads.
void EarlyKernel::schedule_next(quennivar::AllegrexContext& ctx, std::string_view message) {
    // Entered again from a continuation of the expiry pass (its thread blocked
    // or ended): the pass in progress picks the next thread.
    if (in_scheduler_pass_) return;
    FlagGuard pass(in_scheduler_pass_);

    // First try at the present time, before the clock moves.
    if (expire_and_switch(ctx)) return;
    std::uint32_t vblank_steps = 0;
    while (!runtime->stop_requested()) {
        const std::uint64_t deadline = earliest_deadline();
        // The step limit ends a search in which vblanks keep coming but never make a thread ready.
        // It counts afresh for each search.
        const bool may_step = vblank_hook_armed && vblank_hook && vblank_steps < kMaxVblankStepsPerSearch;
        const std::uint64_t next_vblank = next_vblank_start(now_us);
        // On a tie the vblank goes first, and the waits due at that moment are ended right after
        // it.
        if (may_step && (deadline == kNoDeadline || next_vblank <= deadline)) {
            now_us = next_vblank;
            ++vblank_steps;
            // With interrupts disabled the time still passes, but the hook is not run.
            if (interrupts_enabled) vblank_hook();
        } else if (deadline != kNoDeadline) {
            // The larger value is taken so that the clock never runs backwards when a deadline is
            // already past.
            now_us = std::max(now_us, deadline);
        } else {
            break;  // nothing can ever become ready
        }
        if (expire_and_switch(ctx)) return;
    }

    current_thread = 0;
    quennivar::set_current_thread(quennivar::kNoThread, "idle");
    if (!runtime->stop_requested()) runtime->request_stop(std::string(message) + describe_threads());
}

// Counts the vblank starts up to and including time t, with start n at n periods rounded down to a
// microsecond. The extra terms make the count change exactly on that rounded start. At the native
// rate the first start is 1001000 / 60 = 16683: t = 16682 gives 1000979 / 1001000 = 0, and t =
// 16683 gives 1001039 / 1001000 = 1.
std::uint64_t EarlyKernel::vblank_count(std::uint64_t t) {
    const std::uint64_t rate = engine_rate_hz;
    if (rate != 0) return (rate * (t + 1) - 1) / kMicrosecondsPerSecond;
    return (t * kNativeFramesPerPeriod + (kNativeFramesPerPeriod - 1)) / kNativePeriodUs;
}

// Must round the same way as vblank_count, so that the result is later than t and the clock
// advances. From t = 16683 the count is 1, so the next start is 2 * 1001000 / 60 = 33366.
std::uint64_t EarlyKernel::next_vblank_start(std::uint64_t t) {
    const std::uint64_t rate = engine_rate_hz;
    const std::uint64_t next = vblank_count(t) + 1;
    if (rate != 0) return next * kMicrosecondsPerSecond / rate;
    return next * kNativePeriodUs / kNativeFramesPerPeriod;
}

}  // namespace kelvra2::kernel
