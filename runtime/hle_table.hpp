#pragma once
// Registration of an emulated library from one table of rows, one row per
// NID, so that the table reads like the library's export list.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "runtime/runtime.hpp"

namespace quennivar {

// A row whose handler is any callable of the runtime and the context.
struct HleBinding {
    std::uint32_t nid;
    HleHandler handler;
};

// A row whose handler is a free function of the module object.
template <class Module>
struct HleRow {
    std::uint32_t nid;
    void (*handler)(Module&, Runtime&, AllegrexContext&);
};

// A row whose handler is a member function of the module object.
template <class Module>
struct HleMethodRow {
    std::uint32_t nid;
    void (Module::*handler)(Runtime&, AllegrexContext&);
};

template <class Row, std::size_t N>
constexpr bool sorted_by_nid(const Row (&rows)[N]) {
    for (std::size_t i = 1; i < N; ++i) {
        if (rows[i - 1].nid >= rows[i].nid) return false;
    }
    return true;
}

// Registers every row under the library's name, in table order.
inline void register_hle_table(Runtime& runtime, const std::string& library, std::span<const HleBinding> rows) {
    for (const HleBinding& row : rows) runtime.register_hle(library, row.nid, row.handler);
}

// Registers every row under the library's name, in table order, each bound
// to the module. The module must outlive the runtime's use of the handlers.
template <class Module, class Row, std::size_t N>
void register_hle_table(Runtime& runtime, const std::string& library, Module& module, const Row (&rows)[N]) {
    for (const Row& row : rows) {
        runtime.register_hle(library, row.nid, [&module, handler = row.handler](Runtime& rt, AllegrexContext& ctx) {
            std::invoke(handler, module, rt, ctx);
        });
    }
}

}  // namespace quennivar
