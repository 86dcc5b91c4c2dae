#pragma once
// The guest thread kernel. Every guest thread runs on the one host thread: a
// thread that does not run is a record holding a saved copy of the CPU
// context, and running it means copying that context into the live one. The
// kernel picks threads by priority, keeps a virtual microsecond clock that
// moves only while no thread is ready, lets handlers block the calling thread
// with a continuation that computes its result later, runs guest callbacks,
// resumable guest calls and interrupt handlers as nested guest calls, and
// hands out user partition memory.
//
// Operations that may switch guest threads say so. After such an operation
// the live context may belong to another thread: a handler writes v0 only
// where the operation's comment allows it.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/errors.hpp"
#include "runtime/context.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::kernel {

// Host functions at fixed guest addresses that guest code returns to.
inline constexpr std::uint32_t kThreadExitAddress = 0x08800000;
inline constexpr std::uint32_t kGuestCallReturnAddress = 0x08800008;
inline constexpr std::uint32_t kHostCallReturnAddress = 0x0880000C;

inline constexpr std::int32_t kFirstObjectId = 256;
// Room for a kernel object's name as the guest passes it, terminator
// included: at most 31 characters.
inline constexpr std::uint32_t kGuestNameLimit = 32;
inline constexpr std::uint64_t kNoDeadline = UINT64_MAX;
inline constexpr std::size_t kMaxGuestCallFrames = 16;
inline constexpr std::size_t kMaxGuestCallArguments = 8;
inline constexpr std::uint32_t kMaxVblankStepsPerSearch = 600;
inline constexpr std::uint32_t kInterruptStackSize = 0x4000;

// The stop message of a run in which nothing can ever run again; the blocked
// threads' report follows it.
inline constexpr std::string_view kDeadlockMessage =
    "Every early-kernel guest thread has ended or is blocked with no deadline";

// Wait types the system uses. The kernel never reads them; the modules that
// keep waiter queues recognise their own waiters by type and object.
namespace wait_types {
inline constexpr std::int32_t kDefault = -1;  // also the volatile-memory lock
inline constexpr std::int32_t kDelay = 2;
inline constexpr std::int32_t kSemaphore = 3;
inline constexpr std::int32_t kEventFlag = 4;
inline constexpr std::int32_t kThreadEnd = 9;
inline constexpr std::int32_t kAudioOutput = 10;
inline constexpr std::int32_t kVblank = 12;
inline constexpr std::int32_t kControllerRead = 15;
inline constexpr std::int32_t kGeDrawSync = 17;
inline constexpr std::int32_t kGeListSync = 18;
}  // namespace wait_types

class EarlyKernel {
public:
    enum class ThreadState : std::int32_t { dormant = 0, ready = 1, running = 2, sleeping = 3, waiting = 4 };

    // What a thread does when its last callback has returned.
    enum class CallbackResume : std::int32_t {
        none = 0,
        check = 1,  // continue with v0 = 1
        wait = 2,   // enter the saved wait again
        sleep = 3,  // sleep again with callbacks allowed
    };

    // A continuation: computes a blocked thread's result when its wait ends
    // by deadline, or an HLE call's result when a resumable guest call
    // returns. Kind 0 gives 0, kind 1 gives value; kinds 2 to 7 call the
    // function bound to them (controller, audio, GE, semaphores, event flags,
    // movie player), which may use value and args freely.
    //
    // A bound function runs with its thread as the running thread and that
    // thread's context live in the runtime, both when a deadline ends the wait
    // and when a guest call returns. Besides returning a result it may block
    // that thread again, end it or start a resumable guest call on it; the
    // result is then not written.
    struct Action {
        std::uint32_t kind = 0;
        std::uint32_t value = 0;
        std::array<std::uint32_t, 3> args{};
    };
    using ActionFunction = std::function<std::uint32_t(const Action&)>;

    // What a blocking handler hands to the kernel.
    struct Wait {
        std::string description;               // shown in the deadlock report
        std::uint64_t deadline = kNoDeadline;  // absolute guest microseconds
        std::uint32_t timeout_address = 0;     // receives the remaining time; 0 none
        Action continuation;                   // the result when the deadline ends the wait
        std::int32_t waited_thread = 0;        // a thread whose end ends the wait
        bool callbacks_allowed = false;
        std::int32_t type = wait_types::kDefault;
        std::uint32_t object = 0;
        std::uint32_t data = 0;
    };

