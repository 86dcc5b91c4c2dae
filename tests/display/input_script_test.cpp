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
    for (const Case& c : cases) {
        EXPECT_EQ(describe(ctrl::parse_input_script(c.text)), c.timeline) << "'" << c.text << "'";
    }
}

TEST(InputScript, InvalidTextsGiveNoTimeline) {
    const std::string cases[] = {
        "1:cross",                  // names are upper case
        "1:CROSS;;2:L",             // an empty entry
        ";1:CROSS",                 // a leading separator
        ";",                        //
        "-1:CROSS",                 // a negative time
        "1s:CROSS",                 // a unit after the time
        "1 :CROSS",                 // anything after the number
        ":CROSS",                   // no time
        "1:CROSS;1:L",              // equal times
        "2:CROSS;1:L",              // falling times
        "1:CROSS++L",               // an empty name
        "1:+CROSS",                 //
        "1:+",                      //
        "1:--",                     //
        "1:CROSS;2",                // no colon
        "1:CROSS,L",                //
        "nan:CROSS",                // not a number
        "inf:CROSS",                // not finite
        "infinity:CROSS",           //
        "1e300:CROSS",              // microseconds beyond 64 bits
        "9223372036854.775:R",      // rounds to 2^63
        "9223372036855:R",          //
        "1e400:CROSS",              // overflows the conversion
        "1e-400:CROSS",             // underflows the conversion
        "0.0000001:L;0.0000002:R",  // both round to 0 us: not increasing
        "1.0000004:L;1.0000001:R",  // both round to 1000000 us
    };
    for (const std::string& text : cases) {
        EXPECT_EQ(describe(ctrl::parse_input_script(text)), "invalid") << "'" << text << "'";
    }
}

// An embedded zero byte ends nothing: the text after it is still part of the
// entry, which then does not parse.
TEST(InputScript, EmbeddedZeroByteIsRefused) {
    EXPECT_FALSE(ctrl::parse_input_script(std::string("1\0:CROSS", 8)));
    EXPECT_FALSE(ctrl::parse_input_script(std::string("1:CROSS\0", 8)));
}

}  // namespace
}  // namespace kelvra2::test
