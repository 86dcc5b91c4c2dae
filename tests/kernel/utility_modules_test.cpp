/*
 * Runs the guest calls that load and unload utility modules, and those that read system settings,
 * through stubs and compares the word each returns. The module test plays one scripted list
 * against a single UtilityModules object, so a row's expected result depends on the load state
 * left by the rows above it. The settings tests build a new harness for each case, register that
 * case's host values and also check guest memory, which is filled with a marker first so that a
 * write, or its absence, shows.
 */
#include "kernel/utility_modules.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "kernel/system_parameters.hpp"
#include "tests/kernel/support/call_sequence.hpp"
#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {
namespace {

using kelvra2::modules::register_system_parameters;
using kelvra2::modules::register_utility_modules;
using kelvra2::modules::UtilityModules;

// Calls by number and by id work on the same load state: number 1 is id 0x100 and number 7 is id
// 0x106. The error codes differ, though: a second load gives 0x80110802 by number but 0x80111102
// by id, and unloading what is not loaded gives 0x80110803 or 0x80111103.
TEST(UtilityModules, LoadAndUnloadByNumberAndById) {
    KernelHarness h;
    UtilityModules modules;
    register_utility_modules(modules, h.runtime());
    const std::uint32_t load_number = h.stub("sceUtility", 0x1579A159);
    const std::uint32_t unload_number = h.stub("sceUtility", 0x64D50C56);
    const std::uint32_t load_id = h.stub("sceUtility", 0x2A2B3DE0);
    const std::uint32_t unload_id = h.stub("sceUtility", 0xE49BFE92);
    struct Row {
        const char* what;
        StubCall call;
        std::uint32_t expected;
    };
    const Row rows[] = {
        {"number 0", {load_number, {0}}, 0x80110801},
        {"number 8", {load_number, {8}}, 0x80110801},
        {"unload number 0", {unload_number, {0}}, 0x80110801},
        {"unload number 8", {unload_number, {8}}, 0x80110801},
        {"unload number 1 before it is loaded", {unload_number, {1}}, 0x80110803},
        {"load number 1", {load_number, {1}}, 0},
        {"load number 1 again", {load_number, {1}}, 0x80110802},
        {"load id 0x100, loaded as number 1", {load_id, {0x100}}, 0x80111102},
        {"unload id 0x100", {unload_id, {0x100}}, 0},
        {"unload number 1, unloaded as an id", {unload_number, {1}}, 0x80110803},
        {"load number 7 is id 0x106", {load_number, {7}}, 0},
        {"id 0x106 is loaded", {load_id, {0x106}}, 0x80111102},
        {"id 0x107", {load_id, {0x107}}, 0x80111101},
        {"id 0x204", {load_id, {0x204}}, 0x80111101},
        {"id 0x403", {load_id, {0x403}}, 0x80111101},
        {"unload unknown id 0x501", {unload_id, {0x501}}, 0x80111101},
        {"id 0x307", {load_id, {0x307}}, 0},
        {"id 0x600", {load_id, {0x600}}, 0},
        {"unload id 0x500, never loaded", {unload_id, {0x500}}, 0x80111103},
    };
    std::vector<StubCall> calls;
    for (const Row& row : rows) calls.push_back(row.call);
    const auto results = run_calls(h, calls);
    ASSERT_EQ(results.size(), std::size(rows));
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], rows[i].expected) << rows[i].what;
    // 0x106 was loaded as number 7 and 0x307 by id; 0x100 was loaded as number 1 and then unloaded
    // by id.
    EXPECT_TRUE(modules.loaded(0x106));
    EXPECT_TRUE(modules.loaded(0x307));
    EXPECT_FALSE(modules.loaded(0x100));
}

TEST(UtilityModules, TheTwentyFourValidIds) {
    std::vector<std::uint32_t> valid;
    for (std::uint32_t id = 0; id < 0x1000; ++id) {
        if (UtilityModules::valid_module(id)) valid.push_back(id);
    }
    // The scan runs upwards, so equality also proves that no other id below 0x1000 is accepted: 7
    // + 4 + 8 + 3 + 1 + 1 = 24.
    EXPECT_EQ(valid, (std::vector<std::uint32_t>{0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x200,
                                                 0x201, 0x202, 0x203, 0x300, 0x301, 0x302, 0x303, 0x304,
                                                 0x305, 0x306, 0x307, 0x400, 0x401, 0x402, 0x500, 0x600}));
}

