// The slow dispatch loops: the profile window and the diagnostic loop with
// its recent-dispatch ring, traces and game-specific probes. The fast loop
// carries none of this.

#include "runtime/diagnostics/dispatch_diagnostics.hpp"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "runtime/diagnostics/diagnostic_line.hpp"
#include "runtime/diagnostics/dispatch_probes.hpp"
#include "runtime/environment.hpp"
#include "runtime/runtime.hpp"
#include "runtime/thread_identity.hpp"

namespace quennivar {

// Gathers the switches into plain fields, which the loops can test on every dispatch without
// asking the environment again. Numbers fall back to the default passed here; trace_pc may stay
// empty.
DispatchSwitches DispatchSwitches::read() {
    DispatchSwitches s;
    s.profile = env_present("QUENNIVAR_PROFILE_DISPATCH");
    s.profile_start = env_u64("QUENNIVAR_PROFILE_DISPATCH_START", 0);
    s.profile_count = env_u64("QUENNIVAR_PROFILE_DISPATCH_COUNT", 0);
    s.trace_on_error = env_present("QUENNIVAR_TRACE_ON_ERROR");
    s.world_stream_diag = env_present("QUENNIVAR_WORLD_STREAM_DIAG");
    s.request_alloc_diag = env_present("QUENNIVAR_REQUEST_ALLOC_DIAG");
    s.world_stream_stop_at_callback = env_present("QUENNIVAR_WORLD_STREAM_STOP_AT_CALLBACK");
    s.world_stream_manager =
        static_cast<std::uint32_t>(env_u64("QUENNIVAR_WORLD_STREAM_MANAGER", kDefaultWorldStreamManager));
    s.heap_diag = env_present("QUENNIVAR_HEAP_DIAG");
    s.file_object_diag = env_present("QUENNIVAR_FILE_OBJECT_DIAG");
    s.file_object_stop_on_null = env_present("QUENNIVAR_FILE_OBJECT_STOP_ON_NULL");
    s.trace_pc = env_u32("QUENNIVAR_TRACE_PC");
    s.trace = env_present("QUENNIVAR_TRACE");
    s.strict_progress = env_present("QUENNIVAR_STRICT_PC_PROGRESS");
    return s;
}

// strict_progress is left out because the profile window obeys it too, and world_stream_manager
// because it only holds a value. A new diagnostic switch has to be added here as well to count.
bool DispatchSwitches::any_diagnostic_besides_profile() const {
    return trace_on_error || world_stream_diag || request_alloc_diag || world_stream_stop_at_callback || heap_diag ||
           file_object_diag || file_object_stop_on_null || trace || trace_pc.has_value();
}

namespace {

using ProfileTable = std::unordered_map<std::uint32_t, std::uint64_t>;

// Copies the table into rows, busiest first. Equal counts come in no fixed order, as neither the
// hash table nor std::sort promises one.
std::vector<std::pair<std::uint32_t, std::uint64_t>> sorted_by_count(const ProfileTable& profile) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> rows(profile.begin(), profile.end());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return rows;
}

// The state at the entry of one dispatch, copied so that it survives what the function then does
// to the registers.
struct RecentDispatch {
    std::uint32_t pc = 0;
    std::uint32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    std::uint32_t sp = 0;
    std::uint32_t ra = 0;
    std::int32_t uid = -1;
    char thread_name[64] = {};
};

// Holds the last 64 dispatches. next_ is the slot to write, and so the oldest record once the ring
// is full; count_ grows to 64 and stays there.
class RecentRing {
public:
    void record(std::uint32_t pc, const AllegrexContext& ctx) {
        RecentDispatch& r = records_[next_];
        r.pc = pc;
        r.a0 = ctx.gpr[kRegA0];
        r.a1 = ctx.gpr[kRegA1];
        r.a2 = ctx.gpr[kRegA2];
        r.a3 = ctx.gpr[kRegA3];
        r.sp = ctx.gpr[kRegSp];
        r.ra = ctx.gpr[kRegRa];
        r.uid = static_cast<std::int32_t>(current_thread_uid());
        // The clear and the limit of 63 characters keep a cut name terminated and wipe the slot's
        // earlier one.
        std::memset(r.thread_name, 0, sizeof r.thread_name);
        std::strncpy(r.thread_name, current_thread_name(), sizeof r.thread_name - 1);
        next_ = (next_ + 1) % kSize;
        count_ = std::min(count_ + 1, kSize);
    }

