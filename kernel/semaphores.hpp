#pragma once
// The thread manager's counting semaphores and event flags. A thread that has
// to wait is parked in the early kernel with a continuation of kind 5
// (semaphore) or 6 (event flag) that takes it out of the object's queue when
// its deadline passes; a signal, a set or a deletion wakes it with a result.

#include <cstdint>
#include <map>
#include <string>

#include "kernel/early_kernel.hpp"
#include "kernel/wait_queue.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::kernel {

class SyncObjects {
public:
    static constexpr std::uint32_t kSemaphoreContinuation = 5;
    static constexpr std::uint32_t kEventFlagContinuation = 6;

    // Attribute bits.
    static constexpr std::uint32_t kPriorityOrder = 0x100;    // waiters served by thread priority
    static constexpr std::uint32_t kMultipleWaiters = 0x200;  // event flags only

    // Event-flag wait modes.
    static constexpr std::uint32_t kWaitOr = 0x01;           // any wanted bit suffices; else all of them
    static constexpr std::uint32_t kWaitClearAll = 0x10;     // satisfied: the whole pattern is cleared
    static constexpr std::uint32_t kWaitClearWanted = 0x20;  // satisfied: the wanted bits are cleared

    // The event-flag status block written by ThreadManForUser::0xA66B0120.
    static constexpr std::uint32_t kStatusSize = 52;

    struct Waiter {
        std::int32_t thread = 0;
        std::uint32_t wanted = 0;          // count for a semaphore, bits for an event flag
        std::uint32_t mode = 0;            // event flags only
        std::uint32_t result_address = 0;  // receives the event-flag pattern; 0 none
    };

    struct Semaphore {
        std::string name;
        std::uint32_t attributes = 0;
        std::int32_t count = 0;  // 0 <= count <= maximum
        std::int32_t maximum = 0;
        WaitQueue<Waiter> waiters;
    };

    struct EventFlag {
        std::string name;
        std::uint32_t attributes = 0;
        std::uint32_t pattern = 0;
        std::uint32_t initial_pattern = 0;
        WaitQueue<Waiter> waiters;
    };

    // Binds continuation kinds 5 and 6, the semaphores' departure notice and
    // the event flags' re-entry check.
    // The handlers registered by register_sync refer to this object, so it
    // stays where it is for the whole run.
    explicit SyncObjects(EarlyKernel& kernel);
    SyncObjects(const SyncObjects&) = delete;
    SyncObjects& operator=(const SyncObjects&) = delete;

    const Semaphore* find_semaphore(std::int32_t id) const;
    const EventFlag* find_event_flag(std::int32_t id) const;

    // ---- Handlers (guest arguments in a0 onward, result in v0) ----

    void sceKernelCreateSema(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // May switch threads.
    void sceKernelDeleteSema(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // May switch threads.
    void sceKernelSignalSema(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // Switches threads when it has to wait.
    void sceKernelWaitSema(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void sceKernelCreateEventFlag(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // May switch threads.
    void sceKernelDeleteEventFlag(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // May switch threads.
    void sceKernelSetEventFlag(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void sceKernelClearEventFlag(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // Switches threads when it has to wait.
    void sceKernelWaitEventFlag(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // As sceKernelWaitEventFlag; the thread's callbacks may run during the
    // wait.
    void sceKernelWaitEventFlagCB(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // ThreadManForUser::0xA66B0120: copies the event-flag status block.
    void refer_event_flag_status(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);

private:
    // Drops the entries of threads that no longer wait on the object and,
    // for an object that serves by priority, orders the rest.
    void prune_waiters(WaitQueue<Waiter>& waiters, std::uint32_t attributes, std::int32_t type, std::int32_t id);
    // Prunes the queue and wakes waiters from its front while the count
    // satisfies them. Never switches.
    void serve_semaphore(Semaphore& semaphore, std::int32_t id);
    // A waiter left the queue by its deadline or its end: the queue is served
    // again as a signal would serve it.
    void semaphore_waiter_left(std::uint32_t object);
    void wait_event_flag(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx, bool callbacks_allowed);
    // Takes the object's queue out and wakes every thread that still waits
    // on it with 0x800201B5. May switch threads.
    void wake_deleted(quennivar::AllegrexContext& ctx, WaitQueue<Waiter> waiters, const WaitMatch& match);
    // Tests the waiter's condition against the flag; when it holds, writes
    // the pattern to the waiter's result address and clears the flag as its
    // mode says.
    bool satisfy(quennivar::Runtime& runtime, EventFlag& flag, const Waiter& waiter);
    std::uint32_t semaphore_timed_out(const EarlyKernel::Action& action);
    std::uint32_t event_flag_timed_out(const EarlyKernel::Action& action);
    bool reenter_event_flag_wait(quennivar::AllegrexContext& ctx, const EarlyKernel::Wait& wait);
    // Answers a wait that ends without blocking again, with the remaining
    // time written as a wake would.
    void end_reentered_wait(quennivar::AllegrexContext& ctx, const EarlyKernel::Wait& wait, std::uint32_t result);

    EarlyKernel& kernel_;
    std::map<std::int32_t, Semaphore> semaphores_;
    std::map<std::int32_t, EventFlag> event_flags_;
};

// Registers the eleven semaphore and event-flag handlers of
// "ThreadManForUser".
void register_sync(SyncObjects& objects, quennivar::Runtime& runtime);

}  // namespace kelvra2::kernel
