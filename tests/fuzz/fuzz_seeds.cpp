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
//   fuzz_seeds ge-lists <out-dir>          display lists as the renderer tests
//                                          write them: sprites, textures,
//                                          lighting, skinning, patches,
//                                          transfers and list flow
//   fuzz_seeds textures <out-dir>          every texture format, CLUT mode and
//                                          swizzle, in the texture fuzzer's form
//   fuzz_seeds atrac <out-dir> <file>...   sounds as the ATRAC tests write
//                                          them, and the given files, in the
//                                          ATRAC fuzzer's form
//   fuzz_seeds movie <out-dir> <clip>...   each H.264 clip packed as a movie
//                                          with silent audio
//   fuzz_seeds sas <out-dir>               mixer calls over VAG data as the SAS
//                                          tests encode it
//   fuzz_seeds input-script <out-dir>      scripts and live-input lines
//   fuzz_seeds settings <out-dir>          settings files as the program saves
//                                          them, and as a player edits them

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "display/host_settings.hpp"
#include "media/sas/sas_core.hpp"
#include "platform/system/files.hpp"
#include "runtime/elf_image.hpp"
#include "services/savedata/save_files.hpp"
#include "tests/fuzz/fuzz_inputs.hpp"
#include "tests/graphics/ge/support/ge_commands.hpp"
#include "tests/media/movie/support/movie_packer.hpp"
#include "tests/media/sas/support/vag_writer.hpp"
#include "tests/media/support/atrac_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace u = kelvra2::utility;
using Bytes = std::vector<std::uint8_t>;

// The ISO fuzzer takes an input whose first byte is odd as an image from
// block 16 on; one even byte alone stands for its own base image.
constexpr std::uint8_t kRawImage = 1;
constexpr std::uint8_t kBaseImage = 0;
// The first 16 blocks of 2048 bytes, 32768 in all, which iso_seeds leaves out of every image seed.
// The fuzzer's raw form starts at block 16, so a seed that kept them would have all its data
// shifted.
constexpr std::size_t kSystemArea = 16 * 2048;

// Failures here and in write() leave as exceptions that carry the path, so the seed makers need no
// error paths of their own and main turns them into exit code 1.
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

// The output takes only the file name of each image, so images from different directories need
// distinct names, and none may be called base.
void iso_seeds(const fs::path& out, const std::vector<fs::path>& images) {
    write(out / "base", {kBaseImage});
    for (const fs::path& image : images) {
        const Bytes bytes = read(image);
        // An image of exactly 32768 bytes is refused too, for nothing would follow the marker
        // byte. The check must also come before the copy, which starts kSystemArea bytes into the
        // image.
        if (bytes.size() <= kSystemArea) throw std::runtime_error(image.string() + " is no disc image");
        Bytes seed = {kRawImage};
        seed.insert(seed.end(), bytes.begin() + kSystemArea, bytes.end());
        write(out / image.filename(), seed);
    }
}

// Lets the real save writer build whole slots in a scratch memory stick under the output
// directory, then keeps just the PARAM.SFO of each. The two saves take the same path apart from
// their name and the optional key.
void param_sfo_seeds(const fs::path& out) {
    const fs::path stick = out / "memstick";
    // A run that threw before the last line leaves its stick behind, so old slots are cleared
    // before new ones are written.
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
        // The slot's directory is the game id joined to the save name without a separator, so
        // PLAIN is read back from PSP/SAVEDATA/GAME00001PLAIN/PARAM.SFO and becomes PLAIN.SFO.
        write(out / (std::string(save.name) + ".SFO"),
              read(stick / "PSP/SAVEDATA" / ("GAME00001" + std::string(save.name)) / "PARAM.SFO"));
    }
    // The scratch stick lies inside the seed directory, so it has to go or its other save files
    // would remain among the seeds.
    fs::remove_all(stick);
}

// The file contents of the first executable loadable segment: the words the
// translator decodes.
Bytes code_of(const fs::path& path) {
    const Bytes bytes = read(path);
    const quennivar::ElfImage image(bytes, path.string());
    for (const quennivar::ElfProgramHeader& h : image.program_headers()) {
        // Bit 0 of p_flags is the ELF execute permission; data segments and headers of other types
        // are passed over.
        if (h.p_type != quennivar::kElfProgramLoad || (h.p_flags & 1) == 0) continue;
        // p_filesz counts the bytes stored in the file, so memory that a loader would fill with
        // zeros after them is not part of the seed. Later executable segments are ignored.
        return Bytes(bytes.begin() + h.p_offset, bytes.begin() + h.p_offset + h.p_filesz);
    }
    throw std::runtime_error(path.string() + " has no executable segment");
}

