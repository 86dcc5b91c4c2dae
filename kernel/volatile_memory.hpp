#pragma once
// The volatile-memory lock: the 4 MiB of guest RAM from 0x08400000 that a
// game may borrow. The region is plain guest memory; the lock only governs
// who is told its address. A locker that finds the lock taken waits in the
// early kernel until an unlock hands the lock to it.

#include <cstdint>

#include "kernel/early_kernel.hpp"
#include "kernel/wait_queue.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::kernel {

inline constexpr std::uint32_t kVolatileMemoryAddress = 0x08400000;
inline constexpr std::uint32_t kVolatileMemorySize = 0x400000;

class VolatileMemory {
public:
    struct Waiter {
        std::int32_t thread = 0;
        std::uint32_t address_pointer = 0;  // receives the region's address; 0 none
        std::uint32_t size_pointer = 0;     // receives the region's size; 0 none
    };

    // Takes the object's id, which names it in the waits of blocked lockers.
    // The handlers registered by install refer to this object, so it stays
    // where it is for the whole run.
    explicit VolatileMemory(EarlyKernel& kernel);
    VolatileMemory(const VolatileMemory&) = delete;
    VolatileMemory& operator=(const VolatileMemory&) = delete;

    // Registers the try-lock, lock and unlock handlers of "sceSuspendForUser".
    void install(quennivar::Runtime& runtime);

    std::int32_t id() const { return id_; }
    bool locked() const { return locked_; }

    // ---- Handlers (guest arguments in a0 onward, result in v0) ----

    void sceKernelVolatileMemTryLock(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // Switches threads when the lock is taken.
    void sceKernelVolatileMemLock(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // Hands the lock to the first thread still blocked in a lock. May switch
    // threads.
    void sceKernelVolatileMemUnlock(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);

private:
    static void grant(quennivar::Runtime& runtime, std::uint32_t address_pointer, std::uint32_t size_pointer);

    EarlyKernel& kernel_;
    std::int32_t id_;
    bool locked_ = false;
    WaitQueue<Waiter> waiters_;
};

}  // namespace kelvra2::kernel
