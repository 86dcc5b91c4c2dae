/*
 * Parses the import declaration text into modules with their imports, line by line in a single
 * pass. Each line is split into fields, validated, checked against the symbols and NIDs seen so
 * far, and then appended to its module. The first problem ends the parse with an error naming
 * source and line, so a caller never gets a partial list.
 */
#include "tools/prx-link/import_declarations.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <utility>

#include "runtime/environment.hpp"
#include "runtime/error.hpp"

namespace prx_link {
namespace {

std::vector<std::string> fields_of(std::string_view line) {
    std::vector<std::string> fields;
    // Without a '#', find gives npos and substr keeps the whole line. Extraction skips any white
    // space, so a carriage return before the newline does no harm.
    std::istringstream in{std::string(line.substr(0, line.find('#')))};
    for (std::string field; in >> field;) fields.push_back(std::move(field));
    return fields;
}

}  // namespace

bool is_identifier(std::string_view name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
    for (char c : name) {
        // The cast matters because isalnum and isdigit are undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
}

std::vector<ImportedModule> parse_import_declarations(std::string_view text, const std::string& source) {
    std::vector<ImportedModule> modules;
    std::set<std::string> symbols;
    std::set<std::pair<std::string, std::uint32_t>> nids;
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line without a newline is still parsed, and then empties the text to end the
        // loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        // Always throws, so the code after each check can rely on it, as with the dereference of
        // nid.
        auto fail = [&](const std::string& problem) {
            throw quennivar::Error(source + ":" + std::to_string(line_number) + ": " + problem);
        };
        const std::vector<std::string> fields = fields_of(line);
        if (fields.empty()) continue;
        if (fields.size() != 3) fail("expected <module> <NID> <stub symbol>");
        const std::string& module = fields[0];
        const std::string& symbol = fields[2];
        const auto nid = quennivar::parse_unsigned32(fields[1]);
        if (!is_identifier(module)) fail("invalid module name \"" + module + "\"");
        if (!nid) fail("invalid NID \"" + fields[1] + "\"");
        if (!is_identifier(symbol)) fail("invalid stub symbol \"" + symbol + "\"");
        // Symbols must be unique across all modules, while a NID may recur under another module.
        // NIDs compare as numbers, so 16 and 0x10 clash.
        if (!symbols.insert(symbol).second) fail("stub symbol " + symbol + " declared twice");
        if (!nids.insert({module, *nid}).second) {
            fail("import " + module + " " + quennivar::format_hex32(*nid) + " declared twice");
        }

        auto found = std::find_if(modules.begin(), modules.end(), [&](const auto& m) { return m.name == module; });
        // Lines for modules A, B, A yield A with two imports, then B.
        if (found == modules.end()) found = modules.insert(modules.end(), ImportedModule{module, {}});
        found->imports.push_back({*nid, symbol});
    }
    return modules;
}

}  // namespace prx_link
