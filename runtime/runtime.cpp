/*
 * Runs translated guest code from a dispatch loop, where each pass finds the function for the
 * current pc, calls it and continues at the pc it leaves in the context. The run method clears the
 * previous stop state, reads the diagnostic switches and picks one of three loops, of which the
 * fast one is defined here. Conditions that end a run go through request_stop and take effect
 * between dispatches. An Error thrown during a dispatch is rethrown with the guest registers added
 * and leaves the loop at once.
 */
#include "runtime/runtime.hpp"

#include <iostream>
#include <sstream>

#include "runtime/diagnostics/dispatch_diagnostics.hpp"
#include "runtime/environment.hpp"
#include "runtime/thread_identity.hpp"

namespace quennivar {
namespace {

std::uint32_t read_max_chain_depth() {
    std::uint32_t depth = kDefaultChainDepth;
    // A setting above the maximum is ignored, not clamped, so the default depth stays in force.
    if (auto setting = env_u32("QUENNIVAR_CHAIN_DEPTH"); setting && *setting <= kMaxChainDepthSetting) {
        depth = *setting;
    }
    // Start-up always sets this, so every call between units returns through
    // the dispatch loop.
    if (env_present("QUENNIVAR_NO_CHAIN")) depth = 0;
    return depth;
}

}  // namespace

// Members are initialized in the order the class declares them, not the order written here, so
// whatever GuestMemoryView::of reads from this object must be declared before dispatch_view_.
Runtime::Runtime(std::uint32_t ram_size)
    : memory(ram_size), hle_names(), ctx(), dispatch_view_(GuestMemoryView::of(*this)) {
    // A starting size, not a limit: call_import enlarges the table when it meets a higher slot.
    import_slots_.assign(256, nullptr);
    // Chained calls bypass the dispatch loop, so run_chained needs this flag to know that it
    // should count them.
    dispatch_counting = env_present("QUENNIVAR_REPORT_DISPATCH_COUNT") || env_present("QUENNIVAR_PROFILE_DISPATCH") ||
                        env_present("QUENNIVAR_COUNT_PC");
    max_chain_depth = read_max_chain_depth();
}

// A second request replaces the message of the first. Code that must keep an earlier reason tests
// stop_flag_ beforehand, as take_interrupt does.
void Runtime::request_stop(std::string message) {
    stop_flag_ = true;
    loop_stop_.store(true, std::memory_order_relaxed);
    stop_text_ = std::move(message);
}

void Runtime::take_interrupt() {
    if (!stop_flag_ && interrupted()) request_stop(std::string(kInterruptedMessage));
}

std::string Runtime::function_name(std::uint32_t pc) const {
    const FunctionEntry* entry = function_entry(pc);
    return entry ? entry->name : "unknown";
}

void Runtime::run(std::uint32_t entry_pc, std::uint64_t max_dispatches) {
    stop_flag_ = false;
    stop_text_.clear();
    last_run_dispatches_ = 0;
    // Starts from the interrupt state instead of false, so an interrupt that came before the run
    // is not lost: the fast loop then dispatches nothing and take_interrupt reports it.
    loop_stop_.store(interrupted(), std::memory_order_relaxed);
    ctx.pc = entry_pc;
    parse_count_pc();

    const DispatchSwitches switches = DispatchSwitches::read();
    if (switches.wants_fast_loop()) {
        run_fast_loop(max_dispatches, switches.strict_progress);
    } else if (switches.wants_profile_window()) {
        run_profile_window(max_dispatches, switches);
    } else {
        run_diagnostic_loop(max_dispatches, switches);
    }
}

// Dispatches until a stop, an interrupt or the limit. A limit of 0 dispatches nothing and sets no
// limit message.
void Runtime::run_fast_loop(std::uint64_t max_dispatches, bool strict_progress) {
    const std::uint64_t progress_every = env_u64("QUENNIVAR_PROGRESS_EVERY", 0);
    const bool checks_after_dispatch = progress_every != 0 || strict_progress;
    std::uint64_t next_progress = progress_every;
    std::uint64_t dispatched = 0;

    while (dispatched < max_dispatches && !loop_should_stop()) {
        // Kept because the call changes ctx.pc, while the progress check and error texts need the
        // address that was dispatched.
        const std::uint32_t pc = ctx.pc;
        thread_switched = false;
        // An entry point of a unit of the unit table: what the unit's thunk
        // does, without the thunk's call and the body's lookup of pc. Each
        // entry point enters through a function of its own, so the host's
        // branch history tells the body's entry switch where it goes.
        if (const UnitEntry entry = unit_entry_at(pc); entry != nullptr && units_enabled) {
            call_dispatched(entry, pc);
        } else {
            // The unit table is asked before the general registry, which also holds import thunks
            // and other functions.
            RecompiledFunction f = unit_entry_for(pc);
            if (f == nullptr) f = find_function(pc);
            if (f == nullptr) {
                request_stop("No recompiled function registered at " + format_hex32(pc));
                break;
            }
            call_dispatched(f, pc);
        }
        ++dispatched;
        if (checks_after_dispatch) [[unlikely]] {
            // With an interval of 1000 this prints at 1000, 2000 and so on; dispatched grows by
            // one per pass, so no multiple is skipped.
            if (progress_every != 0 && dispatched >= next_progress) {
                std::cerr << "[progress] dispatch=" << dispatched << " pc=" << format_hex32(ctx.pc) << '\n';
                next_progress += progress_every;
            }
            // Testing stop_flag_ first keeps the message of a stop requested during the dispatch.
            if (!stop_flag_ && strict_progress && ctx.pc == pc) {
                request_stop("Recompiled function returned without changing PC: " + function_name(pc) + " at " +
                             format_hex32(pc));
            }
        }
    }

    last_run_dispatches_ = dispatched;
    // Must precede the limit check below, or an interrupted run would be reported as having
    // reached its dispatch limit.
    take_interrupt();
    if (env_present("QUENNIVAR_REPORT_DISPATCH_COUNT")) {
        std::cerr << "[dispatch-count] executed=" << dispatched << " chained=" << chained_count
                  << " total=" << dispatched + chained_count << " pc=" << format_hex32(ctx.pc) << '\n';
    }
    if (!stop_flag_ && max_dispatches != 0) request_stop("Dispatch limit reached at " + format_hex32(ctx.pc));
}

// Catches Error alone; other exceptions pass through without the register dump.
void Runtime::call_dispatched(RecompiledFunction f, std::uint32_t pc) {
    set_current_dispatch_pc(pc);
    try {
        f(*this, ctx);
    } catch (const Error& error) {
        throw_enriched(error, pc);
    }
}

// The same for a unit entry point, which also receives the runtime's own memory view.
void Runtime::call_dispatched(UnitEntry entry, std::uint32_t pc) {
    set_current_dispatch_pc(pc);
    try {
        entry(*this, ctx, &dispatch_view_);
    } catch (const Error& error) {
        throw_enriched(error, pc);
    }
}

// Always throws. The dispatch address is where the loop entered translated code, and guest_pc is
// what the context held at the throw, so the two can differ.
void Runtime::throw_enriched(const Error& error, std::uint32_t dispatch_pc) const {
    const auto& r = ctx.gpr;
    std::ostringstream text;
    text << error.what() << " while executing " << function_name(dispatch_pc)
         << " dispatch=" << format_hex32(dispatch_pc) << " guest_pc=" << format_hex32(ctx.pc)
         << " (a0=" << format_hex32(r[kRegA0]) << ", a1=" << format_hex32(r[kRegA1])
         << ", a2=" << format_hex32(r[kRegA2]) << ", a3=" << format_hex32(r[kRegA3])
         << ", sp=" << format_hex32(r[kRegSp]) << ", ra=" << format_hex32(r[kRegRa]) << ")";
    dump_registers(text, ctx);
    throw Error(text.str());
}

std::ostream& dump_registers(std::ostream& out, const AllegrexContext& ctx) {
    out << "\n  gpr:";
    // Prints four rows of eight registers.
    for (int i = 0; i < 32; ++i) {
        if (i % 8 == 0) out << "\n   ";
        out << ' ' << kGprNames[static_cast<std::size_t>(i)] << '='
            << format_hex32(ctx.gpr[static_cast<std::size_t>(i)]);
    }
    out << "\n  (r2/r4-r7/r29/r31 may be stale: hot-register cache not flushed on unwind)";
    return out;
}

// Records a stop and returns without throwing, so the calling code goes on until it gets back to
// the loop.
void Runtime::unsupported_instruction(std::uint32_t address, std::uint32_t word, const std::string& reason) {
    request_stop("Unsupported Allegrex instruction " + format_hex32(word) + " at " + format_hex32(address) + ": " +
                 reason);
}

// Stops the run in the same way, without raising a guest exception.
void Runtime::arithmetic_overflow(std::uint32_t address, std::uint32_t word) {
    request_stop("Allegrex arithmetic overflow for " + format_hex32(word) + " at " + format_hex32(address));
}

}  // namespace quennivar