// The translator fuzzer reads at most two units of words.
void code_seeds(const fs::path& out, const fs::path& file) {
    // A unit is 4096 bytes here, so a piece is 8192 bytes or 2048 instruction words.
    constexpr std::size_t kPiece = 2 * 4096;
    const Bytes code = code_of(file);
    // The piece number becomes the file's suffix, and the last piece may be short: 20000 bytes of
    // code give .0 and .1 of 8192 bytes and .2 of 3616. An empty segment writes nothing.
    for (std::size_t at = 0, n = 0; at < code.size(); at += kPiece, ++n) {
        const Bytes piece(code.begin() + at, code.begin() + std::min(code.size(), at + kPiece));
        write(out / (file.filename().string() + "." + std::to_string(n)), piece);
    }
}

// ---- Display lists ----

// A list at the start of the input and its data after it, at the addresses
// the fuzzer puts them.
class ListSeed {
public:
    // The room for commands: 0x800 bytes hold 512 words, two of which bytes() needs for the
    // closing commands. place() hands out addresses based on this offset before the list is
    // complete, so it has to be fixed in advance.
    static constexpr std::uint32_t kDataOffset = 0x800;

    // Commands run in the order they are added, so state has to be added before the draw that uses
    // it.
    void add(std::uint32_t opcode, std::uint32_t argument) {
        words_.push_back(kelvra2::test::ge_commands::command(opcode, argument));
    }
    void add_float(std::uint32_t opcode, float value) {
        add(opcode, kelvra2::test::ge_commands::float_argument(value));
    }
    void add_floats(std::uint32_t opcode, std::initializer_list<float> values) {
        for (const float value : values) add_float(opcode, value);
    }
    // The guest address of bytes placed in the data.
    std::uint32_t place(const Bytes& bytes) {
        // The address is taken before the bytes go in, so it is where they start. Every block is
        // padded to a multiple of 16, which keeps the next one aligned: after a first block of 20
        // bytes, the second starts 32 bytes into the data.
        const std::uint32_t address =
            kelvra2::fuzz::kGeListAddress + kDataOffset + static_cast<std::uint32_t>(data_.size());
        data_.insert(data_.end(), bytes.begin(), bytes.end());
        while (data_.size() % 16 != 0) data_.push_back(0);
        return address;
    }
    // A command argument has 24 bits, so an address travels in two parts. For 0x08900800, command
    // 0x10 carries 0x080000, the upper bits, and 0x01 carries 0x900800. The upper part goes first
    // because the second command is completed with it.
    void at(std::uint32_t address) {
        add(0x10, (address >> 8) & 0x0F0000);
        add(0x01, address & 0xFFFFFF);
    }
    // Places the vertices and adds the command that starts the draw last, when address and type
    // are set. The count shares its argument with the primitive and must fit in 16 bits; with an
    // indexed type it counts indices, not vertices.
    void draw(std::uint32_t primitive, std::uint32_t type, const Bytes& vertices, std::uint32_t count) {
        at(place(vertices));
        add(0x12, type);
        add(0x04, primitive << 16 | count);
    }
    // Sizes are given as powers of two: width_log2 5 and height_log2 4 mean 32 by 16 texels. The
    // top address byte shares a command with the buffer width, which is in texels. Swizzling is
    // not touched here, so a caller that wants it adds 0xC2 itself.
    void texture(std::uint32_t address, std::uint32_t format, std::uint32_t width_log2, std::uint32_t height_log2,
                 std::uint32_t buffer_width) {
        add(0x1E, 1);
        add(0xA0, address & 0xFFFFFF);
        add(0xA8, (address >> 24) << 16 | buffer_width);
        add(0xB8, width_log2 | height_log2 << 8);
        add(0xC3, format);
    }
    // The address commands come before 0xC4, which loads the palette from that address. Its
    // argument counts blocks of 32 bytes, so 16 colours of 4 bytes take 2 blocks. The 0xFF from
    // bit 8 on is the index mask and lets all eight index bits through.
    void clut(std::uint32_t address, std::uint32_t format, std::uint32_t blocks) {
        add(0xB0, address & 0xFFFFFF);
        add(0xB1, (address >> 24) << 16);
        add(0xC4, blocks);
        add(0xC5, format | 0xFF << 8);
    }
    // A viewport and matrices that put clip space on the screen.
    void transform() {
        // Scale, then centre, for x, y and z. An x of -1 lands at 2048 - 240 = 1808 and an x of 1
        // at 2288; the negative y scale turns the picture so that y = 1 is the top row. Depth runs
        // from 0 to 65535.
        add_floats(0x42, {240.0f});
        add_floats(0x43, {-136.0f});
        add_floats(0x44, {32767.5f});
        add_floats(0x45, {2048.0f});
        add_floats(0x46, {2048.0f});
        add_floats(0x47, {32767.5f});
        // The screen offsets have four fraction bits, hence the shift. Taking 1808 from x and 1912
        // from y moves the viewport's corner to pixel 0, 0 and its far corner to 480, 272.
        add(0x4C, (2048 - 240) << 4);
        add(0x4D, (2048 - 136) << 4);
        for (const std::uint32_t select : {0x3Au, 0x3Cu}) {
            // Sets the matrix's write position to its first entry; the data command, numbered one
            // higher, then stores one entry after another.
            add(select, 0);
            for (int i = 0; i < 12; ++i) add_float(select + 1, i % 4 == i / 3 % 4 && i % 3 == i / 3 ? 1.0f : 0.0f);
        }
        add(0x3E, 0);
        // The entries 0, 5, 10 and 15 are the diagonal, so the projection is the identity and
        // leaves clip space equal to view space.
        for (int i = 0; i < 16; ++i) add_float(0x3F, i % 5 == 0 ? 1.0f : 0.0f);
    }
    // Closes the list with finish and end, then lays out commands, padding and data. It adds to
    // the list itself, so it is to be called once, after everything else.
    Bytes bytes() {
        add(0x0F, 0);
        add(0x0C, 0);
        Bytes out;
        for (const std::uint32_t word : words_) kelvra2::fuzz::put32(out, word);
        // This has to be tested before the resize, which would silently cut the surplus commands
        // off. A list of exactly 512 words still fits.
        if (out.size() > kDataOffset) throw std::runtime_error("display list seed too long");
        // Zero words are NOPs, and the end command stops the list before them. The padding puts
        // the data exactly where place() said it would be.
        out.resize(kDataOffset, 0);
        out.insert(out.end(), data_.begin(), data_.end());
        return out;
    }

private:
    std::vector<std::uint32_t> words_;
    Bytes data_;
};

