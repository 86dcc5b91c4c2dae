// Creating, starting, ending, deleting, sleeping and waking guest threads,
// and the trampoline that ends a thread whose entry function returns.

#include "kernel/early_kernel.hpp"
#include "runtime/hle_call.hpp"

namespace kelvra2::kernel {
namespace {

using quennivar::kRegA0;
using quennivar::kRegA1;
using quennivar::kRegGp;
using quennivar::kRegRa;
using quennivar::kRegSp;
// start_thread puts initial_top, the address of the start-up record, in this register.
constexpr int kRegK0 = 26;

constexpr std::uint32_t kHighAllocation = 1;
constexpr std::uint32_t kMinStackSize = 512;
// The largest size that can be rounded up to a stack page in 32 bits: 0xFFFFFF00 + 0xFF still
// fits, while 0xFFFFFF01 + 0xFF would wrap to 0.
constexpr std::uint32_t kMaxStackSize = 0xFFFFFF00;
constexpr std::uint32_t kStackPage = 256;
// The top of a new stack holds the thread's start-up record; the thread's
// own stack begins below it.
constexpr std::uint32_t kStackTopReserve = 256;
// The gap left between the entry function's first stack pointer and its argument block.
constexpr std::uint32_t kEntryFrame = 64;
constexpr std::int32_t kLowestPriorityNumber = 127;

}  // namespace

std::int32_t EarlyKernel::create_thread(std::string name, std::uint32_t entry, std::int32_t priority,
                                        std::uint32_t stack_size, std::uint32_t attributes, std::uint32_t gp) {
    if (runtime == nullptr) return as_signed(kErrorNoMemory);
    if (entry == 0 || entry % 4 != 0) return as_signed(kErrorIllegalEntry);
    // As an unsigned number a negative priority becomes huge, so -1 turns into 0xFFFFFFFF and
    // fails the upper limit.
    const auto unsigned_priority = static_cast<std::uint32_t>(priority);
    if (unsigned_priority < 1 || unsigned_priority > kLowestPriorityNumber) return as_signed(kErrorIllegalPriority);
    if (stack_size < kMinStackSize || stack_size > kMaxStackSize) return as_signed(kErrorIllegalStackSize);

    // Rounds up to whole pages: 512 stays 512, and 513 becomes 768.
    stack_size = (stack_size + (kStackPage - 1)) & ~(kStackPage - 1);
    // A failed allocation returns here, before an id is taken or a record is stored, so there is
    // nothing to undo.
    const std::int32_t block = allocate_block("stack:" + name, kHighAllocation, stack_size, 0);
    if (block < 0) return block;
    const std::uint32_t stack_address = block_address(block);
    const std::int32_t id = allocate_uid();
    const std::uint32_t top = stack_address + stack_size;

    Thread thread;
    thread.id = id;
    thread.name = std::move(name);
    thread.entry = entry;
    thread.priority = priority;
    thread.stack_address = stack_address;
    thread.stack_size = stack_size;
    thread.attributes = attributes;
    thread.gp = gp;
    // Even the smallest stack, 512 bytes, keeps 256 bytes below this point for the thread itself.
    thread.initial_top = top - kStackTopReserve;
    thread.stack_block = block;
    threads.insert_or_assign(id, std::move(thread));

    quennivar::GuestMemory& memory = runtime->memory;
    // Clears the whole record, from top - 256 to top - 4, so it must run before the four record
    // words below are filled in.
    for (std::uint32_t offset = kStackTopReserve; offset > 0; offset -= 4) memory.write32_checked(top - offset, 0);
    memory.write32_checked(top - 64, static_cast<std::uint32_t>(id));
    memory.write32_checked(top - 56, stack_address);
    memory.write32_checked(top - 8, 0xFFFFFFFF);
    memory.write32_checked(top - 4, 0xFFFFFFFF);
    // The id also goes into the lowest word of the stack, outside the start-up record.
    memory.write32_checked(stack_address, static_cast<std::uint32_t>(id));
    return id;
}

// Starts a dormant thread from its entry point, with its own copy of the arguments. Every refusal
// returns before the thread's record changes. On success preempt_for may have switched threads, so
// the caller must not assume that ctx still belongs to it.
std::uint32_t EarlyKernel::start_thread(quennivar::AllegrexContext& ctx, std::int32_t id, std::uint32_t arg_length,
                                        std::uint32_t arg_address) {
    Thread* thread = find_thread(id);
    if (thread == nullptr) return kErrorIllegalEntry;
    if (thread->state != ThreadState::dormant) return kErrorThreadNotDormant;

    std::uint32_t arg_block = thread->initial_top;
    if (arg_length != 0) {
        quennivar::GuestMemory& memory = runtime->memory;
        if (arg_address == 0 || !memory.valid_range(arg_address, arg_length)) return kErrorIllegalEntry;
        // Rounds the length up to 16 bytes, so 20 becomes 32. The sum is done in 64 bits because a
        // length near the 32-bit limit would otherwise wrap to a small number and pass the space
        // check below.
        const std::uint64_t rounded = (std::uint64_t{arg_length} + 15) & ~std::uint64_t{15};
        if (rounded > UINT32_MAX) return kErrorNoMemory;
        if (thread->initial_top < std::uint64_t{thread->stack_address} + rounded) return kErrorNoMemory;
        arg_block = thread->initial_top - static_cast<std::uint32_t>(rounded);
        for (std::uint32_t i = 0; i < arg_length; ++i) {
            memory.write8_checked(arg_block + i, memory.read8_checked(arg_address + i));
        }
    }

    // A fresh context keeps registers of an earlier run out of this one. The entry function gets
    // the argument length and address (0 without arguments), and its return address leads to the
    // thread exit trampoline.
    thread->context = quennivar::AllegrexContext{};
    thread->context.gpr[kRegA0] = arg_length;
    thread->context.gpr[kRegA1] = arg_length != 0 ? arg_block : 0;
    thread->context.gpr[kRegGp] = thread->gp;
    thread->context.gpr[kRegK0] = thread->initial_top;
    thread->context.gpr[kRegSp] = arg_block - kEntryFrame;
    thread->context.gpr[kRegRa] = kThreadExitAddress;
    thread->context.pc = thread->entry;
    make_ready(*thread);
    preempt_for(ctx, *thread);
    return 0;
}

// The thread is ended before schedule_next so that it cannot be picked again, and its waiters are
// already awake when the next thread is chosen. After the switch ctx is no longer this thread's,
// so the rest works from the copied id alone.
void EarlyKernel::exit_current_thread(quennivar::AllegrexContext& ctx, std::int32_t status, bool delete_thread_record) {
    Thread* thread = find_thread(current_thread);
    if (thread == nullptr) {
        runtime->request_stop("Thread exit with no current early-kernel thread");
        return;
    }
    const std::int32_t id = thread->id;
    end_thread(*thread, status);
    schedule_next(ctx, kDeadlockMessage);
    // The interrupt pseudo-thread keeps its record: queued requests need it.
    if (!delete_thread_record || id == interrupt_thread) return;
    if (Thread* ended = find_thread(id)) {
        if (ended->stack_block != 0) free_block(ended->stack_block);
        threads.erase(id);
    }
}

// Makes a thread dormant for both exit and termination. It neither frees the stack nor picks the
// next thread; the callers do that. The wait fields are copied first because clear_wait resets
// them and notify_departure needs them at the end.
void EarlyKernel::end_thread(Thread& thread, std::int32_t status) {
    const bool was_waiting = thread.state == ThreadState::waiting;
    const std::int32_t wait_type = thread.wait_type;
    const std::uint32_t wait_object = thread.wait_object;
    thread.exit_status = status;
    thread.state = ThreadState::dormant;
    // Whatever this run had in progress ends with it: a restarted thread
    // must not return into a stale callback run or guest call, nor skip a
    // sleep on a wakeup meant for its earlier run.
    clear_wait(thread);
    thread.sleep_allows_callbacks = false;
    thread.pre_callback_context.reset();
    thread.pending_callbacks.clear();
    thread.resume = CallbackResume::none;
    thread.guest_call_frames.clear();
    thread.wakeup_count = 0;
    const std::int32_t ended = thread.id;
    // Every thread waiting for this one wakes with the exit status as its result. After a
    // termination that is kErrorThreadTerminated. wake_thread must not erase the entry being
    // visited, as the loop still stands on it.
    for (auto& [id, waiter] : threads) {
        if (waiter.state == ThreadState::waiting && waiter.waited_thread == ended) {
            wake_thread(id, static_cast<std::uint32_t>(status));
        }
    }
    if (was_waiting) notify_departure(ended, wait_type, wait_object);
}

std::uint32_t EarlyKernel::terminate_thread(quennivar::AllegrexContext& ctx, std::int32_t id,
                                            bool delete_thread_record) {
    if (id == 0 || id == current_thread) return kErrorIllegalThread;
    Thread* thread = find_thread(id);
    // The interrupt pseudo-thread is not a guest thread: the guest cannot end
    // it, which would strand its queued requests.
    if (thread == nullptr || id == interrupt_thread) return kErrorUnknownThread;
    // A dormant thread is an error for a plain terminate, but with deletion asked for it goes
    // straight to delete_thread. A live one is ended first, since delete_thread accepts dormant
    // threads only.
    if (thread->state != ThreadState::dormant) {
        end_thread(*thread, as_signed(kErrorThreadTerminated));
    } else if (!delete_thread_record) {
        return kErrorThreadDormant;
    }
    if (delete_thread_record) {
        if (const std::uint32_t result = delete_thread(id); result != 0) return result;
    }
    // Comes last because it sets the caller's result and may switch threads.
    complete_call(ctx, 0);
    return 0;
}

std::uint32_t EarlyKernel::delete_thread(std::int32_t id) {
    Thread* thread = find_thread(id);
    if (thread == nullptr || id == interrupt_thread) return kErrorUnknownThread;
    if (thread->state != ThreadState::dormant) return kErrorThreadNotDormant;
    // The record holds the only use of the block id here, so the stack is freed before the record
    // is erased.
    if (thread->stack_block != 0) free_block(thread->stack_block);
    threads.erase(id);
    return 0;
}

void EarlyKernel::sleep_current(quennivar::AllegrexContext& ctx, bool callbacks_allowed) {
    if (in_interrupt_context() || !dispatch_enabled) {
        quennivar::set_result(ctx, kErrorCannotWait);
        return;
    }
    Thread* thread = find_thread(current_thread);
    if (thread == nullptr) {
        runtime->request_stop("Thread sleep with no current early-kernel thread");
        return;
    }
    // Each banked wakeup cancels one sleep: after two early wakeups the next two calls return 0 at
    // once.
    if (thread->wakeup_count > 0) {
        --thread->wakeup_count;
        quennivar::set_result(ctx, 0);
        return;
    }
    // Saves the caller so that it later continues with result 0. This must precede the callback
    // branch, which hands the saved context to run_callbacks.
    save_for_return(*thread, ctx, 0);
    if (callbacks_allowed && has_pending_callbacks(thread->id)) {
        run_callbacks(*thread, thread->context, CallbackResume::sleep);
        ctx = thread->context;
        return;
    }
    thread->sleep_allows_callbacks = callbacks_allowed;
    thread->state = ThreadState::sleeping;
    schedule_next(ctx, kDeadlockMessage);
}

// Wakes a sleeping thread. In any other live state, including the caller naming itself with id 0,
// the wakeup is counted for a later sleep_current instead.
std::uint32_t EarlyKernel::wakeup_thread(quennivar::AllegrexContext& ctx, std::int32_t id) {
    if (id == 0) id = current_thread;
    Thread* thread = find_thread(id);
    if (thread == nullptr) return kErrorUnknownThread;
    if (thread->state == ThreadState::dormant) return kErrorThreadDormant;
    if (thread->state != ThreadState::sleeping) {
        ++thread->wakeup_count;
        return 0;
    }
    thread->sleep_allows_callbacks = false;
    make_ready(*thread);
    preempt_for(ctx, *thread);
    return 0;
}

void kelvra2_thread_exit(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx) {
    EarlyKernel* kernel = installed_kernel();
    if (kernel == nullptr) {
        runtime.request_stop("A guest thread exited before the early kernel was installed");
        return;
    }
    // The entry function's return value becomes the exit status. The record is kept, so the status
    // can still be read and the thread started again.
    kernel->exit_current_thread(ctx, static_cast<std::int32_t>(quennivar::result(ctx)), false);
}

}  // namespace kelvra2::kernel
