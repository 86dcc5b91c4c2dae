#pragma once
// The assembly source that gives a guest program what a PSP module carries
// besides its code: the module information record, the module's own export
// entry and the import table with one stub per declared import.
//
// Sections it defines (a linker script must keep ".rodata.sceModuleInfo" a
// section of its own):
//   .rodata.sceModuleInfo  the 52-byte record "module_info": attributes 0,
//                          version 1.1, the name, _gp and the bounds of the
//                          export and import tables
//   .lib.ent               one unnamed export entry: module_start (NID
//                          0xD632ACDB) is the entry symbol, module_info
//                          (NID 0xF01D73A7) the record
//   .lib.stub              one 20-byte entry per imported module
//   .rodata.sceNid         the NID tables
//   .rodata.sceResident    the module names and the export table
//   .sceStub.text          the stubs, 8 bytes each ("jr $ra; nop"), each a
//                          global function symbol the guest code calls

#include <string>
#include <vector>

#include "tools/prx-link/import_declarations.hpp"

namespace prx_link {

inline constexpr std::size_t kMaxModuleNameLength = 27;

struct ModuleDescription {
    std::string name;
    std::string entry_symbol = "_start";
    std::vector<ImportedModule> imports;
};

// Throws quennivar::Error when the module name is not an identifier of at
// most 27 characters or the entry symbol is not an identifier.
std::string module_source(const ModuleDescription& module);

}  // namespace prx_link
