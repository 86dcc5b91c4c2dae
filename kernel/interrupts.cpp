// Sub-interrupt handlers and their dispatch on vertical blanks.

#include "kernel/interrupts.hpp"

#include <string>

#include "runtime/hle_call.hpp"
#include "runtime/hle_table.hpp"

namespace kelvra2::kernel {
namespace {

using quennivar::AllegrexContext;
using quennivar::arg;
using quennivar::Runtime;
using quennivar::set_result;
using Row = quennivar::HleRow<InterruptManager>;
using quennivar::register_hle_table;
using quennivar::sorted_by_nid;

bool valid_key(std::uint32_t interrupt, std::uint32_t sub) {
    return interrupt < kInterruptCount && sub < kSubInterruptCount;
}

// The caller's global pointer is stored with the handler, because the handler later runs on the
// pseudo-thread, whose registers start out cleared.
void register_sub_handler(InterruptManager& manager, Runtime&, AllegrexContext& ctx) {
    set_result(ctx, manager.register_handler(arg(ctx, 0), arg(ctx, 1), arg(ctx, 2), arg(ctx, 3),
                                             quennivar::global_pointer(ctx)));
}

void release_sub_handler(InterruptManager& manager, Runtime&, AllegrexContext& ctx) {
    set_result(ctx, manager.release_handler(arg(ctx, 0), arg(ctx, 1)));
}

void enable_sub_interrupt(InterruptManager& manager, Runtime&, AllegrexContext& ctx) {
    set_result(ctx, manager.enable_handler(arg(ctx, 0), arg(ctx, 1)));
}

constexpr Row kInterruptManager[] = {
    {0xCA04A2B9, register_sub_handler},
    {0xD61E6961, release_sub_handler},
    {0xFB8E22EC, enable_sub_interrupt},
};
// The build fails when a row is added out of NID order.
static_assert(sorted_by_nid(kInterruptManager));

}  // namespace

// The hook holds a pointer to this object, so the object must stay in place until the destructor
// removes the hook.
InterruptManager::InterruptManager(EarlyKernel& kernel) : kernel_(kernel) {
    kernel_.vblank_hook = [this] { dispatch(kVblankInterrupt); };
}

InterruptManager::~InterruptManager() {
    kernel_.vblank_hook = nullptr;
    kernel_.vblank_hook_armed = false;
}

std::uint32_t InterruptManager::register_handler(std::uint32_t interrupt, std::uint32_t sub, std::uint32_t handler,
                                                 std::uint32_t argument, std::uint32_t gp) {
    if (!valid_key(interrupt, sub)) return kErrorIllegalInterrupt;
    // An existing entry is left untouched, so a taken key keeps its handler and its enabled state
    // until it is released.
    const bool added = handlers_.try_emplace(Key{interrupt, sub}, SubIntrHandler{handler, argument, gp, false}).second;
    return added ? 0 : kErrorInterruptHandlerTaken;
}

std::uint32_t InterruptManager::release_handler(std::uint32_t interrupt, std::uint32_t sub) {
    if (!valid_key(interrupt, sub)) return kErrorIllegalInterrupt;
    if (handlers_.erase(Key{interrupt, sub}) == 0) return kErrorNoInterruptHandler;
    // Releasing the last enabled vertical-blank handler has to disarm the hook. For other
    // interrupts the recomputed value stays the same.
    update_vblank_arming();
    return 0;
}

std::uint32_t InterruptManager::enable_handler(std::uint32_t interrupt, std::uint32_t sub) {
    if (!valid_key(interrupt, sub)) return kErrorIllegalInterrupt;
    auto entry = handlers_.find(Key{interrupt, sub});
    if (entry == handlers_.end()) return kErrorNoInterruptHandler;
    // Enabling an entry twice does no harm and returns 0 both times.
    entry->second.enabled = true;
    update_vblank_arming();
    return 0;
}

// Walks the part of the ordered map that belongs to one interrupt. For 30 it runs from key {30, 0}
// up to, but not including, the first key at or after {31, 0}. The range check also keeps
// interrupt + 1 from wrapping to 0.
std::uint32_t InterruptManager::dispatch(std::uint32_t interrupt) {
    std::uint32_t queued = 0;
    if (interrupt >= kInterruptCount) return queued;
    const auto end = handlers_.lower_bound(Key{interrupt + 1, 0});
    for (auto entry = handlers_.lower_bound(Key{interrupt, 0}); entry != end; ++entry) {
        const auto& [key, sub_handler] = *entry;
        if (!sub_handler.enabled || sub_handler.handler == 0) continue;
        EarlyKernel::InterruptRequest request;
        request.entry = sub_handler.handler;
        // The handler receives its sub-interrupt number in a0 and the registered argument in a1.
        request.args = {key.second, sub_handler.argument, 0, 0};
        request.gp = sub_handler.gp;
        request.name = "interrupt " + std::to_string(interrupt) + "." + std::to_string(key.second);
        // This only queues the request and may make the pseudo-thread ready. No guest code runs
        // inside the loop, so a handler that releases entries cannot disturb the iteration.
        kernel_.run_interrupt_handler(std::move(request));
        ++queued;
    }
    return queued;
}

// Recomputes the flag from the map instead of counting, so it cannot drift from the entries. The
// loop ends at the first enabled one.
void InterruptManager::update_vblank_arming() {
    bool armed = false;
    const auto end = handlers_.lower_bound(Key{kVblankInterrupt + 1, 0});
    for (auto entry = handlers_.lower_bound(Key{kVblankInterrupt, 0}); entry != end && !armed; ++entry) {
        armed = entry->second.enabled;
    }
    kernel_.vblank_hook_armed = armed;
}

void register_interrupts(InterruptManager& manager, Runtime& runtime) {
    register_hle_table(runtime, "InterruptManager", manager, kInterruptManager);
}

}  // namespace kelvra2::kernel
