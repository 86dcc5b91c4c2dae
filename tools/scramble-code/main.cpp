// scramble-code: the fixture tool that makes executables whose code holds
// words no compiler wrote (code_scrambler.hpp). It never ships in the program.
//
//   scramble-code <executable> --seed <n> --words <n> -o <out>

#include <charconv>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/files.hpp"
#include "runtime/error.hpp"
#include "tools/scramble-code/code_scrambler.hpp"

namespace {

using quennivar::Error;

constexpr const char* kUsage = "usage: scramble-code <executable> --seed <n> --words <n> -o <out>\n";

// Accepts plain decimal digits from 0 to 4294967295. A sign, a leading space, an empty text or a
// larger number makes from_chars fail, and the check of the end pointer refuses trailing
// characters, as in "12x".
std::uint32_t number(std::string_view option, std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        throw Error(std::string(option) + " is not a number: " + std::string(text));
    return value;
}

int run(int argc, char** argv) {
    std::string input, output;
    std::uint32_t seed = 0, words = 0;
    bool have_seed = false, have_words = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read a value as an
        // option. The value may itself start with a dash.
        const auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) throw Error(std::string(argument) + " needs a value");
            return argv[++i];
        };
        if (argument == "--seed") {
            seed = number(argument, value());
            // Zero is a valid seed, so a flag and not the value records that the option was given.
            have_seed = true;
        } else if (argument == "--words") {
            words = number(argument, value());
            have_words = true;
        } else if (argument == "-o") {
            output = value();
        } else if (input.empty() && !argument.starts_with("-")) {
            // Only the first plain argument becomes the input; a second one falls through to the
            // error below.
            input = argument;
        } else {
            throw Error("unexpected argument " + std::string(argument));
        }
    }
    if (input.empty() || output.empty() || !have_seed || !have_words) throw Error("missing arguments");
    std::vector<std::uint8_t> bytes;
    if (const std::error_code error = kelvra2::platform::read_file(input, bytes))
        throw Error("Cannot read " + input + ": " + error.message());
    // The input path serves as the name in error messages. Scrambling finishes before anything is
    // written, so a failure here leaves the output file untouched.
    const std::vector<std::uint8_t> scrambled = kelvra2::scramble::scramble_text(std::move(bytes), input, seed, words);
    if (const std::error_code error = kelvra2::platform::replace_file_atomically(output, scrambled))
        throw Error("Cannot write " + output + ": " + error.message());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Every failure in run() arrives here as an exception and becomes one message, the usage line
    // and exit status 1.
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "scramble-code: " << error.what() << '\n' << kUsage;
        return 1;
    }
}
