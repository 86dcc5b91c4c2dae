// The README's table of environment variables against the code: every
// KELVRA2_ and QUENNIVAR_ variable the program reads has its row, and every
// such row names a variable the program reads. The program reads them by
// name, so the names are the string literals of its sources that hold them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kelvra2::test {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = KELVRA2_SOURCE_DIR;
// The product's sources; the tests set variables of their own.
const char* const kProductFolders[] = {"runtime", "translated", "tools",   "kernel", "services",
                                       "host",    "graphics",   "display", "media",  "platform"};
const std::regex kName("(KELVRA2|QUENNIVAR)_[A-Z0-9_]+");

std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The string literals of one line of C or C++, comments and character
// literals left out.
std::vector<std::string> string_literals(const std::string& line) {
    std::vector<std::string> literals;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line.compare(i, 2, "//") == 0) break;
        if (line[i] == '\'') {
            for (++i; i < line.size() && line[i] != '\''; ++i) i += line[i] == '\\';
            continue;
        }
        if (line[i] != '"') continue;
        std::string literal;
        for (++i; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) literal += line[i++];
            literal += line[i];
        }
        literals.push_back(literal);
    }
    return literals;
}

// Names in the sources' string literals, but for the build options a
// message names ("-DKELVRA2_EXECUTABLE=...").
std::set<std::string> names_in_sources() {
    std::set<std::string> names;
    for (const char* folder : kProductFolders) {
        for (const auto& entry : fs::recursive_directory_iterator(kSourceDir / folder)) {
            const std::string extension = entry.path().extension().string();
            if (extension != ".cpp" && extension != ".hpp" && extension != ".c" && extension != ".h") continue;
            std::istringstream lines(text_of(entry.path()));
            for (std::string line; std::getline(lines, line);) {
                for (const std::string& literal : string_literals(line)) {
                    for (std::sregex_iterator it(literal.begin(), literal.end(), kName), end; it != end; ++it) {
                        const std::size_t at = static_cast<std::size_t>(it->position());
                        if (at >= 2 && literal.compare(at - 2, 2, "-D") == 0) continue;
                        names.insert(it->str());
                    }
                }
            }
        }
    }
    return names;
}

// The names in the first cell of the rows of the README's table.
std::set<std::string> names_in_readme_table() {
    std::istringstream lines(text_of(kSourceDir / "README.md"));
    std::set<std::string> names;
    bool in_section = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("## ")) in_section = line == "## Environment variables";
        if (!in_section || !line.starts_with("| `")) continue;
        const std::string first_cell = line.substr(1, line.find('|', 1) - 1);
        for (std::sregex_iterator it(first_cell.begin(), first_cell.end(), kName), end; it != end; ++it) {
            names.insert(it->str());
        }
    }
    return names;
}

std::string listed(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += " " + name;
    return text;
}

TEST(EnvironmentTable, NamesEveryVariableTheProgramReads) {
    const std::set<std::string> in_code = names_in_sources();
    const std::set<std::string> in_readme = names_in_readme_table();
    ASSERT_GT(in_code.size(), 50u) << "the sources were not found under " << kSourceDir;
    std::set<std::string> missing;
    std::set<std::string> unknown;
    for (const std::string& name : in_code) {
        if (!in_readme.contains(name)) missing.insert(name);
    }
    for (const std::string& name : in_readme) {
        if (!in_code.contains(name)) unknown.insert(name);
    }
    EXPECT_TRUE(missing.empty()) << "read by the program, not in the README's table:" << listed(missing);
    EXPECT_TRUE(unknown.empty()) << "in the README's table, never read by the program:" << listed(unknown);
}

TEST(EnvironmentTable, StringLiteralsOfALine) {
    EXPECT_EQ(string_literals(R"(f("A", 'x', '"', "B\"C"); // "D")"), (std::vector<std::string>{"A", R"(B\"C)"}));
}

}  // namespace
}  // namespace kelvra2::test
