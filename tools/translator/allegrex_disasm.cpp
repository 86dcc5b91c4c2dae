// allegrex-disasm: prints address, word and assembler text for Allegrex
// words given on the command line or read from a raw little-endian file.
//
//   allegrex-disasm [--base ADDRESS] WORD...
//   allegrex-disasm [--base ADDRESS] --file PATH [--offset BYTES] [--count WORDS]
//
// Numbers are hexadecimal, with or without "0x". ADDRESS is the guest address
// of the first word given, or of the file's first byte. A word the translated
// units trap is followed by its trap reason.

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/files.hpp"
#include "runtime/error.hpp"
#include "tools/translator/disassembler.hpp"

namespace {

using kelvra2::allegrex::decode;
using kelvra2::allegrex::disassemble;
using kelvra2::allegrex::Instruction;
using kelvra2::allegrex::trap_reason_text;
using kelvra2::allegrex::TrapReason;

constexpr std::string_view kUsage =
    "usage: allegrex-disasm [--base ADDRESS] WORD...\n"
    "       allegrex-disasm [--base ADDRESS] --file PATH [--offset BYTES] [--count WORDS]\n";

// The optional prefix is stripped by hand because from_chars in base 16 does not accept one. The
// whole text must be consumed: "8804000z" stops early at the z and is rejected, as are a bare
// "0x", a sign, and a value above 0xFFFFFFFF.
std::optional<std::uint32_t> parse_hex(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void print_line(std::uint32_t address, std::uint32_t word) {
    const Instruction instruction = decode(word);
    std::cout << quennivar::format_hex32(address) << "  " << quennivar::format_hex32(word).substr(2) << "  "
              << disassemble(instruction, address);
    if (instruction.trap != TrapReason::kNone) std::cout << "  ; trap: " << trap_reason_text(instruction.trap);
    std::cout << '\n';
}

// After parse_options succeeds, exactly one of file and words is filled. offset and count take
// effect only with a file; an absent count means everything up to the end.
struct Options {
    std::uint32_t base = 0;
    std::optional<std::string> file;
    std::uint32_t offset = 0;
    std::optional<std::uint32_t> count;
    std::vector<std::uint32_t> words;
};

// Returns nullopt after printing what was wrong.
std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // Captures the loop index by reference and moves it past the value, so the loop does not
        // read that value as a word of its own.
        const auto number_after = [&](std::string_view name) -> std::optional<std::uint32_t> {
            if (i + 1 >= argc) {
                std::cerr << "allegrex-disasm: " << name << " needs a value\n";
                return std::nullopt;
            }
            const auto value = parse_hex(argv[++i]);
            // The index already points at the value here, so the message shows the rejected text
            // and not the option name.
            if (!value) std::cerr << "allegrex-disasm: " << name << " is not a hexadecimal number: " << argv[i] << '\n';
            return value;
        };
        if (argument == "--base" || argument == "--offset" || argument == "--count") {
            const auto value = number_after(argument);
            if (!value) return std::nullopt;
            // An option given twice keeps its last value. The count is hexadecimal like the rest,
            // so "--count 10" asks for 16 words.
            if (argument == "--base") options.base = *value;
            if (argument == "--offset") options.offset = *value;
            if (argument == "--count") options.count = *value;
        } else if (argument == "--file") {
            if (i + 1 >= argc) {
                std::cerr << "allegrex-disasm: --file needs a path\n";
                return std::nullopt;
            }
            options.file = argv[++i];
        } else if (argument == "--help" || argument == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else {
            const auto word = parse_hex(argument);
            if (!word) {
                std::cerr << "allegrex-disasm: not a hexadecimal word: " << argument << '\n' << kUsage;
                return std::nullopt;
            }
            options.words.push_back(*word);
        }
    }
    // Both sides are equal in the two bad cases: a file together with words (true, true) and
    // neither of them (false, false).
    if (options.file.has_value() == !options.words.empty()) {
        std::cerr << kUsage;
        return std::nullopt;
    }
    return options;
}

int disassemble_file(const Options& options) {
    std::vector<std::uint8_t> bytes;
    if (const std::error_code error = kelvra2::platform::read_file(*options.file, bytes)) {
        std::cerr << "allegrex-disasm: cannot read " << *options.file << ": " << error.message() << '\n';
        return 1;
    }
    // Rules out wrap-around in the unsigned subtractions below. An offset equal to the size passes
    // and prints nothing.
    if (options.offset > bytes.size()) {
        std::cerr << "allegrex-disasm: offset " << quennivar::format_hex32(options.offset) << " lies past the end of "
                  << *options.file << " (" << bytes.size() << " bytes)\n";
        return 1;
    }
    // Whole words only: 18 bytes from offset 4 leave 14, which is 3 words and a rest of 2 bytes. A
    // count beyond what the file holds is cut to that.
    std::size_t words = (bytes.size() - options.offset) / 4;
    if (options.count && *options.count < words) words = *options.count;
    for (std::size_t i = 0; i < words; ++i) {
        const std::size_t at = options.offset + 4 * i;
        // Built byte by byte, so neither the host's byte order nor the alignment of the offset
        // matters: 08 00 E0 03 gives 0x03E00008.
        const std::uint32_t word =
            static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
            static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
        // The offset is part of the printed address, because the base belongs to the file's first
        // byte and not to the first word shown.
        print_line(options.base + static_cast<std::uint32_t>(at), word);
    }
    // A leftover is mentioned only when the run was meant to reach the end of the file. It is a
    // notice, and the exit status stays 0.
    const std::size_t rest = (bytes.size() - options.offset) % 4;
    if (!options.count && rest != 0) {
        std::cerr << "allegrex-disasm: the last " << rest << " byte(s) of " << *options.file
                  << " are not a whole word\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = parse_options(argc, argv);
    // Status 2 marks a bad command line; disassemble_file returns 1 for a file it cannot read or
    // an offset past its end.
    if (!options) return 2;
    if (options->file) return disassemble_file(*options);
    for (std::size_t i = 0; i < options->words.size(); ++i) {
        print_line(options->base + static_cast<std::uint32_t>(4 * i), options->words[i]);
    }
    return 0;
}
