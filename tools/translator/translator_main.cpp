// translator: turns a PSP executable into the C++ of the translated program.
//
//   translator [--program NAME] [--units COUNT] --output DIR EXECUTABLE
//   translator --empty [--program NAME] --output DIR
//
// Writes unit_0000.cpp ... (one per unit; COUNT files when given, those
// beyond the executable's last unit holding nothing), program.cpp and
// program.hpp into DIR. Files whose content is unchanged are not rewritten,
// so a build recompiles only the units that changed. --empty writes the
// program without units and imports that a build without the game links.
//
// Prints one summary line (units, entry points, imports, untranslated words)
// and the number of words of each trap reason.

#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/files.hpp"
#include "runtime/error.hpp"
#include "tools/translator/analysis.hpp"
#include "tools/translator/emitter.hpp"

namespace {

using kelvra2::translator::Analysis;
using kelvra2::translator::EmitOptions;
using kelvra2::translator::ProgramImage;
using quennivar::Error;

// Shown only when the program runs with no arguments at all; a wrong argument gets its own error
// message without this text.
constexpr std::string_view kUsage =
    "usage: translator [--program NAME] [--units COUNT] --output DIR EXECUTABLE\n"
    "       translator --empty [--program NAME] --output DIR\n";

// Once parse_options returns, output is set and exactly one of executable and empty is in effect,
// which is why translate dereferences both optionals without testing them.
struct Options {
    std::optional<std::string> executable;
    std::optional<std::filesystem::path> output;
    std::optional<std::uint32_t> units;
    EmitOptions emit;
    bool empty = false;
};

// Compares against ASCII ranges, so the locale has no say. The empty test comes first because
// name[0] is read right after it. "game_2" passes, "2game" fails on its leading digit and
// "my-game" on the hyphen.
bool is_identifier(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (const char c : name) {
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // Captures i by reference and advances it, so the loop does not see the value again as an
        // argument of its own. The next word is taken whatever it looks like: in "--program
        // --empty" the name becomes "--empty", which is_identifier then refuses.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw Error(std::string(argument) + " needs a value");
            return argv[++i];
        };
        if (argument == "--output") {
            options.output = value();
        } else if (argument == "--program") {
            options.emit.program_name = value();
            if (!is_identifier(options.emit.program_name)) {
                throw Error("--program must be a C++ identifier: " + options.emit.program_name);
            }
        } else if (argument == "--units") {
            const std::string text = value();
            std::uint32_t count = 0;
            // The whole text has to be the number. "12x" parses as 12 but stops at the x, so end
            // falls short; an empty text, "-1" or a number above 32 bits sets error.
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
            if (error != std::errc() || end != text.data() + text.size())
                throw Error("--units is not a number: " + text);
            options.units = count;
        } else if (argument == "--empty") {
            options.empty = true;
        } else if (!argument.starts_with("--") && !options.executable) {
            // Only the first plain argument lands here; a second one finds executable set and
            // falls through to the error below.
            options.executable = std::string(argument);
        } else {
            throw Error("unexpected argument " + std::string(argument));
        }
    }
    if (!options.output) throw Error("no --output folder");
    // The two flags are equal when both forms were given or neither was, and both cases are
    // refused.
    if (options.empty == options.executable.has_value()) throw Error("give either an EXECUTABLE or --empty");
    return options;
}

// Replaces the file only when its content changes.
void write_if_changed(const std::filesystem::path& path, const std::string& text) {
    std::vector<std::uint8_t> old;
    // read_file returns an error code that is false on success. A file that cannot be read, such
    // as one not written yet, therefore counts as changed and goes on to the write.
    if (!kelvra2::platform::read_file(path, old) && std::string(old.begin(), old.end()) == text) return;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (const std::error_code error = kelvra2::platform::replace_file_atomically(path, bytes)) {
        throw Error("Cannot write " + path.string() + ": " + error.message());
    }
}

int translate(const Options& options) {
    const std::filesystem::path& out = *options.output;
    std::error_code error;
    // An existing folder is no error here, so repeated runs into the same one work.
    std::filesystem::create_directories(out, error);
    if (error) throw Error("Cannot create " + out.string() + ": " + error.message());

    // This form returns before any unit file is written, so a --units count has no effect on it.
    // The null analysis is what tells emit_program that there is no executable behind the program.
    if (options.empty) {
        write_if_changed(out / kelvra2::translator::kProgramSourceName,
                         kelvra2::translator::emit_program(nullptr, options.emit));
        write_if_changed(out / kelvra2::translator::kProgramHeaderName,
                         kelvra2::translator::emit_program_header(options.emit));
        std::cout << "translator: empty program: 0 units, 0 entry points, 0 imports, 0 untranslated words\n";
        return 0;
    }

    std::vector<std::uint8_t> bytes;
    if (const std::error_code read_error = kelvra2::platform::read_file(*options.executable, bytes)) {
        throw Error("Cannot read " + *options.executable + ": " + read_error.message());
    }
    // The image takes over the buffer; bytes must not be used after this line.
    const ProgramImage image(std::move(bytes), *options.executable);
    const Analysis analysis(image);
    const std::uint32_t files = options.units.value_or(analysis.unit_count());
    // Checked before the first file is written: an executable of 12 units with --units 10 stops
    // here and leaves the files in the folder as they were.
    if (files < analysis.unit_count()) {
        throw Error(*options.executable + " needs " + std::to_string(analysis.unit_count()) +
                    " units, but the build reserved " + std::to_string(files));
    }
    // With 3 units and --units 5, units 0 to 2 get translated code and units 3 and 4 the unused
    // form, so all five files exist.
    for (std::uint32_t unit = 0; unit < files; ++unit) {
        const std::string text = unit < analysis.unit_count()
                                     ? kelvra2::translator::emit_unit(analysis, unit, options.emit)
                                     : kelvra2::translator::emit_unused_unit(unit);
        write_if_changed(out / kelvra2::translator::unit_file_name(unit), text);
    }
    write_if_changed(out / kelvra2::translator::kProgramSourceName,
                     kelvra2::translator::emit_program(&analysis, options.emit));
    write_if_changed(out / kelvra2::translator::kProgramHeaderName,
                     kelvra2::translator::emit_program_header(options.emit));

    // Reached only after every file is written, so a failed run prints no summary.
    std::cout << "translator: " << std::filesystem::path(*options.executable).filename().string() << ": "
              << analysis.unit_count() << " units, " << analysis.entry_point_count() << " entry points, "
              << image.imports().size() << " imports, " << analysis.traps().total() << " untranslated words\n";
    analysis.traps().print(std::cout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return translate(parse_options(argc, argv));
    } catch (const Error& error) {
        std::cerr << "translator: " << error.what() << '\n';
        if (argc < 2) std::cerr << kUsage;
        return 1;
    } catch (const std::exception& error) {
        // Catches what the standard library throws, such as a failed allocation, so that it too
        // ends in a message and exit status 1.
        std::cerr << "translator: " << error.what() << '\n';
        return 1;
    }
}