// Fields of the vertex type word: texture coordinates from bit 0, colour from 2, normal from 5,
// position from 7, weights from 9, indices from 11. Float texture coordinates, 8888 colour, float
// position and through mode together give 0x80019F. Whatever the order of the flags, a vertex
// stores weights, texture coordinates, colour, normal and position in that order.
constexpr std::uint32_t kTexFloat = 3;
constexpr std::uint32_t kTex16 = 2;
constexpr std::uint32_t kColor8888 = 7 << 2;
constexpr std::uint32_t kColor565 = 4 << 2;
constexpr std::uint32_t kNormalFloat = 3 << 5;
constexpr std::uint32_t kPositionFloat = 3 << 7;
constexpr std::uint32_t kPosition16 = 2 << 7;
constexpr std::uint32_t kWeightFloat = 3 << 9;
constexpr std::uint32_t kIndex16 = 2 << 11;
// Through mode takes positions as screen pixels and texture coordinates as texels, so lists that
// use it need no transform().
constexpr std::uint32_t kThrough = 1u << 23;

Bytes floats(std::initializer_list<float> values) {
    Bytes out;
    for (const float value : values) {
        std::uint32_t bits;
        std::memcpy(&bits, &value, 4);
        kelvra2::fuzz::put32(out, bits);
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes words32(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (const std::uint32_t value : values) kelvra2::fuzz::put32(out, value);
    return out;
}

// Through-mode sprites over a swizzled 4-bit palette texture.
Bytes palette_sprites() {
    ListSeed list;
    // 32 by 16 texels at 4 bits each make 256 bytes.
    Bytes texels(16 * 16);
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<std::uint8_t>(i * 7);
    Bytes palette;
    for (std::uint32_t i = 0; i < 16; ++i) kelvra2::fuzz::put32(palette, 0xFF000000u | i * 0x101010u);
    list.texture(list.place(texels), 4, 5, 4, 32);
    list.add(0xC2, 1);
    list.clut(list.place(palette), 3, 2);
    list.add(0xC9, 3 | 1 << 8);
    // A sprite is given by two opposite corners, so two vertices of 24 bytes draw the whole 32 by
    // 16 rectangle, one texel to a pixel.
    list.draw(6, kTexFloat | kColor8888 | kPositionFloat | kThrough,
              concat({floats({0, 0}), words32({0xFFFFFFFF}), floats({0, 0, 0}), floats({32, 16}), words32({0xFFFFFFFF}),
                      floats({32, 16, 0})}),
              2);
    return list.bytes();
}

// Indexed 16-bit triangles, transformed, with a 16-bit 5:6:5 texture.
Bytes indexed_triangles() {
    ListSeed list;
    list.transform();
    Bytes texels(8 * 8 * 2);
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<std::uint8_t>(i * 13);
    list.texture(list.place(texels), 0, 3, 3, 8);
    Bytes vertices;
    const std::int16_t corners[4][2] = {{-20000, -20000}, {20000, -20000}, {-20000, 20000}, {20000, 20000}};
    for (const auto& corner : corners) {
        // Maps the signed position onto an unsigned texture coordinate: -20000 becomes 12768 / 4 =
        // 3192, and 20000 becomes 52768 / 4 = 13192. With the colour and three position values a
        // vertex takes 12 bytes.
        kelvra2::fuzz::put16(vertices, static_cast<std::uint16_t>(corner[0] + 32768) / 4);
        kelvra2::fuzz::put16(vertices, static_cast<std::uint16_t>(corner[1] + 32768) / 4);
        kelvra2::fuzz::put16(vertices, 0xF81F);
        kelvra2::fuzz::put16(vertices, static_cast<std::uint16_t>(corner[0]));
        kelvra2::fuzz::put16(vertices, static_cast<std::uint16_t>(corner[1]));
        kelvra2::fuzz::put16(vertices, 0);
    }
    Bytes indices;
    for (const std::uint16_t index : {0, 1, 2, 2, 1, 3}) kelvra2::fuzz::put16(indices, index);
    // The index address needs the upper bits from 0x10 as well. It is sent before draw(), which
    // sets 0x10 anew for the vertices and then starts drawing at once.
    const std::uint32_t index_address = list.place(indices);
    list.add(0x10, (index_address >> 8) & 0x0F0000);
    list.add(0x02, index_address & 0xFFFFFF);
    // Six indices are drawn from four vertices; the two triangles share the edge between vertices
    // 1 and 2.
    list.draw(3, kTex16 | kColor565 | kPosition16 | kIndex16, vertices, 6);
    return list.bytes();
}

// Lit triangles: normals, four lights of every kind, material colours.
Bytes lit_triangles() {
    ListSeed list;
    list.transform();
    list.add(0x17, 1);
    list.add(0x55, 0x102030);
    list.add(0x56, 0xC0C0C0);
    list.add(0x57, 0xFFFFFF);
    list.add_float(0x5B, 8.0f);
    for (std::uint32_t n = 0; n < 4; ++n) {
        list.add(0x18 + n, 1);
        // The four lights get the arguments 0x000, 0x101, 0x002 and 0x100, so both fields vary
        // from light to light.
        list.add(0x5F + n, n % 3 | (n % 2) << 8);
        // Each light has three registers for its position, so light n starts at 0x63 + 3n and the
        // last one ends at 0x6E. The light colours below follow the same stride.
        list.add_floats(0x63 + 3 * n, {1.0f, 0.5f, -1.0f});
        list.add(0x90 + 3 * n, 0x806040);
        list.add(0x91 + 3 * n, 0xFFFFFF);
    }
    list.draw(3, kNormalFloat | kPositionFloat,
              concat({floats({0, 0, 1, -0.5f, -0.5f, 0}), floats({0, 0, 1, 0.5f, -0.5f, 0}),
                      floats({0, 0.7f, 0.7f, 0, 0.5f, 0})}),
              3);
    return list.bytes();
}

// Skinned vertices with two bone weights, and two morph targets.
Bytes skinned_morph() {
    ListSeed list;
    list.transform();
    for (std::uint32_t bone = 0; bone < 2; ++bone) {
        // The write position counts matrix entries, 12 to a bone, so bone 1 starts at entry 12.
        list.add(0x2A, bone * 12);
        // Bone 0 has ones at entries 0, 4 and 8 and zeros elsewhere, which is the identity. Bone 1
        // has 0.1 in place of the zeros, so blending the two bones really changes the vertices.
        for (int i = 0; i < 12; ++i) list.add_float(0x2B, i % 4 == 0 ? 1.0f : 0.1f * static_cast<float>(bone));
    }
    list.add_float(0x2C, 0.25f);
    list.add_float(0x2D, 0.75f);
    // Both counts are stored less one: the 1 at bit 14 means two weights, the 1 at bit 18 two
    // morph targets.
    const std::uint32_t type = kWeightFloat | 1 << 14 | 1 << 18 | kPositionFloat;
    Bytes vertices;
    for (int morph = 0; morph < 2; ++morph) {
        for (const float x : {-0.5f, 0.5f, 0.0f}) {
            vertices = concat({vertices, floats({0.5f, 0.5f, x, x * 0.5f + static_cast<float>(morph) * 0.1f, 0})});
        }
    }
    // The count stays 3 although six records of 20 bytes are placed, because each vertex takes one
    // record for each morph target.
    list.draw(3, type, vertices, 3);
    return list.bytes();
}

// A Bezier patch and a spline, with texture coordinates generated.
Bytes patches() {
    ListSeed list;
    list.transform();
    Bytes points;
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            // Each control point is a colour and a position, 16 bytes. The colour's low byte goes
            // up to 3 * 60 + 3 * 4 = 192 and so never spills into the next channel. One inner
            // point is lifted to z = 0.5 to keep the patch from being flat.
            points = concat({points, words32({0xFF000000u | static_cast<std::uint32_t>(row * 60 + column * 4)}),
                             floats({-1.0f + 0.6f * static_cast<float>(column), 1.0f - 0.6f * static_cast<float>(row),
                                     column == 1 && row == 1 ? 0.5f : 0.0f})});
        }
    }
    list.at(list.place(points));
    list.add(0x12, kColor8888 | kPositionFloat);
    list.add(0x36, 6 | 6 << 8);
    list.add(0x37, 0);
    // Starts the Bezier patch with 4 by 4 points; the vertex address, type and subdivision above
    // must be set by then.
    list.add(0x05, 4 | 4 << 8);
    Bytes grid;
    for (int i = 0; i < 25; ++i) {
        grid =
            concat({grid, words32({0xFF00FF00u | static_cast<std::uint32_t>(i)}),
                    floats({-1.0f + 0.5f * static_cast<float>(i % 5), -1.0f + 0.5f * static_cast<float>(i / 5), 0})});
    }
    // Only the vertex address changes. The type and subdivision set for the first patch still
    // hold, so the 5 by 5 grid uses the same 16-byte layout.
    list.at(list.place(grid));
    list.add(0xC0, 1);  // texture coordinates from the patch parameters
    list.add(0x06, 5 | 5 << 8 | 1 << 16 | 2 << 18);
    return list.bytes();
}

