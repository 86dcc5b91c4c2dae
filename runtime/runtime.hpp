#pragma once
// The runtime: one running guest. It owns guest memory, the live CPU context,
// the registries of translated functions, units and emulated system functions,
// and the stop state, and runs the dispatch loop.

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/context.hpp"
#include "runtime/error.hpp"
#include "runtime/guest_memory.hpp"
#include "runtime/hle_names.hpp"

namespace quennivar {

class Runtime;
struct DispatchSwitches;
struct GuestMemoryView;

// Runs guest code from ctx.pc and returns after storing the next guest PC.
using RecompiledFunction = void (*)(Runtime&, AllegrexContext&);
// A translated unit's body; entry index 0 means: start at ctx.pc.
using UnitBody = void (*)(Runtime&, AllegrexContext&, std::uint16_t entry_index, GuestMemoryView* view);
// A unit body entered at one of its entry points, whose index it passes.
using UnitEntry = void (*)(Runtime&, AllegrexContext&, GuestMemoryView* view);
// An emulated system function: arguments in a0..a3 and t0..t3, result in v0
// (high word of a 64-bit result in v1).
using HleHandler = std::function<void(Runtime&, AllegrexContext&)>;

// The per-call record through which a unit body reaches guest memory
// without calling out: copies of what GuestMemory holds for its inline
// accesses, taken when the view is built.
struct GuestMemoryView {
    GuestMemoryView(Runtime* runtime, std::uint8_t* ram_base, std::uint32_t limit8, std::uint32_t limit16,
                    std::uint32_t limit32, bool watch_writes)
        : runtime(runtime),
          ram_base(ram_base),
          limit8(limit8),
          limit16(limit16),
          limit32(limit32),
          watch_writes(watch_writes),
          inline_store_end(quennivar::inline_store_end(limit8 + 1, watch_writes)) {}

    // The view an entry thunk builds: copies of the runtime's guest memory.
    static GuestMemoryView of(Runtime& runtime);

    Runtime* runtime;
    std::uint8_t* ram_base;
    std::uint32_t limit8;
    std::uint32_t limit16;
    std::uint32_t limit32;
    bool watch_writes;
    // The guest memory's inline_store_end, worked out once here rather than
    // at each body's entry.
    std::uint32_t inline_store_end;
};

struct FunctionEntry {
    RecompiledFunction function = nullptr;
    std::string name;
};

inline constexpr std::uint32_t kUnitSlots = 512;
inline constexpr std::uint32_t kDefaultChainDepth = 48;
inline constexpr std::uint32_t kMaxChainDepthSetting = 4096;
inline constexpr std::uint64_t kUnlimitedDispatches = UINT64_MAX;
// The stop of a run that was interrupted from outside (Ctrl-C, SIGTERM).
inline constexpr std::string_view kInterruptedMessage = "Interrupted";

// Ticks per time slice (0: time slices off) and the hook run at the end of
// each. Nothing in the system sets them; translated code reads them inline.
extern std::uint64_t time_slice_interval;
extern RecompiledFunction time_slice_hook;

// Holds one level of chained-call nesting for as long as it lives, so the
// depth is taken back also when an exception leaves the call.
class ChainDepthGuard {
public:
    explicit ChainDepthGuard(std::uint32_t& depth) : depth_(depth) { ++depth_; }
    ~ChainDepthGuard() { --depth_; }
    ChainDepthGuard(const ChainDepthGuard&) = delete;
    ChainDepthGuard& operator=(const ChainDepthGuard&) = delete;

private:
    std::uint32_t& depth_;
};

// Appends the four-line register dump of error reports.
std::ostream& dump_registers(std::ostream& out, const AllegrexContext& ctx);

class Runtime {
public:
    explicit Runtime(std::uint32_t ram_size);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs from entry_pc until a stop is requested or max_dispatches have run
    // (then stops with "Dispatch limit reached at ..."); a budget of 0 returns
    // at once. A quennivar::Error from guest code leaves enriched with the
    // dispatch context.
    void run(std::uint32_t entry_pc, std::uint64_t max_dispatches);
    // The dispatches the last run of the fast loop made (chained calls not
    // included), as QUENNIVAR_REPORT_DISPATCH_COUNT reports them.
    std::uint64_t last_run_dispatches() const { return last_run_dispatches_; }