    // Asked when a callback-allowing wait is entered again after its
    // thread's callbacks, with that thread running: the object waited on may
    // have changed while the callbacks ran. True enters the wait; false means
    // the function answered the call in ctx's v0 instead.
    using WaitReentry = std::function<bool(quennivar::AllegrexContext& ctx, const Wait& wait)>;

    // Told when a thread has left a wait of the type without being woken by
    // the object it waited on (its deadline passed, or it was ended), once it
    // no longer waits: a module that serves its queue strictly in order must
    // then look at the waiters behind it. Must not switch threads.
    using WaitDeparture = std::function<void(std::int32_t thread, std::uint32_t object)>;

    // The waiting module's own words of a wait.
    struct WaitTag {
        std::int32_t type = wait_types::kDefault;
        std::uint32_t object = 0;
        std::uint32_t data = 0;
    };

    // One resumable guest call in progress: the caller's whole context, with
    // pc at the HLE call's return address, and what computes its result.
    struct GuestCallFrame {
        quennivar::AllegrexContext context;
        Action continuation;
    };

    struct Thread {
        std::int32_t id = 0;
        std::string name;
        std::uint32_t entry = 0;
        std::int32_t priority = 0;  // lower runs first; compared unsigned
        std::uint32_t stack_address = 0;
        std::uint32_t stack_size = 0;
        std::uint32_t attributes = 0;
        std::uint32_t gp = 0;
        std::uint32_t initial_top = 0;
        quennivar::AllegrexContext context{};  // saved while not running
        ThreadState state = ThreadState::dormant;
        std::uint64_t ready_sequence = 0;
        std::int32_t wakeup_count = 0;
        std::uint64_t deadline = 0;
        std::uint64_t wait_sequence = 0;
        Action continuation;
        std::optional<quennivar::AllegrexContext> pre_callback_context;
        std::deque<std::int32_t> pending_callbacks;
        CallbackResume resume = CallbackResume::none;
        std::optional<Wait> saved_wait;
        bool sleep_allows_callbacks = false;
        std::int32_t exit_status = as_signed(kErrorThreadDormant);
        std::int32_t stack_block = 0;
        std::uint32_t timeout_address = 0;
        std::int32_t waited_thread = 0;
        std::string wait_description;
        std::int32_t wait_type = 0;
        std::uint32_t wait_object = 0;
        std::uint32_t wait_data = 0;
        std::vector<GuestCallFrame> guest_call_frames;
    };

    struct Callback {
        std::string name;
        std::uint32_t function = 0;
        std::uint32_t argument = 0;  // passed in a2
        std::int32_t owner = 0;      // the thread it runs on
        bool exit_callback = false;
        std::int32_t notify_count = 0;      // passed in a0; pending while not 0
        std::uint32_t notify_argument = 0;  // latest notification's, passed in a1
    };

    struct MemoryBlock {
        std::string name;
        std::uint32_t address = 0;
        std::uint32_t size = 0;  // a multiple of 256
        // Allocated through the guest's memory service. The guest may free
        // only these: the others (thread stacks, the interrupt stack, pool
        // storage) are still in use by the kernel.
        bool guest_owned = false;
    };

    struct FreeRange {
        std::uint32_t address = 0;
        std::uint32_t size = 0;
        bool operator==(const FreeRange&) const = default;
    };

    // A guest handler run on the interrupt pseudo-thread.
    struct InterruptRequest {
        std::uint32_t entry = 0;
        std::array<std::uint32_t, 4> args{};  // a0 to a3
        std::uint32_t gp = 0;
        std::string name;     // the pseudo-thread's description while it runs
        Action continuation;  // evaluated when the handler returns; result discarded
    };

    EarlyKernel() = default;
    // Uninstalls the kernel when it is the installed one, so that the
    // trampolines never reach a destroyed kernel.
    ~EarlyKernel();
    EarlyKernel(const EarlyKernel&) = delete;
    EarlyKernel& operator=(const EarlyKernel&) = delete;

