#pragma once
// The interrupt manager: the guest's sub-interrupt handlers, and the running
// of those of the vertical-blank interrupt (30) each time the kernel's idle
// loop steps the virtual clock over a vertical blank. The handlers run as
// interrupt requests on the kernel's interrupt pseudo-thread.

#include <cstdint>
#include <map>
#include <utility>

#include "kernel/early_kernel.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::kernel {

inline constexpr std::uint32_t kVblankInterrupt = 30;
inline constexpr std::uint32_t kInterruptCount = 67;
inline constexpr std::uint32_t kSubInterruptCount = 16;

class InterruptManager {
public:
    struct SubIntrHandler {
        std::uint32_t handler = 0;   // guest address; 0 is kept but never run
        std::uint32_t argument = 0;  // passed in a1
        std::uint32_t gp = 0;        // the registering caller's
        bool enabled = false;
    };
    // Interrupt number, then sub-interrupt number.
    using Key = std::pair<std::uint32_t, std::uint32_t>;

    // Installs the kernel's vertical-blank hook, replacing whatever it held.
    // The manager must not outlive the kernel.
    explicit InterruptManager(EarlyKernel& kernel);
    // Takes the hook back, so that the kernel never calls a destroyed manager.
    ~InterruptManager();
    InterruptManager(const InterruptManager&) = delete;
    InterruptManager& operator=(const InterruptManager&) = delete;

    // 0, 0x80020065 (key out of range) or 0x80020067 (key taken). The entry
    // starts disabled; arming is not recomputed.
    std::uint32_t register_handler(std::uint32_t interrupt, std::uint32_t sub, std::uint32_t handler,
                                   std::uint32_t argument, std::uint32_t gp);
    // 0, 0x80020065 or 0x80020068 (no entry). Requests already queued still run.
    std::uint32_t release_handler(std::uint32_t interrupt, std::uint32_t sub);
    // 0, 0x80020065 or 0x80020068. An entry stays enabled until released.
    std::uint32_t enable_handler(std::uint32_t interrupt, std::uint32_t sub);

    // Queues one interrupt request per enabled handler of the interrupt, in
    // ascending sub-interrupt order; the number queued. Never switches.
    std::uint32_t dispatch(std::uint32_t interrupt);
    // Arms the kernel's vertical-blank stepping exactly while an enabled
    // handler of interrupt 30 exists.
    void update_vblank_arming();

    const std::map<Key, SubIntrHandler>& handlers() const { return handlers_; }
    EarlyKernel& kernel() { return kernel_; }

private:
    EarlyKernel& kernel_;
    std::map<Key, SubIntrHandler> handlers_;
};

// Binds the three handlers of the "InterruptManager" library. Call once,
// after register_early_threadman.
void register_interrupts(InterruptManager& manager, quennivar::Runtime& runtime);

}  // namespace kelvra2::kernel
