#pragma once
// The translated program as data (its units and its import table), the import
// thunks that bind the executable's stubs to emulated system functions, and
// its registration.

#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/runtime.hpp"

namespace quennivar {

// Registers one translated unit: the unit table slot and its entry points.
using UnitRegistration = void (*)(Runtime&);

// One import of the executable: the module and NID it names, the guest address
// of its stub, and the thunk bound there.
struct ImportBinding {
    std::string_view module;
    std::uint32_t nid;
    std::uint32_t stub_address;
    RecompiledFunction thunk;
};

struct TranslatedProgram {
    std::span<const UnitRegistration> units;
    // In import-index order; the index is the import's cache slot.
    std::span<const ImportBinding> imports;
};

// Registers every unit in order, then binds each stub to its thunk under the
// name "Module::0xNNNNNNNN".
void register_translated_program(Runtime& runtime, const TranslatedProgram& program);

// The body of every import thunk: runs the handler and, when no stop was
// requested, the running thread did not change and the handler left pc at
// the stub, continues at the return address that ra held before the call.
void run_import_thunk(Runtime& runtime, AllegrexContext& ctx, std::uint32_t import_index, std::string_view module,
                      std::uint32_t nid);

}  // namespace quennivar