    // ---- Set-up and thread table ----

    // Resets every table, installs this kernel as the process's one kernel and
    // registers the three trampolines. Throws on an empty or invalid range.
    void initialize(quennivar::Runtime& runtime, std::uint32_t low, std::uint32_t high);
    // Makes the live context the first guest thread, running.
    void adopt_boot_thread(quennivar::AllegrexContext& ctx, std::string name, std::int32_t priority);
    Thread* find_thread(std::int32_t id);
    // Takes the next object id; every kernel object of every module takes its
    // id here, so ids never repeat.
    std::int32_t allocate_uid() { return next_uid++; }
    // Puts the thread behind every other ready thread of its priority.
    void make_ready(Thread& thread);
    Thread* select_ready_thread();
    // The last step of a handler that may have made a more urgent thread
    // ready: v0 = result, or, when a ready thread has a lower priority number,
    // the caller is preempted with result as its saved v0. May switch threads.
    void complete_call(quennivar::AllegrexContext& ctx, std::uint32_t result);
    // Loads the thread's context into ctx and makes it the running thread.
    void switch_to(quennivar::AllegrexContext& ctx, std::int32_t id, Thread& thread);
    // " [blocked: name (id) state, ...]" for sleeping and waiting threads, or
    // empty.
    std::string describe_threads() const;
    bool in_interrupt_context() const { return current_thread != 0 && current_thread == interrupt_thread; }

    // ---- Waits, continuations and the clock ----

    // Binds kinds 2 to 7; binding again replaces. Throws on any other kind or
    // an empty function.
    void bind_action(std::uint32_t kind, ActionFunction function);
    std::uint32_t evaluate_action(const Action& action) const;
    // Binds the re-entry check of a wait type; binding again replaces. Waits
    // of a type without one are entered again as they were.
    void bind_wait_reentry(std::int32_t type, WaitReentry function);
    // Binds the departure notice of a wait type; binding again replaces.
    void bind_wait_departure(std::int32_t type, WaitDeparture function);
    // A wait with the description and continuation; with a timeout address,
    // also that address and a deadline of now plus the word stored there.
    Wait make_wait(std::string description, std::uint32_t timeout_address) const;
    Wait make_wait(std::string description, std::uint32_t timeout_address, Action continuation) const;
    Wait init_wait(std::string description, std::uint32_t timeout_address, Action continuation) const;
    // Blocks the current thread and switches away; the thread's v0 is written
    // when the wait ends. Refused with v0 = 0x800201A7 in interrupt context
    // or with dispatch disabled. With callbacks allowed and one pending, the
    // thread runs its callbacks first and enters the wait after them.
    // Switches threads.
    void wait_current(quennivar::AllegrexContext& ctx, Wait wait);
    // Blocks until an absolute guest time, without timeout word or callbacks.
    // Switches threads.
    void timed_wait(quennivar::AllegrexContext& ctx, std::uint64_t deadline, Action continuation, WaitTag tag);
    void timed_wait(quennivar::AllegrexContext& ctx, std::uint64_t deadline, Action continuation, std::int32_t type,
                    std::uint32_t object, std::uint32_t data) {
        timed_wait(ctx, deadline, continuation, WaitTag{type, object, data});
    }
    // Switches threads.
    void delay_current(quennivar::AllegrexContext& ctx, std::uint32_t microseconds, bool callbacks_allowed);
    // Blocks until the thread ends, or answers at once in v0. Switches threads.
    void wait_thread_end(quennivar::AllegrexContext& ctx, std::int32_t id, std::uint32_t timeout_address);
    // Ends a wait with result as the thread's v0 and makes it ready; false
    // when the thread is not waiting. Never switches.
    bool wake_thread(std::int32_t id, std::uint32_t result);
    // Ends every wait whose deadline has come, in deadline order.
    void expire_waits();
    // The idle loop, run after the current thread has left the running state:
    // switches to the next ready thread, advancing the clock as needed, or
    // stops the run with message and the blocked threads' report.
    void schedule_next(quennivar::AllegrexContext& ctx, std::string_view message);
    // The number of vertical blanks that have started up to time t.
    static std::uint64_t vblank_count(std::uint64_t t);
    // The start of the first vertical blank after time t.
    static std::uint64_t next_vblank_start(std::uint64_t t);

