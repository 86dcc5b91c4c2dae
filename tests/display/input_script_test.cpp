// The input script: taken whole or refused, with its times as whole
// microseconds that must increase.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "display/controller.hpp"

namespace kelvra2::test {
namespace {

using ctrl::ControllerState;
using ctrl::ScriptEntry;

// Feeds script texts to ctrl::parse_input_script and compares each outcome as one string. This
// helper flattens a timeline to time:buttons,x,y; per entry, or to "invalid" when the parser gives
// no timeline, so a failed check prints the whole result. An empty script gives an empty string
// and not "invalid", because it is a timeline without entries. Refused texts also have a
// ScriptProblem filled in, and its own describe overload gives the message to compare.
std::string describe(const std::optional<std::vector<ScriptEntry>>& script) {
    if (!script) return "invalid";
    std::string text;
    for (const ScriptEntry& entry : *script) {
        text += std::to_string(entry.time_us) + ":" + std::to_string(entry.state.buttons) + "," +
                std::to_string(entry.state.analog_x) + "," + std::to_string(entry.state.analog_y) + ";";
    }
    return text;
}

TEST(InputScript, ValidTexts) {
    struct Case {
        std::string text;
        std::string timeline;  // time:buttons,x,y; per entry
    };
    // One ';' or '+' at the end is accepted, as are blanks before the time. Nothing, or a lone
    // '-', after the colon means no buttons and a centred stick (128,128). The buttons number
    // combines one bit per name: CROSS alone is 16384, all twelve names give 62457.
    const Case cases[] = {
        {"", ""},
        {"1:CROSS", "1000000:16384,128,128;"},
        {"1:CROSS;", "1000000:16384,128,128;"},
        {"1:CROSS+", "1000000:16384,128,128;"},
        {" \t1:CROSS", "1000000:16384,128,128;"},
        {"1e-1:CROSS", "100000:16384,128,128;"},
        {"0:;0.5:-", "0:0,128,128;500000:0,128,128;"},
        {"0.25:SELECT+START+UP+RIGHT+DOWN+LEFT+L+R+TRIANGLE+CIRCLE+CROSS+SQUARE", "250000:62457,128,128;"},
        {"1:STICKLEFT+STICKDOWN;2:STICKRIGHT+STICKUP", "1000000:0,0,255;2000000:0,255,0;"},
        {"1:STICKLEFT+STICKRIGHT", "1000000:0,255,128;"},  // a later name on the same axis wins
        {"0.0000015:L", "2:256,128,128;"},                 // halves round away from zero
        {"0.0000014:L", "1:256,128,128;"},
        {"+2:R", "2000000:512,128,128;"},
        {"9223372036854.7:R", "9223372036854699008:512,128,128;"},
    };
    // The last case shows the limits of a double: 9223372036854.7 is held as
    // 9223372036854.69921875, and a million times that can only land on a multiple of 1024, hence
    // 9223372036854699008.
    for (const Case& c : cases) {
        EXPECT_EQ(describe(ctrl::parse_input_script(c.text)), c.timeline) << "'" << c.text << "'";
    }
}

// A refused script says which entry and why, for the one line that ends
// start-up.
TEST(InputScript, InvalidTextsGiveNoTimelineAndSayWhy) {
    // Begins with the quote that closes the refused name, so a case joins it straight onto that
    // name.
    const std::string unknown = "\" (the names are " + std::string(ctrl::kScriptButtonNames) + ")";
    const std::string empty_name = "an empty button name (a '+' with no name before it)";
    const std::string empty_entry = "it is empty (a ';' with no entry before it)";
    const std::string no_colon = "it has no ':' between the time and the buttons";
    struct Case {
        std::string text;
        std::string problem;
    };
    // A separator needs something before it, not after it: "1:+" fails where "1:CROSS+" passes.
    // Times are compared after rounding, so 1.0000004 and 1.0000001 both count as 1000000 us. Near
    // the top, rounding decides too: 9223372036854.775 s becomes 2^63 us, one more than a signed
    // 64-bit number holds.
    const Case cases[] = {
        {"1:cross", "entry 1 \"1:cross\": unknown button \"cross" + unknown},  // names are upper case
        {"1:CROSS;;2:L", "entry 2 \"\": " + empty_entry},
        {";1:CROSS", "entry 1 \"\": " + empty_entry},
        {";", "entry 1 \"\": " + empty_entry},
        {"-1:CROSS", "entry 1 \"-1:CROSS\": the time \"-1\" is negative"},
        {"1s:CROSS", "entry 1 \"1s:CROSS\": the time \"1s\" is not a number of seconds"},  // a unit
        {"1 :CROSS", "entry 1 \"1 :CROSS\": the time \"1 \" is not a number of seconds"},
        {":CROSS", "entry 1 \":CROSS\": the time \"\" is not a number of seconds"},
        {"1:CROSS;1:L", "entry 2 \"1:L\": its time (1000000 us) is not after the previous entry's (1000000 us)"},
        {"2:CROSS;1:L", "entry 2 \"1:L\": its time (1000000 us) is not after the previous entry's (2000000 us)"},
        {"1:CROSS++L", "entry 1 \"1:CROSS++L\": " + empty_name},
        {"1:+CROSS", "entry 1 \"1:+CROSS\": " + empty_name},
        {"1:+", "entry 1 \"1:+\": " + empty_name},
        {"1:--", "entry 1 \"1:--\": unknown button \"--" + unknown},
        {"1:CROSS;2", "entry 2 \"2\": " + no_colon},
        {"1:CROSS,L", "entry 1 \"1:CROSS,L\": unknown button \"CROSS,L" + unknown},
        {"nan:CROSS", "entry 1 \"nan:CROSS\": the time \"nan\" is not a number of seconds"},
        {"inf:CROSS", "entry 1 \"inf:CROSS\": the time \"inf\" is not a number of seconds"},
        {"infinity:CROSS", "entry 1 \"infinity:CROSS\": the time \"infinity\" is not a number of seconds"},
        // Microseconds beyond 64 bits, and numbers beyond the conversion.
        {"1e300:CROSS", "entry 1 \"1e300:CROSS\": the time \"1e300\" is out of range"},
        {"9223372036854.775:R", "entry 1 \"9223372036854.775:R\": the time \"9223372036854.775\" is out of range"},
        {"9223372036855:R", "entry 1 \"9223372036855:R\": the time \"9223372036855\" is out of range"},
        {"1e400:CROSS", "entry 1 \"1e400:CROSS\": the time \"1e400\" is out of range"},
        {"1e-400:CROSS", "entry 1 \"1e-400:CROSS\": the time \"1e-400\" is out of range"},
        // Both round to the same microsecond: not increasing.
        {"0.0000001:L;0.0000002:R",
         "entry 2 \"0.0000002:R\": its time (0 us) is not after the previous entry's (0 us)"},
        {"1.0000004:L;1.0000001:R",
         "entry 2 \"1.0000001:R\": its time (1000000 us) is not after the previous entry's (1000000 us)"},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so no message carries over from the one before.
        ctrl::ScriptProblem problem;
        EXPECT_EQ(describe(ctrl::parse_input_script(c.text, &problem)), "invalid") << "'" << c.text << "'";
        EXPECT_EQ(describe(problem), c.problem) << "'" << c.text << "'";
    }
}

// An embedded zero byte ends nothing: the text after it is still part of the
// entry, which then does not parse.
TEST(InputScript, EmbeddedZeroByteIsRefused) {
    // The length 8 counts the zero byte. Without it the string would stop there, and the second
    // text would be the valid "1:CROSS".
    EXPECT_FALSE(ctrl::parse_input_script(std::string("1\0:CROSS", 8)));
    EXPECT_FALSE(ctrl::parse_input_script(std::string("1:CROSS\0", 8)));
}

}  // namespace
}  // namespace kelvra2::test