    // The last request before the loop looks wins.
    void request_stop(std::string message);
    // Asks the run to stop at the next dispatch boundary with the message
    // "Interrupted", unless another stop is requested first. Safe in a
    // signal handler and from another thread: it only sets lock-free flags.
    // The interrupt stays pending.
    void interrupt() noexcept {
        interrupt_pending_.store(true, std::memory_order_relaxed);
        loop_stop_.store(true, std::memory_order_relaxed);
    }
    bool interrupted() const noexcept { return interrupt_pending_.load(std::memory_order_relaxed); }
    // An interrupt is no stop request until the loop takes it at a dispatch
    // boundary: nothing in the middle of a dispatch sees it.
    bool stop_requested() const { return stop_flag_; }
    const std::string& stop_message() const { return stop_text_; }
    AllegrexContext& context() { return ctx; }

    // Function and unit registries. Nothing is ever unregistered.
    void register_function(std::uint32_t pc, RecompiledFunction function, std::string name);
    void register_unit(std::uint32_t unit, std::uint32_t address, std::uint32_t size, RecompiledFunction entry,
                       UnitBody body);
    // An entry point of a unit of the unit table, entered by the fast loop
    // without the body's lookup of pc. Taken only while the unit is in the
    // table; a foreign function in the unit or a second unit layout drops it.
    void register_unit_entry(std::uint32_t pc, UnitEntry entry);
    // The unit entry registered at pc, or null.
    UnitEntry unit_entry_at(std::uint32_t pc) const {
        const std::uint32_t slot = unit_entry_slot(pc);
        return slot < unit_entry_slots_ ? unit_entry_table_[slot] : nullptr;
    }
    RecompiledFunction find_function(std::uint32_t pc) const {
        const std::uint32_t offset = (pc & kAddressMask) - code_base_;
        if (offset % 4 == 0 && offset / 4 < all_by_pc_.size()) return all_by_pc_[offset / 4];
        return find_registered(pc);
    }
    const FunctionEntry* function_entry(std::uint32_t pc) const;
    // The entry function of the unit covering pc, or null: one subtraction,
    // one comparison and a shift for units of a power-of-two size.
    RecompiledFunction unit_entry_for(std::uint32_t pc) const {
        const std::uint32_t unit = unit_of(pc);
        return unit < kUnitSlots && units_enabled ? unit_entries[unit] : nullptr;
    }
    // The unit slot covering pc, or kUnitSlots when no slot does.
    std::uint32_t unit_of(std::uint32_t pc) const {
        const std::uint32_t offset = (pc & kAddressMask) - unit_base;  // wraps for a pc below the base
        if (offset < unit_span_) [[likely]]
            return offset >> unit_shift_;
        return unit_of_uneven(pc);
    }
    bool has_function(std::uint32_t pc) const { return find_function(pc) != nullptr; }
    // The registry name of pc, or "unknown".
    std::string function_name(std::uint32_t pc) const;
    // Masked guest address of slot 0 of the dense lookup tables, and their
    // length in slots (one slot per guest word).
    std::uint32_t code_base() const { return code_base_; }
    std::size_t dense_table_slots() const { return all_by_pc_.size(); }

    // Chained calls: true when the target ran and returned on the same guest
    // thread, so the caller may continue; false sends it back to the loop.
    bool call_chained(AllegrexContext& ctx, GuestMemoryView* view);
    bool call_unit(AllegrexContext& ctx, std::uint32_t unit, GuestMemoryView* view);
    bool tick(AllegrexContext& ctx);
    bool yield_check(AllegrexContext& ctx);

    // Emulated system functions.
    void register_hle(std::string module, std::uint32_t nid, HleHandler handler);
    // Runs the handler of an import, or stops with "Missing HLE import ...".
    void call_import(std::uint32_t slot, std::string_view module, std::uint32_t nid, AllegrexContext& ctx);
    // Runs the one function registered at pc on ctx; false when none is.
    bool call_function(std::uint32_t pc, AllegrexContext& ctx);

    // Traps of translated code: both only request a stop.
    void unsupported_instruction(std::uint32_t address, std::uint32_t word, const std::string& reason);
    void arithmetic_overflow(std::uint32_t address, std::uint32_t word);

    // One step of the profile window: the function registry alone, r0 reset.
    void dispatch_one(bool strict_progress);

    GuestMemory memory;
    HleNameTable hle_names;
    AllegrexContext ctx;