    // ---- Callbacks, guest calls and the interrupt pseudo-thread ----

    // The new id, or 0x800200D2.
    std::int32_t create_callback(std::string name, std::uint32_t function, std::uint32_t argument);
    // 0, or 0x800201A1. Also clears the id from the exit, UMD and power slots.
    std::uint32_t delete_callback(std::int32_t id);
    Callback* find_callback(std::int32_t id);
    // Counts a notification; readies the owner when it waits or sleeps with
    // callbacks allowed. Never switches.
    void notify_callback(std::int32_t id, std::uint32_t argument);
    bool has_pending_callbacks(std::int32_t thread_id) const;
    // Starts running the thread's pending callbacks from the given context;
    // at least one must be pending.
    void run_callbacks(Thread& thread, const quennivar::AllegrexContext& saved, CallbackResume resume);
    // Loads the thread's context for the first callback of its queue that
    // still exists; false when none is left.
    bool start_next_callback(Thread& thread);
    // Applies the thread's resume kind to ctx. May switch threads.
    void resume_after_callbacks(Thread& thread, quennivar::AllegrexContext& ctx);
    // The work of the trampoline at 0x08800008. May switch threads.
    void guest_call_returned(quennivar::AllegrexContext& ctx);
    // The work of the trampoline at 0x0880000C. May switch threads.
    void host_call_returned(quennivar::AllegrexContext& ctx);
    // Makes the current thread call a guest function next; when it returns,
    // the continuation (with the function's v0 in its third argument word)
    // gives the HLE call's result. The caller must not write v0.
    void call_guest_resumable(quennivar::AllegrexContext& ctx, std::uint32_t function,
                              std::span<const std::uint32_t> args, std::uint32_t gp, Action continuation);
    void call_guest_resumable(quennivar::AllegrexContext& ctx, std::uint32_t function,
                              std::initializer_list<std::uint32_t> args, std::uint32_t gp, Action continuation) {
        call_guest_resumable(ctx, function, std::span<const std::uint32_t>(args.begin(), args.size()), gp,
                             continuation);
    }
    // Queues a handler on the interrupt pseudo-thread, which runs it at the
    // next scheduling point. Never switches.
    void run_interrupt_handler(InterruptRequest request);
    void start_interrupt_request(Thread& thread);

    // ---- Thread lifecycle ----

    // The new id, or a PSP error code (negative).
    std::int32_t create_thread(std::string name, std::uint32_t entry, std::int32_t priority, std::uint32_t stack_size,
                               std::uint32_t attributes, std::uint32_t gp);
    // 0 or an error code; may switch threads (then the caller's saved v0 is 0).
    std::uint32_t start_thread(quennivar::AllegrexContext& ctx, std::int32_t id, std::uint32_t arg_length,
                               std::uint32_t arg_address);
    // Ends the current thread and switches away.
    void exit_current_thread(quennivar::AllegrexContext& ctx, std::int32_t status, bool delete_thread_record);
    // Makes the thread dormant, drops everything its run had in progress
    // (wait, callback run, guest calls, banked wakeups) so that a restart
    // begins clean, and wakes the threads waiting for its end. Never
    // switches.
    void end_thread(Thread& thread, std::int32_t status);
    // 0 or an error code; may switch threads (then the caller's saved v0 is 0).
    // Both refuse the interrupt pseudo-thread as an id that names no thread.
    std::uint32_t terminate_thread(quennivar::AllegrexContext& ctx, std::int32_t id, bool delete_thread_record);
    std::uint32_t delete_thread(std::int32_t id);
    // Switches threads unless a banked wakeup or a refusal answers at once.
    void sleep_current(quennivar::AllegrexContext& ctx, bool callbacks_allowed);
    // 0 or an error code; may switch threads (then the caller's saved v0 is 0).
    std::uint32_t wakeup_thread(quennivar::AllegrexContext& ctx, std::int32_t id);