// A block transfer, a clear, and list flow: a call into a sub-list that
// returns, a signal that continues and the finish.
Bytes transfers_and_flow() {
    ListSeed list;
    // With rows of 16 pixels of 4 bytes, the source has 4 rows and the target 8, enough for the
    // rectangle copied below.
    const std::uint32_t source = list.place(Bytes(64 * 4, 0x5A));
    const std::uint32_t target = list.place(Bytes(16 * 8 * 4, 0));
    list.add(0xB2, source & 0xFFFFFF);
    list.add(0xB3, (source >> 24) << 16 | 16);
    list.add(0xB4, target & 0xFFFFFF);
    list.add(0xB5, (target >> 24) << 16 | 16);
    list.add(0xEB, 0);
    // Coordinates are packed with y from bit 10 on, so the copy goes to x = 2, y = 1, which is (16
    // + 2) * 4 = 72 bytes into the target.
    list.add(0xEC, 2 | 1 << 10);
    // The size is stored less one: 7 and 3 mean 8 by 4 pixels. The copy ends in target row 4 of 0
    // to 7.
    list.add(0xEE, 7 | 3 << 10);
    // Starts the transfer, so it follows all its parameters; the 1 selects pixels of 4 bytes.
    list.add(0xEA, 1);
    Bytes sub;
    for (const std::uint32_t word : {kelvra2::test::ge_commands::command(0xD3, 1 | 7 << 8),
                                     kelvra2::test::ge_commands::command(0xD3, 0), kelvra2::test::ge_commands::ret()}) {
        kelvra2::fuzz::put32(sub, word);
    }
    // The sub-list lies in the data area, away from the main list, and is reached only by the
    // call. Its own return command brings control back to the signal.
    const std::uint32_t called = list.place(sub);
    list.add(0x10, (called >> 8) & 0x0F0000);
    list.add(0x0A, called & 0xFFFFFC);
    list.add(0x0E, 2 << 16 | 7);
    // This end belongs to the signal before it. bytes() adds the finish and the end that close the
    // list.
    list.add(0x0C, 0);
    return list.bytes();
}