    // The unit table, read inline by translated code.
    std::array<RecompiledFunction, kUnitSlots> unit_entries{};
    std::array<UnitBody, kUnitSlots> unit_bodies{};
    std::array<bool, kUnitSlots> unit_overridden{};
    std::uint32_t unit_base = 0;
    std::uint32_t unit_size = 0;
    bool units_enabled = true;

    std::uint32_t chain_depth = 0;
    std::uint32_t max_chain_depth = kDefaultChainDepth;
    bool thread_switched = false;
    std::uint64_t tick_count = 0;
    std::uint64_t chained_count = 0;
    bool dispatch_counting = false;

private:
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    using NidHandlers = std::unordered_map<std::uint32_t, HleHandler>;

    void run_fast_loop(std::uint64_t max_dispatches, bool strict_progress);
    void run_profile_window(std::uint64_t max_dispatches, const DispatchSwitches& switches);
    void run_diagnostic_loop(std::uint64_t max_dispatches, const DispatchSwitches& switches);
    // Calls f for the dispatch at pc; a quennivar::Error leaves enriched.
    void call_dispatched(RecompiledFunction f, std::uint32_t pc);
    // The same for a unit entry at pc, entered as its unit's thunk enters it.
    void call_dispatched(UnitEntry entry, std::uint32_t pc);
    [[noreturn]] void throw_enriched(const Error& error, std::uint32_t dispatch_pc) const;
    // The loops' one test before each dispatch: a stop was requested or an
    // interrupt arrived.
    bool loop_should_stop() const { return loop_stop_.load(std::memory_order_relaxed); }
    // At a dispatch boundary: an interrupt becomes the stop "Interrupted"
    // unless a stop was requested.
    void take_interrupt();
    void grow_dense_tables(std::uint32_t masked_pc);
    // The slot of pc in the unit entry table. Rotating the two low bits to
    // the top puts a pc that is not word-aligned past the table's end.
    std::uint32_t unit_entry_slot(std::uint32_t pc) const { return std::rotr((pc & kAddressMask) - code_base_, 2); }
    // Takes the unit entries of a range of guest code out of the fast loop.
    void drop_unit_entries(std::uint32_t address, std::uint64_t bytes);
    // find_function for a pc outside the dense tables: by its exact value.
    RecompiledFunction find_registered(std::uint32_t pc) const;
    // unit_of for units whose size is no power of two (and for pcs no slot covers).
    std::uint32_t unit_of_uneven(std::uint32_t pc) const;
    // Runs a chained target and settles the depth, counters and the result.
    template <typename Call>
    bool run_chained(AllegrexContext& ctx, Call&& call);
    bool end_time_slice(AllegrexContext& ctx);

    std::unordered_map<std::uint32_t, FunctionEntry> functions_;
    std::vector<RecompiledFunction> all_by_pc_;
    std::vector<RecompiledFunction> chainable_by_pc_;
    std::vector<UnitEntry> unit_entry_by_pc_;
    // unit_entry_by_pc_'s data and size, read by the fast loop on every
    // dispatch.
    const UnitEntry* unit_entry_table_ = nullptr;
    std::uint32_t unit_entry_slots_ = 0;
    std::uint32_t code_base_ = 0;
    // Bytes the unit table covers from unit_base when the unit size is a
    // power of two (0 otherwise, and while the table is empty or off), and
    // that power.
    std::uint64_t unit_span_ = 0;
    std::uint32_t unit_shift_ = 0;

    std::unordered_map<std::string, NidHandlers, StringHash, std::equal_to<>> hle_registry_;
    std::vector<HleHandler*> import_slots_;

    bool stop_flag_ = false;
    std::uint64_t last_run_dispatches_ = 0;
    // What every entry thunk would build: the fast loop enters the unit
    // entries with it, sparing the thunk's call. Guest memory's layout and
    // its write watch are fixed when it is built.
    GuestMemoryView dispatch_view_;
    std::string stop_text_;
    static_assert(std::atomic<bool>::is_always_lock_free);
    std::atomic<bool> loop_stop_{false};  // stop_flag_ or an interrupt
    std::atomic<bool> interrupt_pending_{false};
};

inline GuestMemoryView GuestMemoryView::of(Runtime& runtime) {
    const GuestMemory& m = runtime.memory;
    return GuestMemoryView(&runtime, m.ram_base(), m.limit8(), m.limit16(), m.limit32(), m.watch_writes());
}

}  // namespace quennivar
