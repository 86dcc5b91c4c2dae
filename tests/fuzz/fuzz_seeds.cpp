// Writes the seeds of the fuzz targets from fixtures the build makes, so that
// every run starts from inputs that reach deep into the code under test:
//
//   fuzz_seeds copy <out-dir> <file>...    each file as it is (executables)
//   fuzz_seeds iso <out-dir> <image>...    each disc image in the ISO fuzzer's
//                                          raw form, and its unpatched base
//   fuzz_seeds param-sfo <out-dir>         PARAM.SFO of saves written as the
//                                          tests write them, with and without
//                                          a game key
//   fuzz_seeds code <out-dir> <file>...    the executable segment of each
//                                          executable in pieces of two
//                                          units, as the translator fuzzer's
//                                          words

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/system/files.hpp"
#include "runtime/elf_image.hpp"
#include "services/savedata/save_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace u = kelvra2::utility;
using Bytes = std::vector<std::uint8_t>;

// The ISO fuzzer takes an input whose first byte is odd as an image from
// block 16 on; one even byte alone stands for its own base image.
constexpr std::uint8_t kRawImage = 1;
constexpr std::uint8_t kBaseImage = 0;
constexpr std::size_t kSystemArea = 16 * 2048;

Bytes read(const fs::path& path) {
    Bytes bytes;
    if (const std::error_code error = kelvra2::platform::read_file(path, bytes)) {
        throw std::runtime_error("Cannot read " + path.string() + ": " + error.message());
    }
    return bytes;
}

void write(const fs::path& path, const Bytes& bytes) {
    if (const std::error_code error = kelvra2::platform::replace_file_atomically(path, bytes)) {
        throw std::runtime_error("Cannot write " + path.string() + ": " + error.message());
    }
}

void iso_seeds(const fs::path& out, const std::vector<fs::path>& images) {
    write(out / "base", {kBaseImage});
    for (const fs::path& image : images) {
        const Bytes bytes = read(image);
        if (bytes.size() <= kSystemArea) throw std::runtime_error(image.string() + " is no disc image");
        Bytes seed = {kRawImage};
        seed.insert(seed.end(), bytes.begin() + kSystemArea, bytes.end());
        write(out / image.filename(), seed);
    }
}

void param_sfo_seeds(const fs::path& out) {
    const fs::path stick = out / "memstick";
    fs::remove_all(stick);
    struct Save {
        const char* name;
        std::optional<u::Block> key;
    };
    const Save saves[] = {
        {"PLAIN", std::nullopt},
        {"KEYED", u::Block{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
    };
    for (const Save& save : saves) {
        const u::SaveRequest request{"GAME00001", save.name, "DATA.BIN", save.key, 5};
        u::SaveContents contents;
        contents.data = Bytes(100, 0x5A);
        contents.title = "Title";
        contents.savedata_title = "Save title";
        contents.detail = "Detail";
        contents.parental_level = 3;
        std::string error;
        if (!u::write_save_slot(stick, request, contents, error)) throw std::runtime_error(error);
        write(out / (std::string(save.name) + ".SFO"),
              read(stick / "PSP/SAVEDATA" / ("GAME00001" + std::string(save.name)) / "PARAM.SFO"));
    }
    fs::remove_all(stick);
}

// The file contents of the first executable loadable segment: the words the
// translator decodes.
Bytes code_of(const fs::path& path) {
    const Bytes bytes = read(path);
    const quennivar::ElfImage image(bytes, path.string());
    for (const quennivar::ElfProgramHeader& h : image.program_headers()) {
        if (h.p_type != quennivar::kElfProgramLoad || (h.p_flags & 1) == 0) continue;
        return Bytes(bytes.begin() + h.p_offset, bytes.begin() + h.p_offset + h.p_filesz);
    }
    throw std::runtime_error(path.string() + " has no executable segment");
}

// The translator fuzzer reads at most two units of words.
void code_seeds(const fs::path& out, const fs::path& file) {
    constexpr std::size_t kPiece = 2 * 4096;
    const Bytes code = code_of(file);
    for (std::size_t at = 0, n = 0; at < code.size(); at += kPiece, ++n) {
        const Bytes piece(code.begin() + at, code.begin() + std::min(code.size(), at + kPiece));
        write(out / (file.filename().string() + "." + std::to_string(n)), piece);
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 3) throw std::runtime_error("usage: fuzz_seeds copy|iso|param-sfo|code <out-dir> [file...]");
        const std::string kind = argv[1];
        const fs::path out = argv[2];
        const std::vector<fs::path> files(argv + 3, argv + argc);
        fs::create_directories(out);
        if (kind == "copy") {
            for (const fs::path& file : files) write(out / file.filename(), read(file));
        } else if (kind == "iso") {
            iso_seeds(out, files);
        } else if (kind == "code") {
            for (const fs::path& file : files) code_seeds(out, file);
        } else if (kind == "param-sfo") {
            param_sfo_seeds(out);
        } else {
            throw std::runtime_error("unknown seed kind " + kind);
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "fuzz_seeds: " << error.what() << '\n';
        return 1;
    }
}
