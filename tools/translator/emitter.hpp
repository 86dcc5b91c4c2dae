#pragma once
// Writes the translation as C++ in the one form of translated/unit_form.hpp:
// per unit one source (entry index table, body, entry thunk, registration),
// and one program source with the import thunks, the import table and the
// program's registration, plus a header that declares the latter.
//
// Everything lives in `namespace quennivar` (or `quennivar::<name>` when a
// program name is given, so that several translated programs can be linked
// into one test): units in `<namespace>::unit_NNNN`, and
//
//   const TranslatedProgram& translated_program();
//   void register_translated_program(Runtime& runtime);
//
// in `<namespace>`. The output depends on nothing but the input: the same
// executable gives the same bytes.

#include <cstdint>
#include <string>

namespace kelvra2::translator {

class Analysis;

struct EmitOptions {
    // Empty: `quennivar`; otherwise `quennivar::<program_name>`.
    std::string program_name;
};

std::string unit_file_name(std::uint32_t unit);
inline constexpr const char* kProgramSourceName = "program.cpp";
inline constexpr const char* kProgramHeaderName = "program.hpp";

// The source of one unit of the analysed program.
std::string emit_unit(const Analysis& analysis, std::uint32_t unit, const EmitOptions& options);
// The source of a unit number the build reserved beyond the program's last
// unit: it translates nothing and registers nothing.
std::string emit_unused_unit(std::uint32_t unit);
// The program source; without an analysis, the empty program (no units, no
// imports) that a build without the game's executable links.
std::string emit_program(const Analysis* analysis, const EmitOptions& options);
std::string emit_program_header(const EmitOptions& options);

}  // namespace kelvra2::translator
