/*
 * Decides whether a diagnostic trace should print, keeping what has been seen in function-local
 * statics that last as long as the process. Asking also records: a true answer uses up the key or
 * one arrival, so a caller should ask once per event and keep the answer.
 */
#include "graphics/ge/command_trace.hpp"

#include <array>
#include <set>
#include <unordered_set>

#include "runtime/environment.hpp"

namespace kelvra2::gpu::command_trace {
namespace {

constexpr std::uint32_t kEarlyArrivals = 4;
constexpr std::size_t kLitDrawKeys = 256;

}  // namespace

const Switches& switches() {
    static const Switches on{quennivar::env_present("KELVRA2_TRACE_MATERIAL"),
                             quennivar::env_present("KELVRA2_TRACE_LIGHTING"),
                             quennivar::env_present("KELVRA2_TRACE_FB_TEXTURES")};
    return on;
}

bool first_argument(std::uint8_t opcode, std::uint32_t argument, std::uint32_t limit) {
    static std::array<std::unordered_set<std::uint32_t>, 256> seen;
    std::unordered_set<std::uint32_t>& arguments = seen[opcode];
    // Past the limit nothing more is printed, so nothing more is kept.
    if (arguments.size() >= limit) return false;
    return arguments.insert(argument).second;
}

bool early_arrival(std::uint8_t opcode) {
    static std::array<std::uint32_t, 256> arrivals{};
    if (arrivals[opcode] >= kEarlyArrivals) return false;
    ++arrivals[opcode];
    return true;
}

bool first_lit_draw(const std::uint32_t (&key)[24]) {
    static std::set<std::array<std::uint32_t, 24>> seen;
    if (seen.size() >= kLitDrawKeys) return false;
    // A built-in array can be neither stored in a set nor ordered by its contents, so the key goes
    // into a std::array, which compares element by element.
    std::array<std::uint32_t, 24> copy;
    for (std::size_t i = 0; i < copy.size(); ++i) copy[i] = key[i];
    return seen.insert(copy).second;
}

}  // namespace kelvra2::gpu::command_trace