// Integer parameters 2 to 9 with the host's time zone (6) and language (8).
TEST(SystemParameters, IntegerParameters) {
    struct Case {
        int time_zone;
        unsigned language;
        // Read through id 6. A negative offset comes back as two's complement: -300 becomes
        // 0xFFFFFED4.
        std::uint32_t time_zone_word;
        // Read through id 8. Languages 5 and 3 come back as given, while 0 and 6 both read as 1.
        std::uint32_t language_word;
    };
    const Case cases[] = {
        {-300, 5, 0xFFFFFED4, 5},
        {60, 0, 60, 1},
        {0, 6, 0, 1},
        {540, 3, 540, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        KernelHarness h;
        register_system_parameters(h.runtime(), c.time_zone, c.language);
        const std::uint32_t get = h.stub("sceUtility", 0xA5DA2406);
        std::vector<StubCall> calls;
        std::vector<std::uint32_t> words;
        // Ids 0, 1 and 10 lie outside the accepted range. Each id gets its own word, so a refused
        // call must leave its marker in place.
        for (std::uint32_t id = 0; id <= 10; ++id) {
            words.push_back(h.word(0xEEEEEEEE));
            calls.push_back({get, {id, words.back()}});
        }
        calls.push_back({get, {2, 0x0A000000 - 2}});  // result word outside memory
        const auto results = run_calls(h, calls);

        const std::uint32_t refused = 0x80110103;
        const std::uint32_t unchanged = 0xEEEEEEEE;
        // Ids 0 to 10 in order, then the extra call. Its id 2 is valid, so that refusal comes from
        // the address.
        EXPECT_EQ(results, (std::vector<std::uint32_t>{refused, refused, 0, 0, 0, 0, 0, 0, 0, 0, refused, refused}));
        std::vector<std::uint32_t> values;
        for (std::uint32_t address : words) values.push_back(h.read_word(address));
        EXPECT_EQ(values, (std::vector<std::uint32_t>{unchanged, unchanged, 0, 1, 1, 1, c.time_zone_word, 0,
                                                      c.language_word, 1, unchanged}));
    }
}

// The name is six letters and a zero, so seven bytes is the shortest length accepted; length 6 is
// refused, not answered with a shortened name.
TEST(SystemParameters, Nickname) {
    struct Case {
        const char* what;
        std::uint32_t id;
        std::uint32_t length;
        bool outside;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"exactly seven bytes", 1, 7, false, 0}, {"a larger buffer", 1, 128, false, 0},
        {"length 6", 1, 6, false, 0x80110103},   {"id 2", 2, 128, false, 0x80110103},
        {"id 0", 0, 128, false, 0x80110103},     {"buffer outside memory", 1, 128, true, 0x80110103},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        register_system_parameters(h.runtime(), 0, 1);
        // The outside buffer starts in RAM but has just 4 bytes left before the end, too few for
        // the seven to be written.
        const std::uint32_t buffer = c.outside ? 0x0A000000 - 4 : h.scratch(16);
        if (!c.outside) {
            for (std::uint32_t i = 0; i < 16; ++i) h.memory().write8_checked(buffer + i, 0xEE);
        }
        const auto results = run_calls(h, {{h.stub("sceUtility", 0x34B78343), {c.id, buffer, c.length}}});
        EXPECT_EQ(results, std::vector<std::uint32_t>{c.expected});
        if (c.outside) continue;
        std::array<std::uint8_t, 8> bytes{};
        // One byte more than the name needs is read back: it must still be 0xEE, even when the
        // stated length is 128.
        h.memory().copy_out(buffer, bytes);
        const std::array<std::uint8_t, 8> player = {'P', 'l', 'a', 'y', 'e', 'r', 0, 0xEE};
        const std::array<std::uint8_t, 8> untouched = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(bytes, c.expected == 0 ? player : untouched);
    }
}

}  // namespace
}  // namespace kelvra2::test