// Block-compressed textures of the three kinds on sprites.
Bytes compressed_textures() {
    ListSeed list;
    for (const std::uint32_t format : {8u, 9u, 10u}) {
        // An 8 by 8 texture has four blocks of 4 by 4 texels. Format 8 takes 8 bytes for each, 32
        // in all; the other two take 16, so 64.
        Bytes blocks(format == 8 ? 8 * 4 : 16 * 4);
        for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<std::uint8_t>(i * 29 + format);
        list.texture(list.place(blocks), format, 3, 3, 8);
        list.draw(6, kTexFloat | kPositionFloat | kThrough,
                  concat({floats({0, 0, 0, 0, 0}), floats({8, 8, 16, 16, 0})}), 2);
    }
    return list.bytes();
}

void ge_list_seeds(const fs::path& out) {
    const std::pair<const char*, Bytes> seeds[] = {
        {"palette_sprites", palette_sprites()},
        {"indexed_triangles", indexed_triangles()},
        {"lit_triangles", lit_triangles()},
        {"skinned_morph", skinned_morph()},
        {"patches", patches()},
        {"transfers_and_flow", transfers_and_flow()},
        {"compressed_textures", compressed_textures()},
    };
    for (const auto& [name, bytes] : seeds) write(out / name, bytes);
}

