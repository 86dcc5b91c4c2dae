// The thread-manager services over the early kernel.
//
// A handler writes v0 in the live context, which belongs to its caller only
// until a thread switch. So handlers that never switch write v0 directly;
// handlers that end with complete_call leave v0 to it; start and wakeup write
// the kernel's result only while the caller still runs (when it was preempted
// its saved v0 is already 0); and blocking or ending handlers write nothing.

#include "kernel/threadman.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "runtime/hle_call.hpp"
#include "runtime/hle_table.hpp"

namespace kelvra2::kernel {
namespace {

using quennivar::AllegrexContext;
using quennivar::arg;
using quennivar::Runtime;
using quennivar::set_result;
using quennivar::signed_arg;
using Row = quennivar::HleRow<EarlyKernel>;
using quennivar::register_hle_table;
using quennivar::sorted_by_nid;
using Thread = EarlyKernel::Thread;
using ThreadState = EarlyKernel::ThreadState;

constexpr std::uint32_t kHighestPriorityNumber = 127;
// The only attribute bit a thread may change on itself.
constexpr std::uint32_t kChangeableAttributes = 0x4000;
constexpr std::int32_t kAnyPowerSlot = -1;

// Thread id 0 names the calling thread.
std::int32_t thread_or_current(const EarlyKernel& kernel, std::int32_t id) {
    return id == 0 ? kernel.current_thread : id;
}

// Writes result only while the caller still runs: a caller that the kernel
// preempted already holds 0 as its saved v0.
void answer_if_still_running(const EarlyKernel& kernel, std::int32_t caller, AllegrexContext& ctx,
                             std::uint32_t result) {
    if (kernel.current_thread == caller) set_result(ctx, result);
}

// ---- Kernel_Library: the interrupt switch ----

void suspend_interrupts(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    set_result(ctx, kernel.interrupts_enabled ? 1 : 0);
    kernel.interrupts_enabled = false;
}

void resume_interrupts(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    kernel.interrupts_enabled = arg(ctx, 0) != 0;
    set_result(ctx, 0);
}

// ---- Callback registrations ----

void register_exit_callback(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    const std::int32_t id = signed_arg(ctx, 0);
    EarlyKernel::Callback* callback = kernel.find_callback(id);
    if (callback == nullptr) return set_result(ctx, kErrorIllegalArgument);
    if (EarlyKernel::Callback* previous = kernel.find_callback(kernel.exit_callback)) {
        previous->exit_callback = false;
    }
    callback->exit_callback = true;
    kernel.exit_callback = id;
    set_result(ctx, 0);
}

void register_umd_callback(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    const std::int32_t id = signed_arg(ctx, 0);
    if (kernel.find_callback(id) == nullptr) return set_result(ctx, kErrorIllegalArgument);
    kernel.umd_callback = id;
    set_result(ctx, 0);
}

void register_power_callback(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    const std::int32_t slot = signed_arg(ctx, 0);
    const std::uint32_t callback = arg(ctx, 1);
    if (kernel.find_callback(static_cast<std::int32_t>(callback)) == nullptr) {
        return set_result(ctx, kErrorPowerUnknownCallback);
    }
    auto& slots = kernel.power_callbacks;
    if (slot == kAnyPowerSlot) {
        for (std::size_t index = 0; index < slots.size(); ++index) {
            if (slots[index] != 0) continue;
            slots[index] = callback;
            return set_result(ctx, static_cast<std::uint32_t>(index));
        }
        return set_result(ctx, kErrorPowerSlotTaken);
    }
    if (slot < 0 || static_cast<std::size_t>(slot) >= slots.size()) return set_result(ctx, kErrorPowerIllegalSlot);
    std::uint32_t& chosen = slots[static_cast<std::size_t>(slot)];
    if (chosen != 0) return set_result(ctx, kErrorPowerSlotTaken);
    chosen = callback;
    set_result(ctx, 0);
}

// ---- Partition memory ----

void allocate_partition_memory(EarlyKernel& kernel, Runtime& runtime, AllegrexContext& ctx) {
    // Every partition id allocates from the one user range.
    const std::optional<std::string> name = quennivar::read_guest_string(runtime.memory, arg(ctx, 1), kGuestNameLimit);
    if (!name) return set_result(ctx, kErrorIllegalArgument);
    set_result(ctx, kernel.allocate_guest_block(*name, arg(ctx, 2), arg(ctx, 3), arg(ctx, 4)));
}

void block_head_address(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    set_result(ctx, kernel.block_address(signed_arg(ctx, 0)));
}

void max_free_memory(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    std::uint32_t largest = 0;
    for (const EarlyKernel::FreeRange& range : kernel.free_ranges) largest = std::max(largest, range.size);
    set_result(ctx, largest);
}

void free_partition_memory(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    set_result(ctx, kernel.free_guest_block(signed_arg(ctx, 0)));
}

// ---- Threads ----

void create_thread(EarlyKernel& kernel, Runtime& runtime, AllegrexContext& ctx) {
    const std::optional<std::string> name = quennivar::read_guest_string(runtime.memory, arg(ctx, 0), kGuestNameLimit);
    if (!name) return set_result(ctx, kErrorIllegalEntry);
    set_result(ctx, kernel.create_thread(*name, arg(ctx, 1), signed_arg(ctx, 2), arg(ctx, 3), arg(ctx, 4),
                                         quennivar::global_pointer(ctx)));
}

// May switch threads.
void start_thread(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    const std::int32_t caller = kernel.current_thread;
    const std::uint32_t result = kernel.start_thread(ctx, signed_arg(ctx, 0), arg(ctx, 1), arg(ctx, 2));
    answer_if_still_running(kernel, caller, ctx, result);
}

// Switches threads; the call does not return.
void exit_thread(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    kernel.exit_current_thread(ctx, signed_arg(ctx, 0), false);
}

// Switches threads; the call does not return.
void exit_delete_thread(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    kernel.exit_current_thread(ctx, signed_arg(ctx, 0), true);
}

void delete_thread(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    const std::int32_t id = signed_arg(ctx, 0);
    if (id == 0 || id == kernel.current_thread) return set_result(ctx, kErrorIllegalThread);
    set_result(ctx, kernel.delete_thread(id));
}

// May switch threads: an error means nothing happened, else complete_call
// placed v0.
void terminate_thread(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    if (const std::uint32_t error = kernel.terminate_thread(ctx, signed_arg(ctx, 0), false); error != 0) {
        set_result(ctx, error);
    }
}

// May switch threads, as terminate_thread.
void terminate_delete_thread(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    if (const std::uint32_t error = kernel.terminate_thread(ctx, signed_arg(ctx, 0), true); error != 0) {
        set_result(ctx, error);
    }
}

void thread_exit_status(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    const Thread* thread = kernel.find_thread(signed_arg(ctx, 0));
    if (thread == nullptr) return set_result(ctx, kErrorUnknownThread);
    if (thread->state != ThreadState::dormant) return set_result(ctx, kErrorThreadNotDormant);
    set_result(ctx, static_cast<std::uint32_t>(thread->exit_status));
}

// Switches threads unless it answers at once.
void wait_thread_end(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    kernel.wait_thread_end(ctx, signed_arg(ctx, 0), arg(ctx, 1));
}

void current_thread_id(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    set_result(ctx, static_cast<std::uint32_t>(kernel.current_thread));
}

void current_thread_priority(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    const Thread* thread = kernel.find_thread(kernel.current_thread);
    if (thread == nullptr) return set_result(ctx, kErrorIllegalThread);
    set_result(ctx, static_cast<std::uint32_t>(thread->priority));
}

// May switch threads: the new priority may let a ready thread run first.
void change_thread_priority(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    const std::uint32_t priority = arg(ctx, 1);
    if (priority == 0 || priority > kHighestPriorityNumber) return set_result(ctx, kErrorIllegalPriority);
    Thread* thread = kernel.find_thread(thread_or_current(kernel, signed_arg(ctx, 0)));
    if (thread == nullptr) return set_result(ctx, kErrorUnknownThread);
    thread->priority = static_cast<std::int32_t>(priority);
    kernel.complete_call(ctx, 0);
}

void change_current_thread_attributes(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    const std::uint32_t clear = arg(ctx, 0);
    const std::uint32_t set = arg(ctx, 1);
    if (((clear | set) & ~kChangeableAttributes) != 0) return set_result(ctx, kErrorIllegalAttribute);
    Thread* thread = kernel.find_thread(kernel.current_thread);
    if (thread == nullptr) return set_result(ctx, kErrorIllegalThread);
    thread->attributes = (thread->attributes & ~clear) | set;
    set_result(ctx, 0);
}

// Switches threads unless a banked wakeup or a refusal answers at once.
void sleep_thread(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) { kernel.sleep_current(ctx, false); }

// May switch threads.
void wakeup_thread(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    const std::int32_t caller = kernel.current_thread;
    const std::uint32_t result = kernel.wakeup_thread(ctx, signed_arg(ctx, 0));
    answer_if_still_running(kernel, caller, ctx, result);
}

// Switches threads unless refused.
void delay_thread(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    kernel.delay_current(ctx, arg(ctx, 0), false);
}

// Switches threads unless refused.
void delay_thread_with_callbacks(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    kernel.delay_current(ctx, arg(ctx, 0), true);
}

// ---- The dispatch switch ----

void suspend_dispatch(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    if (!kernel.interrupts_enabled) return set_result(ctx, kErrorIllegalContext);
    set_result(ctx, kernel.dispatch_enabled ? 1 : 0);
    kernel.dispatch_enabled = false;
}

// May switch threads: a more urgent thread readied meanwhile runs at once.
void resume_dispatch(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    if (!kernel.interrupts_enabled) return set_result(ctx, kErrorIllegalContext);
    kernel.dispatch_enabled = arg(ctx, 0) != 0;
    kernel.complete_call(ctx, 0);
}

// ---- The virtual clock ----

void system_time_low(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    set_result(ctx, static_cast<std::uint32_t>(kernel.now_us));
}

void system_time_wide(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    quennivar::set_result64(ctx, kernel.now_us);
}

// ---- Thread callbacks ----

void create_callback(EarlyKernel& kernel, Runtime& runtime, AllegrexContext& ctx) {
    const std::optional<std::string> name = quennivar::read_guest_string(runtime.memory, arg(ctx, 0), kGuestNameLimit);
    if (!name) return set_result(ctx, kErrorIllegalArgument);
    set_result(ctx, kernel.create_callback(*name, arg(ctx, 1), arg(ctx, 2)));
}

void delete_callback(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    set_result(ctx, kernel.delete_callback(signed_arg(ctx, 0)));
}

// Runs the caller's notified callbacks now, on its own thread: the first one
// starts when the handler returns, and after the last the caller continues at
// its return address with v0 = 1.
void check_callbacks(EarlyKernel& kernel, Runtime&, AllegrexContext& ctx) {
    const std::int32_t id = kernel.current_thread;
    Thread* thread = id == 0 || kernel.in_interrupt_context() ? nullptr : kernel.find_thread(id);
    if (thread == nullptr || !kernel.has_pending_callbacks(id)) return set_result(ctx, 0);
    AllegrexContext resume = ctx;
    resume.pc = quennivar::return_address(ctx);
    kernel.run_callbacks(*thread, resume, EarlyKernel::CallbackResume::check);
    ctx = thread->context;
}

// ---- The tables ----

constexpr Row kKernelLibrary[] = {
    {0x092968F4, suspend_interrupts},
    {0x5F10D406, resume_interrupts},
};

constexpr Row kLoadExec[] = {
    {0x4AC57943, register_exit_callback},
};

constexpr Row kSysMemUser[] = {
    {0x237DBD4F, allocate_partition_memory},
    {0x9D9A5BA1, block_head_address},
    {0xA291F107, max_free_memory},
    {0xB6D61D02, free_partition_memory},
};

constexpr Row kThreadMan[] = {
    {0x278C0DF5, wait_thread_end},
    {0x27E22EC2, resume_dispatch},
    {0x293B45B8, current_thread_id},
    {0x349D6D6C, check_callbacks},
    {0x369ED59D, system_time_low},
    {0x383F7BCC, terminate_delete_thread},
    {0x3AD58B8C, suspend_dispatch},
    {0x3B183E26, thread_exit_status},
    {0x446D8DE6, create_thread},
    {0x616403BA, terminate_thread},
    {0x68DA9E36, delay_thread_with_callbacks},
    {0x71BC9871, change_thread_priority},
    {0x809CE29B, exit_delete_thread},
    {0x82BC5777, system_time_wide},
    {0x94AA61EE, current_thread_priority},
    {0x9ACE131E, sleep_thread},
    {0x9FA03CD3, delete_thread},
    {0xAA73C935, exit_thread},
    {0xCEADEB47, delay_thread},
    {0xD59EAD2F, wakeup_thread},
    {0xE81CAF8F, create_callback},
    {0xEA748E31, change_current_thread_attributes},
    {0xEDBA5844, delete_callback},
    {0xF475845D, start_thread},
};

constexpr Row kUmdUser[] = {
    {0xAEE7404D, register_umd_callback},
};

constexpr Row kPower[] = {
    {0x04B7766E, register_power_callback},
};

static_assert(sorted_by_nid(kKernelLibrary) && sorted_by_nid(kLoadExec) && sorted_by_nid(kSysMemUser) &&
              sorted_by_nid(kThreadMan) && sorted_by_nid(kUmdUser) && sorted_by_nid(kPower));

}  // namespace

void register_early_threadman(EarlyKernel& kernel, Runtime& runtime) {
    register_hle_table(runtime, "Kernel_Library", kernel, kKernelLibrary);
    register_hle_table(runtime, "LoadExecForUser", kernel, kLoadExec);
    register_hle_table(runtime, "SysMemUserForUser", kernel, kSysMemUser);
    register_hle_table(runtime, "ThreadManForUser", kernel, kThreadMan);
    register_hle_table(runtime, "sceUmdUser", kernel, kUmdUser);
    register_hle_table(runtime, "scePower", kernel, kPower);
}

}  // namespace kelvra2::kernel