    // ---- Partition memory ----

    // The new block's id, or 0x800200D2, 0x800200D8 or 0x80020190 (negative).
    // Types: 0 low, 1 high, 3 low aligned, 4 high aligned (alignment in the
    // fifth argument).
    std::int32_t allocate_block(std::string name, std::uint32_t type, std::uint32_t size, std::uint32_t alignment);
    std::uint32_t block_address(std::int32_t id) const;
    // 0, or 0x800201B6. Frees any block, the kernel's own included.
    std::uint32_t free_block(std::int32_t id);
    // As allocate_block, for a block that the guest may free again.
    std::int32_t allocate_guest_block(std::string name, std::uint32_t type, std::uint32_t size,
                                      std::uint32_t alignment);
    // 0, or 0x800201B6 when no block that the guest allocated has the id, so
    // that no block the kernel still uses is handed out twice.
    std::uint32_t free_guest_block(std::int32_t id);

    // ---- State read and written by the kernel's modules ----

    quennivar::Runtime* runtime = nullptr;
    std::uint32_t user_memory_end = 0;
    std::int32_t next_uid = kFirstObjectId;
    std::int32_t current_thread = 0;  // 0 when none runs
    std::uint64_t now_us = 0;         // the virtual clock
    std::int32_t interrupt_thread = 0;
    std::deque<InterruptRequest> interrupt_requests;
    // Set by the interrupt manager; called at each vertical-blank step of the
    // idle loop while interrupts are enabled.
    std::function<void()> vblank_hook;
    bool vblank_hook_armed = false;
    std::map<std::int32_t, Thread> threads;  // every scan goes in id order
    std::vector<FreeRange> free_ranges;      // sorted by address
    std::map<std::int32_t, MemoryBlock> blocks;
    std::map<std::int32_t, Callback> callbacks;
    std::int32_t exit_callback = 0;
    std::array<std::uint32_t, 16> power_callbacks{};
    std::int32_t umd_callback = 0;
    bool interrupts_enabled = true;
    bool dispatch_enabled = true;

private:
    std::uint64_t take_sequence() { return sequence_++; }
    // Saves ctx as the current thread's context with pc at its return address.
    void save_for_return(Thread& thread, const quennivar::AllegrexContext& ctx, std::uint32_t v0);
    // Clears what describes the thread's current wait.
    static void clear_wait(Thread& thread);
    // Calls the departure notice bound to the wait type, if any.
    void notify_departure(std::int32_t thread, std::int32_t type, std::uint32_t object);
    // Makes candidate run at once when it is more urgent than the caller
    // (whose saved v0 becomes 0); otherwise v0 = 0. May switch threads.
    void preempt_for(quennivar::AllegrexContext& ctx, Thread& candidate);
    bool may_preempt() const { return dispatch_enabled && !in_scheduler_pass_; }
    // One step of the idle loop: due waits end, then the best ready thread
    // runs. False when none is ready.
    bool expire_and_switch(quennivar::AllegrexContext& ctx);
    void expire_due_waits(quennivar::AllegrexContext& ctx);
    void end_wait_by_deadline(quennivar::AllegrexContext& ctx, Thread& thread);
    std::uint64_t earliest_deadline() const;
    Thread* create_interrupt_thread();
    void register_trampolines();

    std::uint64_t sequence_ = 1;
    // Grows at every context switch, also one back to the same thread, which
    // the running-thread identity does not count.
    std::uint64_t switch_count_ = 0;
    // True while the idle loop or an expiry pass runs: no thread is running
    // then, so nothing may preempt and the idle loop is not entered again.
    bool in_scheduler_pass_ = false;
    std::map<std::uint32_t, ActionFunction> action_bindings_;
    std::map<std::int32_t, WaitReentry> wait_reentries_;
    std::map<std::int32_t, WaitDeparture> wait_departures_;
};

// The kernel that the last initialize installed, or null.
EarlyKernel* installed_kernel();

// The trampolines, registered by initialize.
void kelvra2_thread_exit(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
void kelvra2_guest_call_return(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
void kelvra2_host_call_return(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);

}  // namespace kelvra2::kernel
