/*
 * Lends one fixed block of guest memory to one guest thread at a time. A caller that gets the lock
 * has the block's address and size written through its two optional pointers; the try call refuses
 * when the lock is taken, while the lock call queues the thread and blocks it. Unlocking looks
 * through that queue and passes the lock on, so a woken thread already owns it when it runs again.
 */
#include "kernel/volatile_memory.hpp"

#include "runtime/hle_call.hpp"
#include "runtime/hle_table.hpp"

namespace kelvra2::kernel {
namespace {

using quennivar::AllegrexContext;
using quennivar::Runtime;

// Null passes because both outputs are optional and grant skips them; any other pointer must name
// one whole word.
bool valid_pointer(const Runtime& runtime, std::uint32_t pointer) {
    return pointer == 0 || runtime.memory.valid_range(pointer, 4);
}

}  // namespace

VolatileMemory::VolatileMemory(EarlyKernel& kernel) : kernel_(kernel), id_(kernel.allocate_uid()) {}

void VolatileMemory::grant(Runtime& runtime, std::uint32_t address_pointer, std::uint32_t size_pointer) {
    if (address_pointer != 0) runtime.memory.write32_checked(address_pointer, kVolatileMemoryAddress);
    if (size_pointer != 0) runtime.memory.write32_checked(size_pointer, kVolatileMemorySize);
}

void VolatileMemory::sceKernelVolatileMemTryLock(Runtime& runtime, AllegrexContext& ctx) {
    const std::uint32_t address_pointer = arg(ctx, 1);
    const std::uint32_t size_pointer = arg(ctx, 2);
    if (arg(ctx, 0) != 0) return set_result(ctx, kErrorInvalidMode);
    // Tested before the lock state, so a bad pointer is reported even while the lock is held.
    if (!valid_pointer(runtime, address_pointer) || !valid_pointer(runtime, size_pointer)) {
        return set_result(ctx, kErrorInvalidPointer);
    }
    if (locked_) return set_result(ctx, kErrorVolatileMemoryInUse);
    grant(runtime, address_pointer, size_pointer);
    locked_ = true;
    set_result(ctx, 0);
}

void VolatileMemory::sceKernelVolatileMemLock(Runtime& runtime, AllegrexContext& ctx) {
    const std::uint32_t address_pointer = arg(ctx, 1);
    const std::uint32_t size_pointer = arg(ctx, 2);
    if (arg(ctx, 0) != 0) return set_result(ctx, kErrorInvalidMode);
    // Nothing is written or queued before this check, so the pointers kept in a queue entry have
    // passed it.
    if (!valid_pointer(runtime, address_pointer) || !valid_pointer(runtime, size_pointer)) {
        return set_result(ctx, kErrorInvalidPointer);
    }
    // A caller that may not block is told where the region is, but does not
    // get the lock, free or not.
    if (kernel_.in_interrupt_context() || !kernel_.dispatch_enabled || !kernel_.interrupts_enabled) {
        grant(runtime, address_pointer, size_pointer);
        // Interrupt context decides the error code first, even when dispatch is disabled as well.
        return set_result(ctx, kernel_.in_interrupt_context() ? kErrorIllegalContext : kErrorCannotWait);
    }
    if (!locked_) {
        grant(runtime, address_pointer, size_pointer);
        locked_ = true;
        return set_result(ctx, 0);
    }

    // Queued before wait_current, which may switch threads and so change current_thread.
    waiters_.push_back(Waiter{kernel_.current_thread, address_pointer, size_pointer});
    EarlyKernel::Wait wait;
    wait.description = "volatile memory";
    wait.type = wait_types::kDefault;
    // Type, object and data here must equal the lock_wait key in the unlock handler; otherwise
    // unlocking would drop live waiters as stale.
    wait.object = static_cast<std::uint32_t>(id_);
    wait.data = 0;
    kernel_.wait_current(ctx, std::move(wait));
}

void VolatileMemory::sceKernelVolatileMemUnlock(Runtime& runtime, AllegrexContext& ctx) {
    if (arg(ctx, 0) != 0) return set_result(ctx, kErrorInvalidMode);
    if (!locked_) return set_result(ctx, kErrorVolatileMemoryNotLocked);

    // Released first, so the lock stays free when no queued thread can take it.
    locked_ = false;
    // Any thread may unlock; the lock goes to the first locker that is still
    // blocked in its lock call, and stale entries ahead of it are dropped.
    const WaitMatch lock_wait{wait_types::kDefault, static_cast<std::uint32_t>(id_), 0};
    while (!waiters_.empty()) {
        const Waiter waiter = waiters_.front();
        waiters_.pop_front();
        if (!waits_on(kernel_, waiter.thread, lock_wait)) continue;
        grant(runtime, waiter.address_pointer, waiter.size_pointer);
        // The 0 becomes the result of the waiter's own blocked lock call.
        if (kernel_.wake_thread(waiter.thread, 0)) {
            locked_ = true;
            break;
        }
    }
    kernel_.complete_call(ctx, 0);
}

void VolatileMemory::install(Runtime& runtime) {
    using Row = quennivar::HleMethodRow<VolatileMemory>;
    // In the order the registry file lists them.
    static constexpr Row rows[] = {
        {0xA14F40B2, &VolatileMemory::sceKernelVolatileMemTryLock},
        {0x3E0271D3, &VolatileMemory::sceKernelVolatileMemLock},
        {0xA569E425, &VolatileMemory::sceKernelVolatileMemUnlock},
    };
    quennivar::register_hle_table(runtime, "sceSuspendForUser", *this, rows);
}

}  // namespace kelvra2::kernel