// ---- Textures ----

void texture_seeds(const fs::path& out) {
    using kelvra2::fuzz::TextureHeader;
    Bytes data(0x1000);
    // i * 37 alone would repeat every 256 bytes; adding i / 256 makes each following stretch of
    // 256 differ.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + i / 256);
    struct Seed {
        const char* name;
        TextureHeader header;
    };
    // All seeds share the same data, so only the header decides how it is read. In
    // rgba8888_padded_rows, for instance, rows of 1 << 3 = 8 texels lie 12 texels apart, so four
    // are skipped after each. The CLUT values are packed as in ListSeed::clut, with the format
    // lowest and the mask from bit 8.
    const Seed seeds[] = {
        {"rgb565", {0, 4, 3, 0, 16, 0, 0, 0, 0}},
        {"rgba5551_swizzled", {1, 3, 3, 1, 8, 0, 0, 0, 0}},
        {"rgba4444", {2, 2, 2, 0, 0, 0, 0, 0, 0}},
        {"rgba8888_padded_rows", {3, 3, 2, 0, 12, 0, 0, 0, 0}},
        {"clut4_8888", {4, 5, 4, 0, 32, 3 | 0xFF << 8, 0, 0, 0x800}},
        {"clut8_565_shift_mask", {5, 4, 4, 1, 16, 0 | 2 << 2 | 0x3F << 8 | 1 << 16, 0, 0, 0x400}},
        {"clut16_5551", {6, 3, 3, 0, 8, 1 | 0xFF << 8, 0, 0, 0x200}},
        {"clut32_4444", {7, 2, 3, 1, 4, 2 | 0xFF << 8, 0, 0, 0x100}},
        {"dxt1", {8, 3, 3, 0, 8, 0, 0, 0, 0}},
        {"dxt3", {9, 3, 2, 0, 8, 0, 0, 0, 0}},
        {"dxt5", {10, 2, 3, 0, 4, 0, 0, 0, 0}},
        {"end_of_ram", {3, 6, 6, 0, 64, 0, 1, 0xF000, 0}},
        {"end_of_edram", {5, 5, 5, 0, 32, 3 | 0xFF << 8, 2, 0xFC00, 0x300}},
    };
    for (const Seed& seed : seeds) write(out / seed.name, kelvra2::fuzz::texture_input(seed.header, data));
}

// ---- ATRAC ----

// The ATRAC fuzzer's form: a control byte, then the file.
Bytes atrac_input(std::uint8_t control, const Bytes& file) {
    Bytes input = {control};
    input.insert(input.end(), file.begin(), file.end());
    return input;
}

void atrac_seeds(const fs::path& out, const std::vector<fs::path>& files) {
    namespace t = kelvra2::test;
    t::AtracSound looped;
    looped.fact_total = 2048 * 5;
    looped.fact_offset = 368;
    looped.loop_start = 1024;
    looped.loop_end = 2048 * 4;
    // An ATRAC3plus frame holds 2048 samples. Five would give just the 10240 of the total, but 368
    // are skipped first, so a sixth is needed.
    looped.frames = t::silent_atrac3plus_frames(6, looped.block_align);
    t::AtracSound mono;
    mono.channels = 1;
    mono.block_align = 192;
    mono.frames = t::silent_atrac3plus_frames(3, mono.block_align);
    t::AtracSound atrac3;
    atrac3.atrac3plus = false;
    atrac3.block_align = 192;
    atrac3.fact_total = 1024 * 3;
    // ATRAC3 frames hold 1024 samples, so four of them leave one frame beyond the stated total of
    // 3072.
    for (int i = 0; i < 4; ++i) atrac3.frames.push_back(t::atrac3_frame(192, 2, {true, false}));
    write(out / "looped_all_on_memory", atrac_input(0x30, t::atrac_file(looped)));
    write(out / "looped_streamed", atrac_input(0x01, t::atrac_file(looped)));
    write(out / "mono_small_buffer", atrac_input(0x22, t::atrac_file(mono)));
    write(out / "atrac3", atrac_input(0x14, t::atrac_file(atrac3)));
    for (const fs::path& file : files) {
        const Bytes bytes = read(file);
        // The control byte counts towards the fuzzer's limit, hence the + 1. A file that is too
        // large is left out without an error.
        if (bytes.size() + 1 > kelvra2::fuzz::kAtracMaxInput) continue;
        write(out / file.filename(), atrac_input(0x10, bytes));
        write(out / (file.filename().string() + ".streamed"), atrac_input(0x02, bytes));
    }
}

