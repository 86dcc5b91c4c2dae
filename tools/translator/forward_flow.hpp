#pragma once
// A forward flow of facts over a unit's sites, along the edges on which the
// body keeps its locals (register_plan.hpp): entry points start knowing
// nothing (Facts{}), since the entry switch and a reload load the context,
// which can hold anything; every other site knows what all the ways into it
// agree on. Sites that nothing reaches get no facts.
//
// Facts is a value with == that `meet(into, other)` narrows to what both
// agree on; `out(at, in, next)` gives what site `at`, knowing `in`, passes
// on to its successor `next`.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "tools/translator/analysis.hpp"
#include "tools/translator/register_plan.hpp"

namespace kelvra2::translator {

template <typename Facts, typename Out, typename Meet>
std::map<std::uint32_t, std::optional<Facts>> flow_forward(const Analysis& analysis, std::uint32_t unit,
                                                           const RegisterPlan& plan, Out out, Meet meet) {
    const std::vector<std::uint32_t> sites = plan.site_addresses();
    const auto& entries = analysis.entries(unit);
    const std::set<std::uint32_t> entry_set(entries.begin(), entries.end());
    // Unset: not reached yet.
    std::map<std::uint32_t, std::optional<Facts>> in;
    for (const std::uint32_t at : sites)
        in[at] = entry_set.count(at) != 0 ? std::optional<Facts>(Facts{}) : std::nullopt;
    for (bool changed = true; changed;) {
        changed = false;
        for (const std::uint32_t at : sites) {
            if (!in[at]) continue;
            for (const std::uint32_t next : plan.successors_of(at)) {
                if (entry_set.count(next) != 0) continue;
                std::optional<Facts>& target = in[next];
                Facts merged = out(at, *in[at], next);
                if (target) meet(merged, *target);
                if (!target || !(*target == merged)) {
                    target = merged;
                    changed = true;
                }
            }
        }
    }
    return in;
}

}  // namespace kelvra2::translator
