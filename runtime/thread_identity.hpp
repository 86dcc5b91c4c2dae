#pragma once
// Process-wide identity of the running guest thread, kept current by the
// kernel, and the PC-count table that translated code consults. One runtime
// per process is assumed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quennivar {

inline constexpr std::uint32_t kNoThread = 0xFFFFFFFF;

// Grows by one every time the running uid changes.
extern std::uint64_t thread_switch_count;

// Called whenever the running guest thread changes (kNoThread and "idle"
// while none runs). The name is cut to 63 characters.
void set_current_thread(std::uint32_t uid, const std::string& name);
std::uint32_t current_thread_uid();
const char* current_thread_name();

// The guest PC of the dispatch in progress, set by the dispatch loops (at
// every dispatch, so the store is inline).
inline std::uint32_t dispatch_pc_in_progress = 0;
inline std::uint32_t current_dispatch_pc() { return dispatch_pc_in_progress; }
inline void set_current_dispatch_pc(std::uint32_t pc) { dispatch_pc_in_progress = pc; }

// Tells whether the running guest thread changed across a call: a switch
// away and back counts as a change.
struct ThreadStamp {
    ThreadStamp();
    bool is_current() const;

    std::uint32_t uid;
    std::uint64_t switch_count;
};

// QUENNIVAR_COUNT_PC: up to eight guest PCs. When any is listed, translated
// code routes every call into another unit through the runtime.
extern bool count_pc_active;
inline constexpr std::size_t kMaxCountPcs = 8;

// Reads QUENNIVAR_COUNT_PC on the first call of the process; later calls do
// nothing.
void parse_count_pc();
const std::vector<std::uint32_t>& count_pc_list();

// The comma-separated list as parse_count_pc reads it: items that parse whole
// are kept, others skipped, at most kMaxCountPcs.
std::vector<std::uint32_t> parse_count_pc_text(std::string_view text);

}  // namespace quennivar