    void print(const char* header) const {
        std::ostringstream out;
        out << header << count_ << '\n';
        for (std::size_t i = 0; i < count_; ++i) {
            // The oldest record lies count_ steps behind next_; adding kSize first keeps the
            // unsigned value from passing below 0. After 5 records next_ is 5 and the first index
            // is (5 + 64 - 5) % 64 = 0; after 70 records next_ is 6, and so is the first index.
            const RecentDispatch& r = records_[(next_ + kSize - count_ + i) % kSize];
            out << "[recent] uid=" << r.uid << " name=" << r.thread_name << " pc=" << format_hex32(r.pc)
                << " a0=" << format_hex32(r.a0) << " a1=" << format_hex32(r.a1) << " a2=" << format_hex32(r.a2)
                << " a3=" << format_hex32(r.a3) << " sp=" << format_hex32(r.sp) << " ra=" << format_hex32(r.ra) << '\n';
        }
        std::cerr << out.str();
    }

private:
    static constexpr std::size_t kSize = 64;
    RecentDispatch records_[kSize];
    std::size_t next_ = 0;
    std::size_t count_ = 0;
};

void print_trace_pc_line(const Runtime& runtime, std::uint32_t pc, const std::string& name) {
    const AllegrexContext& ctx = runtime.ctx;
    const GuestMemory& memory = runtime.memory;
    std::ostringstream line;
    line << "[trace-pc] " << format_hex32(pc) << ' ' << name;
    append_registers(line, ctx, {2, 4, 5, 6, 7, 16, 17, 18, 19, 29, 31});
    const std::uint32_t a0 = ctx.gpr[kRegA0];
    const std::uint32_t a1 = ctx.gpr[kRegA1];
    // An argument can be any number, so it is tried as a string only when it points into guest
    // memory; the read is bounded to 256 bytes.
    if (memory.valid_range(a0, 1)) append_guest_string(line, memory, "a0str", a0, 256);
    if (memory.valid_range(a1, 1)) append_guest_string(line, memory, "a1str", a1, 256);
    if (env_present("QUENNIVAR_TRACE_MEM")) {
        for (auto [label, address] : {std::pair{"a0mem", a0}, std::pair{"a1mem", a1}}) {
            // The check covers all 8 words read below, 32 bytes, so a block that runs past the end
            // is skipped whole.
            if (!memory.valid_range(address, 32)) continue;
            line << ' ' << label << '=';
            for (std::uint32_t i = 0; i < 8; ++i) {
                if (i != 0) line << ',';
                line << format_hex32(memory.read32_checked(address + 4 * i));
            }
        }
    }
    line << '\n';
    std::cerr << line.str();
}

void print_dispatch_line(const AllegrexContext& ctx, std::uint32_t pc, const std::string& name) {
    std::ostringstream line;
    line << "[dispatch] " << format_hex32(pc) << ' ' << name;
    append_registers(line, ctx, {4, 5, 6, 7, 29, 31});
    line << '\n';
    std::cerr << line.str();
}

}  // namespace

// One step of the profile window: finds the function at ctx.pc and calls it, and the ctx.pc it
// leaves is where the next step goes on. A missing function asks for a stop instead of throwing.
void Runtime::dispatch_one(bool strict_progress) {
    const std::uint32_t pc = ctx.pc;
    thread_switched = false;
    RecompiledFunction f = find_function(pc);
    if (f == nullptr) {
        request_stop("No recompiled function registered at " + format_hex32(pc));
        return;
    }
    call_dispatched(f, pc);
    // Register 0 always reads as zero on this CPU, so whatever the function wrote there is
    // dropped.
    ctx.gpr[0] = 0;
    // With pc unchanged the same function would be dispatched again at once. Strict progress turns
    // that into a stop, unless one with its own reason is already set.
    if (!stop_flag_ && strict_progress && ctx.pc == pc) {
        request_stop("Recompiled function returned without changing PC: " + function_name(pc) + " at " +
                     format_hex32(pc));
    }
}

