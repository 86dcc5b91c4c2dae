#pragma once
// The import declaration file of a guest program: which system functions it
// imports and the stub symbol through which its code calls each one.
//
// One import per line, three fields separated by blanks:
//
//     <module> <NID> <stub symbol>
//     IoFileMgrForUser 0x109F50BC sceIoOpen
//
// The NID is a 32-bit number (decimal, or hexadecimal after "0x"). Blank
// lines are skipped and '#' starts a comment that runs to the end of the
// line. Imports of one module may be spread over the file; the import table
// lists the modules in the order of their first line, and within a module
// the imports in file order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace prx_link {

struct Import {
    std::uint32_t nid = 0;
    std::string symbol;
};

struct ImportedModule {
    std::string name;
    std::vector<Import> imports;
};

// Throws quennivar::Error "<source>:<line>: <problem>" for a malformed line,
// a symbol declared twice or a module and NID declared twice.
std::vector<ImportedModule> parse_import_declarations(std::string_view text, const std::string& source);

// Names the assembler and the PSP tables accept: letters, digits and '_',
// not starting with a digit.
bool is_identifier(std::string_view name);

}  // namespace prx_link
