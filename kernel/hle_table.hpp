#pragma once
// Registration of an emulated library from one table: one row per NID, sorted
// by NID, so that the table reads like the library's export list. A row's
// handler is a plain function that receives the module object the table is
// registered for.

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/runtime.hpp"

namespace kelvra2::kernel {

template <class Module>
struct HleRow {
    std::uint32_t nid;
    void (*handler)(Module&, quennivar::Runtime&, quennivar::AllegrexContext&);
};

template <class Module, std::size_t N>
constexpr bool sorted_by_nid(const HleRow<Module> (&rows)[N]) {
    for (std::size_t i = 1; i < N; ++i) {
        if (rows[i - 1].nid >= rows[i].nid) return false;
    }
    return true;
}

// Registers every row under the library's name, in table order. The module
// must outlive the runtime's use of the handlers.
template <class Module, std::size_t N>
void register_hle_table(quennivar::Runtime& runtime, const std::string& library, Module& module,
                        const HleRow<Module> (&rows)[N]) {
    for (const HleRow<Module>& row : rows) {
        runtime.register_hle(library, row.nid,
                             [&module, handler = row.handler](quennivar::Runtime& rt, quennivar::AllegrexContext& ctx) {
                                 handler(module, rt, ctx);
                             });
    }
}

}  // namespace kelvra2::kernel