// Runs start dispatches uncounted, then counts the entry addresses of the next ones and prints the
// 30 busiest. The uncounted part uses up the same budget, so a start at or beyond max_dispatches
// samples nothing.
void Runtime::run_profile_window(std::uint64_t max_dispatches, const DispatchSwitches& switches) {
    const std::uint64_t start = switches.profile_start;
    const std::uint64_t count = switches.profile_count;
    std::uint64_t end = max_dispatches;
    // The middle test keeps the sum from overflowing. A count of 0, a sum that would overflow or
    // one not below the budget leaves end at max_dispatches. Start 1000 and count 500 with a
    // budget of 10000 end at 1500.
    if (count != 0 && start <= UINT64_MAX - count && start + count < max_dispatches) end = start + count;

    ProfileTable profile;
    profile.reserve(4096);
    std::uint64_t executed = 0;
    while (executed < std::min(max_dispatches, start) && !loop_should_stop()) {
        dispatch_one(switches.strict_progress);
        ++executed;
    }
    while (executed < end && !loop_should_stop()) {
        ++profile[ctx.pc];
        dispatch_one(switches.strict_progress);
        ++executed;
    }

    take_interrupt();
    const auto rows = sorted_by_count(profile);
    std::ostringstream out;
    // sampled needs its guard because executed stays below start when the run stops during the
    // uncounted part, and the unsigned difference would wrap.
    out << "[profile-window] start=" << start << " executed=" << executed
        << " sampled=" << (executed < start ? 0 : executed - start) << " pc=" << format_hex32(ctx.pc)
        << " unique=" << rows.size() << '\n';
    for (std::size_t i = 0; i < std::min<std::size_t>(30, rows.size()); ++i) {
        out << "[profile-window] " << format_hex32(rows[i].first) << " count=" << rows[i].second
            << " name=" << function_name(rows[i].first) << '\n';
    }
    std::cerr << out.str();
    if (!stop_flag_) request_stop("Dispatch profile window complete at " + format_hex32(ctx.pc));
}

// Performs the dispatch step itself, with hooks around the call: the ring, probes and trace lines
// before it, the probes again after it. A stop, a probe that returns false, a missing function or
// an error ends it early; the closing reports are printed only when the budget runs out.
void Runtime::run_diagnostic_loop(std::uint64_t max_dispatches, const DispatchSwitches& switches) {
    ProfileTable profile;
    if (switches.profile) profile.reserve(4096);
    RecentRing recent;
    DispatchProbes probes(switches);

    for (std::uint64_t dispatched = 0; dispatched < max_dispatches; ++dispatched) {
        if (loop_should_stop()) return take_interrupt();
        if (switches.profile) ++profile[ctx.pc];
        const std::uint32_t pc = ctx.pc;
        thread_switched = false;
        RecompiledFunction f = find_function(pc);
        const std::string name = function_name(pc);
        if (f == nullptr) {
            request_stop("No recompiled function registered at " + format_hex32(pc));
            return;
        }
        set_current_dispatch_pc(pc);
        // Recorded before the call, so a function that throws is the newest entry of the dump.
        recent.record(pc, ctx);
        // Taken now, as another guest thread may be current after the call.
        const std::uint32_t uid_before = current_thread_uid();
        if (!probes.before_call(*this, pc)) return;

        if (switches.trace_pc && *switches.trace_pc == pc) print_trace_pc_line(*this, pc, name);
        if (switches.trace) print_dispatch_line(ctx, pc, name);

        try {
            f(*this, ctx);
        } catch (const Error& error) {
            // Has to print before the error leaves this function, because the ring is a local and
            // goes with it.
            if (switches.trace_on_error) recent.print("[recent-dispatches] oldest-to-newest count=");
            throw_enriched(error, pc);
        }
        ctx.gpr[0] = 0;
        probes.after_call(*this, pc, uid_before);

        if (!stop_flag_ && ctx.pc == pc && switches.strict_progress) {
            if (switches.trace_on_error) {
                std::ostringstream line;
                line << "[unchanged-pc] pc=" << format_hex32(pc) << " function=" << name;
                // By kGprNames these are v0, a0-a3, t0-t3, sp and ra.
                append_registers(line, ctx, {2, 4, 5, 6, 7, 8, 9, 10, 11, 29, 31});
                line << '\n';
                std::cerr << line.str();
            }
            request_stop("Recompiled function returned without changing PC: " + name + " at " + format_hex32(pc));
        }
    }

    take_interrupt();
    // A stop raised by the last dispatch keeps its own reason, and a budget of 0 ran nothing, so
    // neither is reported as a reached limit.
    if (stop_flag_ || max_dispatches == 0) return;
    if (switches.trace_on_error) recent.print("[recent-dispatches] dispatch-limit oldest-to-newest count=");
    if (switches.profile) {
        const auto rows = sorted_by_count(profile);
        std::ostringstream out;
        out << "[profile] dispatch limit pc=" << format_hex32(ctx.pc) << " unique=" << rows.size() << '\n';
        for (std::size_t i = 0; i < std::min<std::size_t>(20, rows.size()); ++i) {
            out << "[profile] " << format_hex32(rows[i].first) << " count=" << rows[i].second
                << " name=" << function_name(rows[i].first) << '\n';
        }
        std::cerr << out.str();
    }
    request_stop("Dispatch limit reached at " + format_hex32(ctx.pc));
}

}  // namespace quennivar
