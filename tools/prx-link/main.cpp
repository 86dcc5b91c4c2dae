// prx-link: the fixture tool that makes PSP executables of guest test
// programs built with Debian's MIPS toolchain. It never ships in the program.
//
//   prx-link module --name <module> [--entry <symbol>] [--imports <file>] -o <out.S>
//       Writes the assembly source with the module information, the module's
//       own export entry and the import stubs declared in <file> (format in
//       import_declarations.hpp). Assemble and link it with the program.
//
//   prx-link prx <linked.elf> [--keep-gp-relative] -o <out.prx>
//       Turns the program, linked at address 0 with its relocations kept
//       (-Wl,-q), into a PSP relocatable module (prx_writer.hpp);
//       --keep-gp-relative writes its gp-relative relocations too.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/error.hpp"
#include "tools/prx-link/import_declarations.hpp"
#include "tools/prx-link/module_source.hpp"
#include "tools/prx-link/prx_writer.hpp"

namespace {

using quennivar::Error;

constexpr const char* kUsage =
    "usage: prx-link module --name <module> [--entry <symbol>] [--imports <file>] -o <out.S>\n"
    "       prx-link prx <linked.elf> [--keep-gp-relative] -o <out.prx>\n";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("prx-link: cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Written beside the target and renamed over it, so a failed run never leaves
// a half-written output for the build to pick up.
void write_file(const std::string& path, const void* data, std::size_t size) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        out.close();
        if (!out) {
            std::filesystem::remove(temporary);
            throw Error("prx-link: cannot write " + path);
        }
    }
    std::filesystem::rename(temporary, path);
}

struct Arguments {
    std::string mode;
    std::string input;
    std::string output;
    std::string name;
    std::string entry = "_start";
    std::string imports;
    bool keep_gp_relative = false;
};

Arguments parse_arguments(int argc, char** argv) {
    if (argc < 2) throw Error(kUsage);
    Arguments args;
    args.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw Error(std::string("prx-link: ") + arg + " needs a value\n" + kUsage);
            return argv[++i];
        };
        if (arg == "-o")
            args.output = value();
        else if (arg == "--name")
            args.name = value();
        else if (arg == "--entry")
            args.entry = value();
        else if (arg == "--imports")
            args.imports = value();
        else if (arg == "--keep-gp-relative")
            args.keep_gp_relative = true;
        else if (args.input.empty() && !arg.starts_with("-"))
            args.input = arg;
        else
            throw Error("prx-link: unexpected argument " + arg + "\n" + kUsage);
    }
    if (args.output.empty()) throw Error(kUsage);
    return args;
}

void run(const Arguments& args) {
    if (args.mode == "module") {
        if (args.name.empty() || !args.input.empty() || args.keep_gp_relative) throw Error(kUsage);
        prx_link::ModuleDescription module{args.name, args.entry, {}};
        if (!args.imports.empty()) {
            module.imports = prx_link::parse_import_declarations(read_file(args.imports), args.imports);
        }
        const std::string source = prx_link::module_source(module);
        write_file(args.output, source.data(), source.size());
    } else if (args.mode == "prx") {
        if (args.input.empty()) throw Error(kUsage);
        const std::string linked = read_file(args.input);
        const std::vector<std::uint8_t> prx = prx_link::make_prx(
            std::vector<std::uint8_t>(linked.begin(), linked.end()), args.input, {args.keep_gp_relative});
        write_file(args.output, prx.data(), prx.size());
    } else {
        throw Error(kUsage);
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        run(parse_arguments(argc, argv));
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << (std::string_view(error.what()).ends_with('\n') ? "" : "\n");
        return 1;
    }
}