// ---- Movies ----

void movie_seeds(const fs::path& out, const std::vector<fs::path>& clips) {
    namespace m = kelvra2::test::movie;
    for (const fs::path& clip : clips) {
        m::MovieOptions options;
        // Every movie gets three audio frames, however long its clip is.
        for (int i = 0; i < 3; ++i) options.audio_frames.push_back(m::silent_atrac_frame());
        write(out / (clip.stem().string() + ".pmf"), m::psmf_movie(read(clip), options));
    }
}

// ---- SAS ----

void sas_seeds(const fs::path& out) {
    using namespace kelvra2::fuzz;
    std::vector<std::int16_t> tone(28 * 12);
    // A sawtooth from -30000 to 39 * 1500 - 30000 = 28500, within 16 bits. The sum is unsigned and
    // wraps below zero; the cast brings the negative value back.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>((i % 40) * 1500 - 30000);
    Bytes vag = kelvra2::sas::test::encode_vag(tone);
    const std::uint32_t size = static_cast<std::uint32_t>(vag.size());
    // The mixer is set up first and the voice gets its data, pitch, volumes and envelope before
    // key-on. The second mix follows key-off, so that the release is heard too.
    const std::vector<SasCallInput> plain = {
        {kSasInit, 0, {256, 32, 0, 44100}},
        {kSasSetVag, 0, {0, size, 0, 0}},
        {kSasSetPitch, 0, {0x1000, 0, 0, 0}},
        {kSasSetVolumes, 0, {0x1000, 0x800, 0x400, 0x400}},
        {kSasEnvelopeWords, 0, {0x000F, 0x1FC0, 0, 0}},
        {kSasKeyOn, 0, {0, 0, 0, 0}},
        {kSasMix, 0, {0, 0, 0, 0}},
        {kSasKeyOff, 0, {0, 0, 0, 0}},
        {kSasMixAdding, 0, {0, 0x800, 0x800, 0}},
        {kSasEndFlags, 0, {0, 0, 0, 0}},
    };
    write(out / "one_voice", sas_input(vag, plain));

    // A looping voice at double pitch, a noise voice, envelope rates and
    // modes, and the reverb on the wet path.
    vag[1] = kelvra2::sas::vag_flags::kLoopStart;
    // VAG blocks are 16 bytes with their flags in the second byte, so the last block's flags lie
    // at size - 16 + 1. The edits come after one_voice is written, which therefore keeps the
    // unlooped data.
    vag[vag.size() - 15] = kelvra2::sas::vag_flags::kLoopEnd | kelvra2::sas::vag_flags::kRepeat;
    // Voices 3 and 7 are used, and the pause mask 0x88 has just their two bits. The three mixes
    // run with the voices playing, with them paused, and after the grain grows from 512 to 2048.
    const std::vector<SasCallInput> busy = {
        {kSasInit, 0, {512, 32, 0, 44100}},
        {kSasSetVag, 3, {0, size, 1, 0}},
        {kSasSetPitch, 3, {0x2000, 0, 0, 0}},
        {kSasSetVolumes, 3, {0x1000, 0x1000, 0x1000, 0x1000}},
        {kSasEnvelopeRates, 3, {0xF, 0x100000, 0x2000, 0x10}},
        {kSasEnvelopeModes, 3, {0xF, 1, 5, 3}},
        {kSasSustainLevel, 3, {0x20000000, 0, 0, 0}},
        {kSasSetNoise, 7, {20, 0, 0, 0}},
        {kSasSetVolumes, 7, {0x300, 0x300, 0, 0}},
        {kSasKeyOn, 3, {0, 0, 0, 0}},
        {kSasKeyOn, 7, {0, 0, 0, 0}},
        {kSasEffectType, 0, {4, 0, 0, 0}},
        {kSasEffectParameters, 0, {0x40, 0x40, 0, 0}},
        {kSasEffectVolumes, 0, {0x1000, 0x1000, 0, 0}},
        {kSasEffectPaths, 0, {1, 1, 0, 0}},
        {kSasMix, 0, {0, 0, 0, 0}},
        {kSasSetPause, 0, {0x88, 1, 0, 0}},
        {kSasMix, 0, {0, 0, 0, 0}},
        {kSasEnvelopeHeight, 3, {0, 0, 0, 0}},
        {kSasSetGrain, 0, {2048, 0, 0, 0}},
        {kSasMix, 0, {0, 0, 0, 0}},
    };
    write(out / "loop_noise_reverb", sas_input(vag, busy));
}

