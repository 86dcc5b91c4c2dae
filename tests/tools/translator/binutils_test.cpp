// Cross-check against Debian's MIPS binutils: the build assembled
// fixtures/shared_encodings.s with `as -march=mips32r2` and kept objdump's
// listing. Every listed word must decode to a real instruction whose text
// says the same as objdump's, once both are brought to one spelling
// (numbers by value, "$f2" as "f2", s8 as fp, objdump's own aliases).

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tools/translator/decoder.hpp"
#include "tools/translator/disassembler.hpp"

namespace kelvra2::allegrex {
namespace {

std::string trim(std::string text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Parts come back trimmed, and empty ones between separators are kept. Blank text gives no parts
// at all, so an instruction without operands has an empty list, while "a," gives "a" and an empty
// part.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == separator) {
            parts.push_back(trim(part));
            part.clear();
        } else {
            part += c;
        }
    }
    if (!trim(part).empty() || !parts.empty()) parts.push_back(trim(part));
    return parts;
}

// Empty text counts as no match. That keeps a bare "-" or "0x" from being taken for a number and
// reaching std::stoll, which would throw.
bool all_of(std::string_view text, std::string_view digits) {
    return !text.empty() && text.find_first_not_of(digits) == std::string_view::npos;
}

constexpr std::string_view kHexDigits = "0123456789abcdefABCDEF";

// A decimal or 0x-hexadecimal number, by value; anything else as it is.
std::string canonical_number(const std::string& token) {
    // The sign and the prefix are stripped in this order, so "-0x10" leaves "10", is read in base
    // 16 and becomes "-16", the same text that "-16" gives.
    std::string_view digits = token;
    const bool negative = digits.starts_with('-');
    if (negative) digits.remove_prefix(1);
    const bool hex = digits.starts_with("0x");
    if (hex) digits.remove_prefix(2);
    if (!all_of(digits, hex ? kHexDigits : "0123456789")) return token;
    const long long magnitude = std::stoll(std::string(digits), nullptr, hex ? 16 : 10);
    return std::to_string(negative ? -magnitude : magnitude);
}

// Tokens that are not listed here, numbers included, pass through unchanged, which lets
// canonical_operand apply this to an operand before it knows what kind it is.
std::string canonical_register(const std::string& token) {
    if (token == "s8") return "fp";
    if (token == "c1_fcsr") return "$31";
    if (token == "c1_fir") return "$0";
    if (token.starts_with("$f")) return token.substr(1);
    return token;
}

std::string canonical_operand(std::string token) {
    // objdump writes branch targets as bare hexadecimal followed by a symbol.
    if (const auto symbol = token.find(" <"); symbol != std::string::npos) {
        return std::to_string(std::stoll(token.substr(0, symbol), nullptr, 16));
    }
    // offset(base)
    if (const auto paren = token.find('('); paren != std::string::npos && token.back() == ')') {
        const std::string base = token.substr(paren + 1, token.size() - paren - 2);
        return canonical_number(token.substr(0, paren)) + "(" + canonical_register(base) + ")";
    }
    return canonical_number(canonical_register(token));
}

// Both listings go through this function, so an alias needs mapping in one direction only. For
// example, "lw" with "v0,0x10(s8)" becomes "lw v0,16(fp)".
std::string canonical(const std::string& mnemonic_text, const std::string& operand_text) {
    std::string mnemonic = mnemonic_text;
    if (mnemonic == "ror") mnemonic = "rotr";
    if (mnemonic == "rorv") mnemonic = "rotrv";
    std::vector<std::string> operands = split(operand_text, ',');
    // objdump writes the raw divide with its zero destination.
    if ((mnemonic == "div" || mnemonic == "divu") && operands.size() == 3 && operands[0] == "zero") {
        operands.erase(operands.begin());
    }
    std::string out = mnemonic;
    for (std::size_t i = 0; i < operands.size(); ++i) {
        out += i == 0 ? " " : ",";
        out += canonical_operand(operands[i]);
    }
    return out;
}

std::string canonical_ours(const std::string& text) {
    const auto space = text.find(' ');
    // Text without a space is a mnemonic alone, such as "nop".
    if (space == std::string::npos) return canonical(text, "");
    return canonical(text.substr(0, space), text.substr(space + 1));
}

struct ListingLine {
    std::uint32_t address = 0;
    std::uint32_t word = 0;
    std::string mnemonic;
    std::string operands;
};

// "  10c:\t1085ffff \tbeq\ta0,a1,10c <back>"; nullopt for every other line.
std::optional<ListingLine> parse_listing_line(const std::string& line) {
    const std::string text = trim(line);
    const auto colon = text.find(":\t");
    // Requiring a tab right after the colon and hexadecimal digits before it rejects label lines
    // such as "00000000 <start>:".
    if (colon == std::string::npos || !all_of(std::string_view(text).substr(0, colon), kHexDigits)) return std::nullopt;
    const std::string rest = text.substr(colon + 2);
    // Eight digits, a space, a tab and at least one character of mnemonic make 11. The length is
    // tested first because substr throws when its start lies past the end.
    if (rest.size() < 11 || !all_of(std::string_view(rest).substr(0, 8), kHexDigits) || rest.substr(8, 2) != " \t") {
        return std::nullopt;
    }
    ListingLine parsed;
    parsed.address = static_cast<std::uint32_t>(std::stoul(text.substr(0, colon), nullptr, 16));
    parsed.word = static_cast<std::uint32_t>(std::stoul(rest.substr(0, 8), nullptr, 16));
    const std::string instruction = rest.substr(10);
    const auto tab = instruction.find('\t');
    // Without a tab the position is npos, so the mnemonic takes the whole rest and the operands
    // stay empty.
    parsed.mnemonic = instruction.substr(0, tab);
    if (tab != std::string::npos) parsed.operands = instruction.substr(tab + 1);
    return parsed;
}

TEST(DecoderBinutils, SharedEncodingsReadAsObjdumpReadsThem) {
    std::ifstream listing(KELVRA2_OBJDUMP_LISTING);
    ASSERT_TRUE(listing) << "cannot open " << KELVRA2_OBJDUMP_LISTING;
    std::size_t compared = 0;
    std::string line;
    while (std::getline(listing, line)) {
        const std::optional<ListingLine> parsed = parse_listing_line(line);
        if (!parsed) continue;
        const Instruction in = decode(parsed->word);
        // The address is needed because branch operands are compared as absolute targets, the form
        // objdump prints.
        const std::string ours = disassemble(in, parsed->address);
        EXPECT_NE(in.op, Op::kInvalid) << line;
        EXPECT_EQ(canonical_ours(ours), canonical(parsed->mnemonic, parsed->operands)) << line << "\n  ours: " << ours;
        ++compared;
    }
    // Lines that do not parse are skipped silently, so an empty listing or a changed layout would
    // otherwise pass with nothing compared.
    EXPECT_GT(compared, 130u) << "the listing holds fewer instructions than the fixture";
}

}  // namespace
}  // namespace kelvra2::allegrex
