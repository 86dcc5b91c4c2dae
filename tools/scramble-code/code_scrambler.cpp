#include "tools/scramble-code/code_scrambler.hpp"

#include <algorithm>
#include <random>

#include "runtime/bytes.hpp"
#include "runtime/elf_image.hpp"
#include "runtime/error.hpp"

namespace kelvra2::scramble {
namespace {

using Random = std::mt19937;

std::uint32_t bits(Random& random, unsigned count) {
    return count >= 32 ? static_cast<std::uint32_t>(random())
                       : static_cast<std::uint32_t>(random()) & ((1u << count) - 1);
}

template <std::size_t N>
std::uint32_t one_of(Random& random, const std::uint32_t (&choices)[N]) {
    return choices[random() % N];
}

constexpr std::uint32_t primary(std::uint32_t op) { return op << 26; }

// A branch or jump of any kind, with its fields at random: J and JAL to
// anywhere in their region, PC-relative branches (likely ones included) with
// offsets of every size, REGIMM branches and links, JR and JALR.
std::uint32_t transfer(Random& random) {
    constexpr std::uint32_t kBranchOps[] = {0x04, 0x05, 0x06, 0x07, 0x14, 0x15, 0x16, 0x17};
    constexpr std::uint32_t kRegimmBranches[] = {0x00, 0x01, 0x02, 0x03, 0x10, 0x11, 0x12, 0x13};
    // Most offsets stay near, so that branches land on the scrambled words
    // and on the program around them; some go far outside.
    const std::uint32_t offset = random() % 4 == 0 ? bits(random, 16) : static_cast<std::uint16_t>(random() % 64 - 32);
    switch (random() % 6) {
        case 0: return primary(0x02 + random() % 2) | bits(random, 26);  // J, JAL
        case 1: return primary(one_of(random, kBranchOps)) | bits(random, 10) << 16 | offset;
        case 2: return primary(0x01) | bits(random, 5) << 21 | one_of(random, kRegimmBranches) << 16 | offset;
        case 3: return bits(random, 5) << 21 | 0x08;                          // jr
        case 4: return bits(random, 5) << 21 | bits(random, 5) << 11 | 0x09;  // jalr
        default:                                                              // bc1f/bc1t(l), bvf/bvt(l)
            return primary(random() % 2 == 0 ? 0x11 : 0x12) | 0x08 << 21 | bits(random, 5) << 16 | offset;
    }
}

// A word of the vector unit's opcodes, every other field at random.
std::uint32_t vfpu(Random& random) {
    constexpr std::uint32_t kOps[] = {0x12, 0x18, 0x19, 0x1B, 0x32, 0x34, 0x35,
                                      0x36, 0x37, 0x3A, 0x3C, 0x3D, 0x3E, 0x3F};
    return primary(one_of(random, kOps)) | bits(random, 26);
}

// FPU arithmetic, moves, compares and loads, every field at random.
std::uint32_t fpu(Random& random) {
    constexpr std::uint32_t kFormats[] = {0x00, 0x02, 0x04, 0x06, 0x10, 0x10, 0x10, 0x14, 0x01, 0x1B};
    if (random() % 4 == 0) return primary(random() % 2 == 0 ? 0x31 : 0x39) | bits(random, 26);  // lwc1, swc1
    return primary(0x11) | one_of(random, kFormats) << 21 | bits(random, 21);
}

// SPECIAL and SPECIAL3 words with their function chosen at random and the
// fields the encoding leaves zero often set.
std::uint32_t special(Random& random) {
    if (random() % 4 == 0) return primary(0x1F) | bits(random, 26);
    return bits(random, 26) & (random() % 2 == 0 ? 0x03FFFFFFu : 0x03FFF83Fu);
}

// The integer operations the translator lowers, on a few registers, so that
// values flow between them.
std::uint32_t integer(Random& random) {
    const std::uint32_t rs = 2 + random() % 6, rt = 2 + random() % 6, rd = 2 + random() % 6;
    switch (random() % 7) {
        case 0: return primary(0x09) | rs << 21 | rt << 16 | bits(random, 16);                  // addiu
        case 1: return rs << 21 | rt << 16 | rd << 11 | (0x21 + random() % 2 * 2);              // addu, subu
        case 2: return rt << 16 | rd << 11 | bits(random, 5) << 6;                              // sll
        case 3: return primary(0x20 + random() % 16) | rs << 21 | rt << 16 | bits(random, 16);  // loads and stores
        case 4: return primary(0x0F) | rt << 16 | bits(random, 16);                             // lui
        case 5: return rs << 21 | rt << 16 | (0x18 + random() % 4);               // mult, multu, div, divu
        default: return rs << 21 | rt << 16 | rd << 11 | (0x20 + random() % 16);  // add, sub, and, or, slt ...
    }
}

// A counted loop: a counter stepped by ADDIU, an access through a strided
// base and a BNE back to the head, sometimes with a word of another kind in
// it.
void counted_loop(Random& random, std::vector<std::uint32_t>& out) {
    const std::uint32_t counter = 2 + random() % 4, base = 8 + random() % 4, end = 12 + random() % 4;
    const std::size_t head = out.size();
    out.push_back(primary(0x23 + random() % 2 * 8) | base << 21 | 16 << 16 | bits(random, 4) << 2);  // lw, sw
    out.push_back(primary(0x09) | base << 21 | base << 16 | 4);
    if (random() % 3 == 0) out.push_back(static_cast<std::uint32_t>(random()));
    const auto back = static_cast<std::uint32_t>(head - out.size() - 1) & 0xFFFF;
    out.push_back(primary(0x05) | counter << 21 | end << 16 | back);  // bne counter, end, head
    out.push_back(primary(0x09) | counter << 21 | counter << 16 | (random() % 2 == 0 ? 1 : 0xFFFF));
}

}  // namespace

std::vector<std::uint32_t> scrambled_words(std::uint32_t seed, std::size_t count) {
    Random random(seed);
    std::vector<std::uint32_t> out;
    out.reserve(count + 8);
    while (out.size() < count) {
        switch (random() % 16) {
            case 0:
            case 1:
            case 2: out.push_back(static_cast<std::uint32_t>(random())); break;
            case 3:
            case 4:
                // Transfers back to back: the first meets the second in its delay slot.
                for (unsigned n = 2 + random() % 2; n != 0; --n) out.push_back(transfer(random));
                break;
            case 5:
            case 6: out.push_back(transfer(random)); break;
            case 7:
            case 8: out.push_back(vfpu(random)); break;
            case 9:
            case 10: out.push_back(fpu(random)); break;
            case 11: out.push_back(special(random)); break;
            case 12: counted_loop(random, out); break;
            default: out.push_back(integer(random)); break;
        }
    }
    out.resize(count);
    return out;
}

std::vector<std::uint8_t> scramble_text(std::vector<std::uint8_t> executable, const std::string& source,
                                        std::uint32_t seed, std::size_t count) {
    std::uint32_t begin = 0, size = 0;
    {
        const quennivar::ElfImage image(executable, source);
        const auto& sections = image.sections();
        const auto text = std::find_if(sections.begin(), sections.end(),
                                       [](const quennivar::ElfSection& s) { return s.name == ".text"; });
        if (text == sections.end() || text->sh_type != quennivar::kElfSectionProgbits)
            throw quennivar::Error(source + " has no .text section to scramble");
        begin = text->sh_offset;
        size = text->sh_size / 4 * 4;
        if (begin > executable.size() || size > executable.size() - begin)
            throw quennivar::Error(source + ": .text lies outside the file");
    }
    const std::size_t words = std::min<std::size_t>(count, size / 4);
    const std::size_t first = words == size / 4 ? 0 : std::mt19937(seed ^ 0x5C7A3B1Du)() % (size / 4 - words + 1);
    const std::vector<std::uint32_t> scrambled = scrambled_words(seed, words);
    for (std::size_t i = 0; i < words; ++i)
        quennivar::store_le32(executable.data() + begin + (first + i) * 4, scrambled[i]);
    return executable;
}

}  // namespace kelvra2::scramble
