#include "platform/system/text_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using kelvra2::platform::Cp932Decoder;
using kelvra2::platform::escape_control_characters;

TEST(TextEncoding, Cp932SequencesConvertWholeOrNotAtAll) {
    Cp932Decoder decoder;
    ASSERT_TRUE(decoder.available());
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {{'A', 'b'}, "Ab"},
        {{0x82, 0xA0}, "\u3042"},
        {{0x5C, 0x7E}, "\\~"},  // the Windows code page keeps ASCII here
        {{0x81, 0x5F}, "\uFF3C"},
        {{0x82}, std::nullopt},  // a lead byte alone
        {{0x82, 0x20}, std::nullopt},
        {{0xA0}, std::nullopt},
        {{}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decoder.decode(c.bytes), c.text);
        // A failure leaves no state behind for the next sequence.
        EXPECT_EQ(decoder.decode(std::vector<std::uint8_t>{0x8A, 0xBF}), "\u6F22");
    }
}

TEST(TextEncoding, ControlCharactersAreEscaped) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"line\nand\ttab", "line\nand\ttab"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"\x1B[31mred\x1B[0m", "\\x1B[31mred\\x1B[0m"},
        {"bell\a back\b cr\r del\x7F", "bell\\x07 back\\x08 cr\\x0D del\\x7F"},
        {"back\\slash", "back\\slash"},
        {"\u3042\u6F22 \u00E9", "\u3042\u6F22 \u00E9"},
        {"\u0085\u009B1m", "\\u0085\\u009B1m"},  // C1 controls: NEL and CSI
        {"\xC2\xA0", "\xC2\xA0"},                // U+00A0 is no control
        {"\x9B"
         "1m",
         "\\x9B1m"},        // a raw CSI byte is no UTF-8
        {"\xC3", "\\xC3"},  // truncated sequence
        {"\xE3\x81", "\\xE3\\x81"},
        {"\xC0\xAF", "\\xC0\\xAF"},                    // overlong slash
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // a surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},      // U+1F600
    };
    for (const Case& c : cases) EXPECT_EQ(escape_control_characters(c.text), c.escaped) << c.escaped;
}

}  // namespace