// ---- Input scripts and settings ----

void text_seeds(const fs::path& out, std::initializer_list<std::pair<const char*, std::string>> seeds) {
    // The text goes out byte for byte, without a terminating zero.
    for (const auto& [name, text] : seeds) write(out / name, Bytes(text.begin(), text.end()));
}

void input_script_seeds(const fs::path& out) {
    text_seeds(out, {
                        {"script", "2.5:START;3:-;4:CROSS+STICKUP\n"},
                        {"every_name",
                         "0:SELECT+START+UP+RIGHT+DOWN+LEFT;0.25:L+R+TRIANGLE+CIRCLE+CROSS+SQUARE;"
                         "1:STICKLEFT+STICKUP;1.5:STICKRIGHT+STICKDOWN;2:\n"},
                        {"live_lines",
                         "\nCROSS+UP\n\n-\nSTEP 3 CIRCLE\nSTEP 3 CIRCLE\nSTEP 3 CIRCLE\nSTEP 3 "
                         "CIRCLE\nPAUSE\nTRIANGLE\n"},
                        {"bad_step", "1:CROSS\nSTEP 0 CROSS\nSTEP 3601 CROSS\nSTEP 2 CROSS EXTRA\nSTEP 2\n"},
                    });
}

void settings_seeds(const fs::path& out) {
    namespace d = kelvra2::display;
    d::HostSettings defaults;
    d::HostSettings changed;
    changed.window_mode = 2;
    changed.width = 2560;
    changed.height = 1440;
    changed.aspect = 6;
    changed.render_percent = 150;
    changed.engine_fps = 120;
    changed.hdr = 1;
    changed.input.key[3] = 'W';
    changed.input.pad[2] = 14;
    changed.input.menu_repeat_ms = 120;
    std::string error;
    // The pairs hold pointers because an initializer list would otherwise copy both settings
    // objects.
    for (auto& [name, settings] : {std::pair<const char*, d::HostSettings*>{"defaults.ini", &defaults},
                                   std::pair<const char*, d::HostSettings*>{"changed.ini", &changed}}) {
        if (!d::save_settings(out / name, *settings, error)) throw std::runtime_error(error);
    }
    // Mixes what a hand edit can bring: Windows line ends, stray spaces, a foreign section,
    // numbers followed by letters, and width given twice, the second time too large for 32 bits.
    text_seeds(out, {
                        {"edited.ini",
                         "# by hand\r\n[host]\r\n  width = 1280 \r\nheight=720\n[other]\nvsync=false\n"
                         "graphics_backend=D3D11\nkey_3=999\nkey_16=1\npad_x=2\nvolume=250\n"
                         "render_scale=0\nfps_cap=60fps\nwidth=99999999999\n"},
                    });
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 3) throw std::runtime_error("usage: fuzz_seeds <kind> <out-dir> [file...]");
        const std::string kind = argv[1];
        const fs::path out = argv[2];
        // Empty when no files are given. The kinds that only convert files then write nothing,
        // while iso still writes its base and atrac its own sounds.
        const std::vector<fs::path> files(argv + 3, argv + argc);
        // The seed makers write straight into this directory, so it has to exist before any of
        // them runs.
        fs::create_directories(out);
        if (kind == "copy") {
            for (const fs::path& file : files) write(out / file.filename(), read(file));
        } else if (kind == "iso") {
            iso_seeds(out, files);
        } else if (kind == "code") {
            for (const fs::path& file : files) code_seeds(out, file);
        } else if (kind == "param-sfo") {
            param_sfo_seeds(out);
        } else if (kind == "ge-lists") {
            ge_list_seeds(out);
        } else if (kind == "textures") {
            texture_seeds(out);
        } else if (kind == "atrac") {
            atrac_seeds(out, files);
        } else if (kind == "movie") {
            movie_seeds(out, files);
        } else if (kind == "sas") {
            sas_seeds(out);
        } else if (kind == "input-script") {
            input_script_seeds(out);
        } else if (kind == "settings") {
            settings_seeds(out);
        } else {
            throw std::runtime_error("unknown seed kind " + kind);
        }
        return 0;
    } catch (const std::exception& error) {
        // Seeds written before the failure stay in the output directory; the exit code is what
        // tells the caller that the set is incomplete.
        std::cerr << "fuzz_seeds: " << error.what() << '\n';
        return 1;
    }
}
