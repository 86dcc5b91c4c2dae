/*
 * Keeps the uid and name of the running guest thread and a count of its changes in process-wide
 * variables. set_current_thread writes them, and a ThreadStamp copies uid and count for a later
 * comparison. Separately, a list of guest PCs is read from the environment once, and
 * count_pc_active turns true if it is not empty.
 */
#include "runtime/thread_identity.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/environment.hpp"

namespace quennivar {

std::uint64_t thread_switch_count = 0;
bool count_pc_active = false;

namespace {

std::uint32_t running_uid = kNoThread;
char running_name[64] = {};

bool count_pc_parsed = false;
std::vector<std::uint32_t> count_pcs;

}  // namespace

void set_current_thread(std::uint32_t uid, const std::string& name) {
    if (uid != running_uid) ++thread_switch_count;
    running_uid = uid;
    // Clearing all 64 bytes removes the tail of a longer earlier name and keeps the last byte zero
    // as terminator.
    std::memset(running_name, 0, sizeof running_name);
    std::memcpy(running_name, name.data(), std::min<std::size_t>(name.size(), sizeof running_name - 1));
}

std::uint32_t current_thread_uid() { return running_uid; }
const char* current_thread_name() { return running_name; }

ThreadStamp::ThreadStamp() : uid(running_uid), switch_count(thread_switch_count) {}

// After a switch from A to B and back the uid matches again, but the count is two higher.
bool ThreadStamp::is_current() const { return uid == running_uid && switch_count == thread_switch_count; }

std::vector<std::uint32_t> parse_count_pc_text(std::string_view text) {
    std::vector<std::uint32_t> pcs;
    while (pcs.size() < kMaxCountPcs) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        if (auto pc = parse_unsigned32(item)) pcs.push_back(*pc);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return pcs;
}

void parse_count_pc() {
    if (count_pc_parsed) return;
    count_pc_parsed = true;
    const char* text = std::getenv("QUENNIVAR_COUNT_PC");
    if (text == nullptr || *text == '\0') return;
    count_pcs = parse_count_pc_text(text);
    if (!count_pcs.empty()) count_pc_active = true;
}

const std::vector<std::uint32_t>& count_pc_list() { return count_pcs; }

}  // namespace quennivar
