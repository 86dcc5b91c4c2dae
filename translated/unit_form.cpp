/*
 * Carries out constant transfers into another unit and enters units in the runtime's registry. A
 * transfer is handed to a runtime service, run as a nested call of the other body, or given up
 * with pc at the target; the boolean that comes back tells whether the caller may go on.
 * Registration walks the entry table, whose nonzero indices mark the entry points.
 */
#include "translated/unit_form.hpp"

#include <cstdio>
#include <string>

#include "runtime/thread_identity.hpp"
#include "translated/traps.hpp"

namespace quennivar {
namespace {

// Route case 4: the other unit's body runs nested on the host stack at the
// target's entry index, with pc left as it is. Gives whether the caller may
// go on running guest code.
bool call_body_directly(Runtime& runtime, AllegrexContext& ctx, UnitBody body, std::uint16_t entry,
                        GuestMemoryView* view) {
    ChainDepthGuard guard(runtime.chain_depth);
    body(runtime, ctx, entry, view);
    if (runtime.dispatch_counting) ++runtime.chained_count;
    if (runtime.thread_switched) {
        if (time_slice_interval != 0) ++runtime.tick_count;
        return false;
    }
    if (time_slice_interval == 0) return true;
    ++runtime.tick_count;
    // With an interval of 100, ticks 1 to 99 go on without a call; from 100 the answer of
    // yield_check decides.
    return runtime.tick_count < time_slice_interval || runtime.yield_check(ctx);
}

}  // namespace

void entry_trap(Runtime& runtime, const AllegrexContext& ctx) { trap(runtime, ctx.pc, 0, kTrapInvalidEntry); }

bool route_selection(UnitActivation& act, std::uint32_t unit, UnitBody body, std::uint16_t entry,
                     std::uint32_t target) {
    Runtime& runtime = act.runtime;
    AllegrexContext& ctx = act.ctx;
    // The range test must stay ahead of the unit_overridden lookup, which is indexed by unit.
    if (unit >= kUnitSlots || count_pc_active || !runtime.units_enabled) {
        ctx.pc = target;
        return runtime.call_unit(ctx, unit, act.view);
    }
    if (runtime.unit_overridden[unit]) {
        ctx.pc = target;
        return runtime.call_chained(ctx, act.view);
    }
    if (runtime.chain_depth >= runtime.max_chain_depth) {
        ctx.pc = target;
        return false;
    }
    // From here entry must not be 0: pc was not set to target, and a body given 0 looks up its
    // start from pc.
    if (act.view == nullptr) {
        GuestMemoryView view = GuestMemoryView::of(runtime);
        return call_body_directly(runtime, ctx, body, entry, &view);
    }
    return call_body_directly(runtime, ctx, body, entry, act.view);
}

void register_translated_unit(Runtime& runtime, std::uint32_t unit, RecompiledFunction entry_thunk, UnitBody body,
                              const EntryTable& entries, std::span<const UnitEntry> entry_functions) {
    runtime.register_unit(unit, unit_address(unit), kTranslatedUnitBytes, entry_thunk, body);
    char name[32];
    std::snprintf(name, sizeof name, "recomp_unit_%04u", static_cast<unsigned>(unit));
    for (std::uint32_t word = 0; word < entries.words(); ++word) {
        const std::uint16_t k = entries.index_at(word);
        if (k == 0) continue;
        const std::uint32_t pc = entries.first_entry() + 4 * word;
        runtime.register_function(pc, entry_thunk, name);
        // Indices count from 1, so entry point 1 takes element 0; with an empty span no index
        // passes and only the thunk is registered.
        if (k <= entry_functions.size()) runtime.register_unit_entry(pc, entry_functions[k - 1]);
    }
}

}  // namespace quennivar
