// The function registry (a hash map by exact PC, mirrored in two dense tables
// over guest RAM), the unit table, and the chained-call and time-slice
// services.

#include <algorithm>
#include <bit>
#include <string_view>

#include "runtime/runtime.hpp"
#include "runtime/thread_identity.hpp"

namespace quennivar {

// Zero turns time slices off: tick and yield_check then return true without calling the hook.
std::uint64_t time_slice_interval = 0;
RecompiledFunction time_slice_hook = nullptr;

namespace {

// The dense tables grow in blocks of 1 MiB of guest code.
constexpr std::size_t kDenseBlockSlots = 0x40000;
// Must describe the same span as kDenseBlockSlots: 0x40000 slots of 4 bytes each are 0x100000
// bytes. The base is aligned with this constant and the length with the other.
constexpr std::uint32_t kDenseBlockBytes = 0x100000;
constexpr std::string_view kChainablePrefix = "recomp_unit_";

}  // namespace

// Makes the dense tables cover masked_pc, which the callers have checked to be word-aligned and
// inside guest RAM. The three tables keep one common base and one common length, so each branch
// must change all of them.
void Runtime::grow_dense_tables(std::uint32_t masked_pc) {
    if (all_by_pc_.empty()) {
        code_base_ = masked_pc & ~(kDenseBlockBytes - 1);
        all_by_pc_.assign(kDenseBlockSlots, nullptr);
        chainable_by_pc_.assign(kDenseBlockSlots, nullptr);
        unit_entry_by_pc_.assign(kDenseBlockSlots, nullptr);
    } else if (masked_pc < code_base_) {
        const std::uint32_t new_base = masked_pc & ~(kDenseBlockBytes - 1);
        // With code_base_ at 0x08900000 and masked_pc at 0x08804000, the new base is 0x08800000
        // and 0x40000 empty slots go in front. Existing entries move up by that amount, which
        // keeps them at their addresses once code_base_ is lowered.
        const std::size_t added = (code_base_ - new_base) / 4;
        all_by_pc_.insert(all_by_pc_.begin(), added, nullptr);
        chainable_by_pc_.insert(chainable_by_pc_.begin(), added, nullptr);
        unit_entry_by_pc_.insert(unit_entry_by_pc_.begin(), added, nullptr);
        code_base_ = new_base;
    }
    const std::size_t index = (masked_pc - code_base_) / 4;
    if (index >= all_by_pc_.size()) {
        // Rounds up to whole blocks. With the base at 0x08800000, PC 0x08912340 has index 0x448D0,
        // so the tables grow to 0x80000 slots.
        const std::size_t slots = (index & ~(kDenseBlockSlots - 1)) + kDenseBlockSlots;
        all_by_pc_.resize(slots, nullptr);
        chainable_by_pc_.resize(slots, nullptr);
        unit_entry_by_pc_.resize(slots, nullptr);
    }
    // Growing can reallocate the vector, so the raw pointer and the slot count are refreshed
    // before anyone uses them again.
    unit_entry_table_ = unit_entry_by_pc_.data();
    unit_entry_slots_ = static_cast<std::uint32_t>(unit_entry_by_pc_.size());
}

void Runtime::register_function(std::uint32_t pc, RecompiledFunction function, std::string name) {
    if (function == nullptr) throw Error("Attempted to register a null recompiled function");
    // Has to be read before name is moved into the entry.
    const bool chainable = name.starts_with(kChainablePrefix);
    functions_[pc] = FunctionEntry{function, std::move(name)};

    // Only word-aligned PCs inside guest RAM get dense slots, so no
    // registration can make the tables larger than RAM; the others are found
    // in the hash map by their exact value.
    const std::uint32_t masked = pc & kAddressMask;
    if (masked % 4 != 0 || masked < kRamBase || masked - kRamBase >= memory.ram_size()) return;

    grow_dense_tables(masked);
    const std::size_t index = (masked - code_base_) / 4;
    all_by_pc_[index] = function;
    if (chainable) {
        chainable_by_pc_[index] = function;
        return;
    }
    // Clears a unit function registered here earlier, so that call_chained cannot still reach it.
    chainable_by_pc_[index] = nullptr;
    // A foreign function inside a unit takes the whole unit out of the unit
    // table; its other entry points are still found in the registry.
    if (const std::uint32_t unit = unit_of(masked); unit < kUnitSlots) {
        // The flag outlasts this call: a later register_unit for the same unit sees it and leaves
        // the entry null.
        unit_overridden[unit] = true;
        unit_entries[unit] = nullptr;
        drop_unit_entries(unit_base + unit * unit_size, unit_size);
    }
}

// Silently ignores an entry whose unit has no entry function or no body in the unit table, so
// register_unit has to run first. That also keeps overridden units out.
void Runtime::register_unit_entry(std::uint32_t pc, UnitEntry entry) {
    const std::uint32_t masked = pc & kAddressMask;
    if (entry == nullptr || masked % 4 != 0 || masked < kRamBase || masked - kRamBase >= memory.ram_size()) return;
    const std::uint32_t unit = unit_of(masked);
    if (!units_enabled || unit >= kUnitSlots || unit_entries[unit] == nullptr || unit_bodies[unit] == nullptr) return;
    grow_dense_tables(masked);
    unit_entry_by_pc_[unit_entry_slot(masked)] = entry;
}

// Walks the range one instruction at a time and skips slots outside the table, since a unit may
// reach past the blocks allocated so far.
void Runtime::drop_unit_entries(std::uint32_t address, std::uint64_t bytes) {
    for (std::uint64_t offset = 0; offset < bytes; offset += 4) {
        const std::uint32_t slot = unit_entry_slot(static_cast<std::uint32_t>(address + offset));
        if (slot < unit_entry_slots_) unit_entry_by_pc_[slot] = nullptr;
    }
}

void Runtime::register_unit(std::uint32_t unit, std::uint32_t address, std::uint32_t size, RecompiledFunction entry,
                            UnitBody body) {
    const std::uint64_t masked = address & kAddressMask;
    if (entry == nullptr || size == 0 || !units_enabled || unit >= kUnitSlots || masked < std::uint64_t{unit} * size) {
        return;
    }
    // Works back to the address of unit 0: unit 3 at 0x08807000 with size 0x1000 gives 0x08804000.
    // The first unit fixes base and size, and every later one must give the same pair. The check
    // above keeps the subtraction from going below zero.
    const std::uint32_t base = static_cast<std::uint32_t>(masked - std::uint64_t{unit} * size);
    if (unit_size == 0) {
        unit_base = base;
        unit_size = size;
        // A power-of-two size gets a shift, 12 for 0x1000, and a nonzero span. For other sizes the
        // span stays 0, which is what lets unit_of_uneven do the division.
        if (std::has_single_bit(size)) {
            unit_shift_ = static_cast<std::uint32_t>(std::countr_zero(size));
            unit_span_ = std::uint64_t{kUnitSlots} << unit_shift_;
        }
    } else if (base != unit_base || size != unit_size) {
        // Units of different layouts cannot share one table: give it up.
        unit_entries.fill(nullptr);
        unit_overridden.fill(false);
        std::fill(unit_entry_by_pc_.begin(), unit_entry_by_pc_.end(), nullptr);
        unit_base = 0;
        unit_size = 0;
        unit_span_ = 0;
        // Later unit registrations return early on this flag, and chained calls stop using the
        // unit table. Functions in the registry are not affected.
        units_enabled = false;
        return;
    }
    if (!unit_overridden[unit]) unit_entries[unit] = entry;
    unit_bodies[unit] = body;
}

RecompiledFunction Runtime::find_registered(std::uint32_t pc) const {
    auto it = functions_.find(pc);
    return it == functions_.end() ? nullptr : it->second.function;
}

const FunctionEntry* Runtime::function_entry(std::uint32_t pc) const {
    auto it = functions_.find(pc);
    return it == functions_.end() ? nullptr : &it->second;
}

// Finds the unit by division when its size is not a power of two; kUnitSlots means no unit. With
// base 0x08804000 and size 0x1800, PC 0x08808000 is 0x4000 bytes in and belongs to unit 2.
std::uint32_t Runtime::unit_of_uneven(std::uint32_t pc) const {
    const std::uint32_t masked = pc & kAddressMask;
    if (unit_size == 0 || unit_span_ != 0 || masked < unit_base) return kUnitSlots;
    return std::min((masked - unit_base) / unit_size, kUnitSlots);
}

// Runs one call without going back to the dispatch loop. True means that neither the call nor the
// time-slice hook switched threads; after false, the context may belong to another thread.
template <typename Call>
bool Runtime::run_chained(AllegrexContext& context, Call&& call) {
    const std::uint64_t switches_before = thread_switch_count;
    ChainDepthGuard guard(chain_depth);
    call();
    if (dispatch_counting) ++chained_count;
    if (thread_switch_count == switches_before) return tick(context);
    // The call still counts towards the time slice, but the hook is left to a later tick because a
    // switch has just happened.
    if (time_slice_interval != 0) ++tick_count;
    return false;
}

// Tries the unit table first, then the dense table of chainable functions. False also covers the
// case where nothing ran, and a maximum depth of 0 refuses every call.
bool Runtime::call_chained(AllegrexContext& context, GuestMemoryView* view) {
    if (chain_depth >= max_chain_depth) return false;
    const std::uint32_t masked = context.pc & kAddressMask;

    if (const std::uint32_t unit = unit_of(masked); units_enabled && unit < kUnitSlots) {
        if (unit_entries[unit] != nullptr) {
            UnitBody body = unit_bodies[unit];
            RecompiledFunction entry = unit_entries[unit];
            if (view != nullptr && !unit_overridden[unit] && body != nullptr) {
                return run_chained(context, [&] { body(*this, context, 0, view); });
            }
            return run_chained(context, [&] { entry(*this, context); });
        }
    }

    // A PC below code_base_ wraps to a huge unsigned offset, so the size check rejects it as well.
    // Empty tables reject everything.
    const std::uint32_t offset = masked - code_base_;
    if (offset % 4 != 0 || offset / 4 >= chainable_by_pc_.size()) return false;
    RecompiledFunction target = chainable_by_pc_[offset / 4];
    if (target == nullptr) return false;
    return run_chained(context, [&] { target(*this, context); });
}

// For a caller that already knows the unit, so context.pc is neither looked up nor checked against
// it.
bool Runtime::call_unit(AllegrexContext& context, std::uint32_t unit, GuestMemoryView* view) {
    if (chain_depth >= max_chain_depth || unit >= kUnitSlots || !units_enabled || unit_entries[unit] == nullptr) {
        return false;
    }
    UnitBody body = unit_bodies[unit];
    RecompiledFunction entry = unit_entries[unit];
    if (view != nullptr && body != nullptr) return run_chained(context, [&] { body(*this, context, 0, view); });
    return run_chained(context, [&] { entry(*this, context); });
}

// Calls the hook without a null check, so both callers test it first.
bool Runtime::end_time_slice(AllegrexContext& context) {
    const ThreadStamp before;
    time_slice_hook(*this, context);
    if (before.is_current()) return true;
    thread_switched = true;
    return false;
}

bool Runtime::tick(AllegrexContext& context) {
    if (time_slice_interval == 0) return true;
    ++tick_count;
    if (tick_count < time_slice_interval || time_slice_hook == nullptr) return true;
    // Subtracting keeps ticks beyond the interval: with an interval of 1000, a count of 1004
    // leaves 4 for the next slice.
    tick_count -= time_slice_interval;
    return end_time_slice(context);
}

bool Runtime::yield_check(AllegrexContext& context) {
    if (time_slice_hook == nullptr || time_slice_interval == 0) return true;
    // Ends the slice early. The minimum keeps the unsigned count from wrapping: with an interval
    // of 1000, a count of 300 becomes 0.
    tick_count -= std::min(time_slice_interval, tick_count);
    return end_time_slice(context);
}

}  // namespace quennivar
