// The kernel object: set-up, the thread table, selection, preemption, the
// context switch and the deadlock report.

#include "kernel/early_kernel.hpp"

#include <iostream>

#include "runtime/environment.hpp"
#include "runtime/hle_call.hpp"
#include "runtime/thread_identity.hpp"

namespace kelvra2::kernel {
namespace {

// Null until an initialize succeeds. A later initialize on another kernel takes the slot over,
// which is why the destructor compares before clearing.
EarlyKernel* installed = nullptr;

constexpr std::uint32_t kPageSize = 256;

// The unsigned comparison ranks a negative priority last: -1 becomes 0xFFFFFFFF. It is strict, so
// a thread never displaces one of equal priority.
bool more_urgent(std::int32_t priority, std::int32_t than) {
    return static_cast<std::uint32_t>(priority) < static_cast<std::uint32_t>(than);
}

}  // namespace

EarlyKernel* installed_kernel() { return installed; }

EarlyKernel::~EarlyKernel() {
    if (installed == this) installed = nullptr;
}

void EarlyKernel::initialize(quennivar::Runtime& rt, std::uint32_t low, std::uint32_t high) {
    runtime = &rt;
    // Shrinks the range inwards to whole pages, so that no partial page is handed out: low
    // 0x08900010 becomes 0x08900100, high 0x089FFFF0 becomes 0x089FFF00. The masks need a page
    // size that is a power of two.
    low = (low + (kPageSize - 1)) & ~(kPageSize - 1);
    high &= ~(kPageSize - 1);
    user_memory_end = high;
    // The order test comes first so that high - low cannot wrap. A throw here happens before the
    // tables are cleared and before this kernel is installed.
    if (low >= high || !rt.memory.valid_range(low, high - low)) {
        throw quennivar::Error("Invalid early-kernel user memory range");
    }

    // The bound actions, re-entry checks and departure notices are not reset here, so modules keep
    // their bindings across a second initialize.
    threads.clear();
    blocks.clear();
    callbacks.clear();
    exit_callback = 0;
    umd_callback = 0;
    power_callbacks.fill(0);
    interrupts_enabled = true;
    dispatch_enabled = true;
    free_ranges.assign(1, FreeRange{low, high - low});
    next_uid = kFirstObjectId;
    current_thread = 0;
    sequence_ = 1;
    now_us = 0;
    interrupt_thread = 0;
    interrupt_requests.clear();
    vblank_hook = nullptr;
    vblank_hook_armed = false;
    in_scheduler_pass_ = false;

    installed = this;
    register_trampolines();
}

void EarlyKernel::register_trampolines() {
    runtime->register_function(kThreadExitAddress, kelvra2_thread_exit, "kelvra2_thread_exit");
    runtime->register_function(kGuestCallReturnAddress, kelvra2_guest_call_return, "kelvra2_guest_call_return");
    runtime->register_function(kHostCallReturnAddress, kelvra2_host_call_return, "kelvra2_host_call_return");
}

// The context must already hold the entry pc and gp, since both are read from it. No stack block
// is recorded for this thread, so its stack fields stay 0.
void EarlyKernel::adopt_boot_thread(quennivar::AllegrexContext& ctx, std::string name, std::int32_t priority) {
    const std::int32_t id = allocate_uid();
    Thread thread;
    thread.id = id;
    thread.name = std::move(name);
    thread.entry = ctx.pc;
    thread.priority = priority;
    thread.gp = quennivar::global_pointer(ctx);
    thread.context = ctx;
    thread.state = ThreadState::running;
    // The local record and its name have been moved from, so the name must be read from the map's
    // copy.
    const Thread& inserted = threads.insert_or_assign(id, std::move(thread)).first->second;
    current_thread = id;
    quennivar::set_current_thread(static_cast<std::uint32_t>(id), inserted.name);
}

EarlyKernel::Thread* EarlyKernel::find_thread(std::int32_t id) {
    auto it = threads.find(id);
    return it == threads.end() ? nullptr : &it->second;
}

// Sequence numbers only grow, so a preempted thread also queues behind its equals. Callers switch
// separately.
void EarlyKernel::make_ready(Thread& thread) {
    thread.state = ThreadState::ready;
    thread.ready_sequence = take_sequence();
}

EarlyKernel::Thread* EarlyKernel::select_ready_thread() {
    Thread* best = nullptr;
    for (auto& [id, thread] : threads) {
        if (thread.state != ThreadState::ready) continue;
        // Ties go to the lowest sequence: among priority 32 with sequence 5, 32 with 3 and 40 with
        // 1, the second wins.
        if (best == nullptr || more_urgent(thread.priority, best->priority) ||
            (thread.priority == best->priority && thread.ready_sequence < best->ready_sequence)) {
            best = &thread;
        }
    }
    return best;
}

void EarlyKernel::save_for_return(Thread& thread, const quennivar::AllegrexContext& ctx, std::uint32_t v0) {
    thread.context = ctx;
    // The thread resumes after the HLE call, not at it. Only the saved copy changes; the live
    // context keeps its pc and v0.
    thread.context.pc = quennivar::return_address(ctx);
    quennivar::set_result(thread.context, v0);
}

void EarlyKernel::complete_call(quennivar::AllegrexContext& ctx, std::uint32_t result) {
    Thread* current = find_thread(current_thread);
    // Selected while the caller is still marked running, so the caller is not a candidate against
    // itself.
    Thread* next = select_ready_thread();
    if (!may_preempt() || current == nullptr || current->state != ThreadState::running || next == nullptr ||
        !more_urgent(next->priority, current->priority)) {
        quennivar::set_result(ctx, result);
        return;
    }
    // The save must come before switch_to, which overwrites ctx. With the caller at priority 32, a
    // ready thread at 31 gets here and one at 32 does not.
    save_for_return(*current, ctx, result);
    make_ready(*current);
    switch_to(ctx, next->id, *next);
}

void EarlyKernel::preempt_for(quennivar::AllegrexContext& ctx, Thread& candidate) {
    Thread* current = find_thread(current_thread);
    if (!may_preempt() || current == nullptr || current->state != ThreadState::running ||
        !more_urgent(candidate.priority, current->priority)) {
        quennivar::set_result(ctx, 0);
        return;
    }
    save_for_return(*current, ctx, 0);
    make_ready(*current);
    switch_to(ctx, candidate.id, candidate);
}

// Does not save the outgoing thread: its context and new state must be recorded before this call,
// or its registers are lost.
void EarlyKernel::switch_to(quennivar::AllegrexContext& ctx, std::int32_t id, Thread& thread) {
    // Read once per process, at the first switch of the run.
    static const bool trace = quennivar::env_present("KELVRA2_TRACE_SCHED");
    if (trace) {
        const auto& saved = thread.context;
        std::cerr << "[sched " << now_us << "us] -> " << thread.name << " (" << id
                  << ") pc=" << quennivar::format_hex32(saved.pc)
                  << " gp=" << quennivar::format_hex32(quennivar::global_pointer(saved))
                  << " sp=" << quennivar::format_hex32(quennivar::stack_pointer(saved)) << '\n';
    }
    thread.state = ThreadState::running;
    current_thread = id;
    ++switch_count_;
    ctx = thread.context;
    quennivar::set_current_thread(static_cast<std::uint32_t>(id), thread.name);
}

std::string EarlyKernel::describe_threads() const {
    std::string report;
    for (const auto& [id, thread] : threads) {
        if (thread.state != ThreadState::sleeping && thread.state != ThreadState::waiting) continue;
        // Two blocked threads give " [blocked: main (256) sleeping, " followed by the second
        // entry, and the closing bracket is added after the loop.
        report += report.empty() ? " [blocked: " : ", ";
        report += thread.name + " (" + std::to_string(id) + ") ";
        report += thread.state == ThreadState::sleeping ? std::string("sleeping") : thread.wait_description;
    }
    if (!report.empty()) report += ']';
    return report;
}

}  // namespace kelvra2::kernel
