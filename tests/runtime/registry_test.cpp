/*
 * Checks how the runtime finds and calls translated code by guest address. Functions go into a
 * hash map and, for word-aligned RAM addresses, also into a dense table; units go into a separate
 * table that assumes one base and one size for all of them. The tests register small functions,
 * look them up through the different paths, and see when an override or a second layout takes a
 * unit out. The later tests run code through chained calls and time slices, where the return value
 * tells the caller whether it may carry on.
 */
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/thread_identity.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using kelvra2::test::ScopedEnv;
using quennivar::AllegrexContext;
using quennivar::GuestMemoryView;
using quennivar::Runtime;

constexpr std::uint32_t kUnit0 = 0x08804000;
constexpr std::uint32_t kUnitSize = 0x1000;

// Each of these functions leaves its own value in pc, so a test can tell which one ran.
void f1(Runtime&, AllegrexContext& ctx) { ctx.pc = 1; }
void f2(Runtime&, AllegrexContext& ctx) { ctx.pc = 2; }
void entry(Runtime&, AllegrexContext& ctx) { ctx.pc = 3; }
void body(Runtime&, AllegrexContext& ctx, std::uint16_t, GuestMemoryView*) { ctx.pc = 4; }
void at_first(Runtime&, AllegrexContext& ctx, GuestMemoryView*) { ctx.pc = 5; }
void at_second(Runtime&, AllegrexContext& ctx, GuestMemoryView*) { ctx.pc = 6; }

class Registry : public testing::Test {
protected:
    Runtime runtime{quennivar::kRamSize32};
};

TEST_F(Registry, NullFunctionIsRefused) {
    EXPECT_THROW(runtime.register_function(kUnit0, nullptr, "x"), quennivar::Error);
    // The refused registration leaves no entry behind.
    EXPECT_EQ(runtime.function_entry(kUnit0), nullptr);
}

TEST_F(Registry, DenseTablesGrowInMegabyteBlocks) {
    runtime.register_function(kUnit0, f1, "a");
    EXPECT_EQ(runtime.code_base(), 0x08800000u);
    // The base is the address rounded down to a MiB, and one MiB holds 0x40000 words of four
    // bytes.
    EXPECT_EQ(runtime.dense_table_slots(), 0x40000u);
    runtime.register_function(0x08A02988, f2, "b");
    // 0x08A02988 lies in the third MiB from the base, and 3 x 0x40000 is 0xC0000.
    EXPECT_EQ(runtime.dense_table_slots(), 0xC0000u);
    // One MiB below the base moves it down and keeps every registration.
    runtime.register_function(0x08700000, f2, "c");
    EXPECT_EQ(runtime.code_base(), 0x08700000u);
    EXPECT_EQ(runtime.dense_table_slots(), 0x100000u);
    // When the base moves down by a MiB, each old slot has to move up by 0x40000, or these lookups
    // would land on the wrong function.
    EXPECT_EQ(runtime.find_function(kUnit0), &f1);
    EXPECT_EQ(runtime.find_function(0x08A02988), &f2);
    EXPECT_EQ(runtime.find_function(0x08700000), &f2);
    // The table has a slot for this address, but nothing was registered there.
    EXPECT_EQ(runtime.find_function(0x08804004), nullptr);
}

TEST_F(Registry, RegistrationsOutsideRamStayInTheHashMap) {
    runtime.register_function(kUnit0, f1, "a");
    // Beyond the end of RAM (and far beyond it): no dense growth.
    runtime.register_function(0x0A000000, f2, "past_ram");
    runtime.register_function(0x1FFFFFFC, f2, "far");
    EXPECT_EQ(runtime.dense_table_slots(), 0x40000u);
    EXPECT_EQ(runtime.find_function(0x0A000000), &f2);
    EXPECT_EQ(runtime.find_function(0x1FFFFFFC), &f2);
    EXPECT_EQ(runtime.find_function(0x0A000004), nullptr);
    // Below RAM, and not word-aligned: exact value only.
    runtime.register_function(0x00010000, f2, "scratch");
    runtime.register_function(kUnit0 + 2, f2, "odd");
    EXPECT_EQ(runtime.find_function(0x00010000), &f2);
    // Outside RAM the upper address bits are not dropped, so an alias of a registered address is
    // not found.
    EXPECT_EQ(runtime.find_function(0x80010000), nullptr);
    EXPECT_EQ(runtime.find_function(kUnit0 + 2), &f2);
    EXPECT_EQ(runtime.find_function(kUnit0 + 2 + 0x80000000), nullptr);
    // A RAM alias finds the dense slot; names use the exact value.
    EXPECT_EQ(runtime.find_function(0x88804000), &f1);
    EXPECT_EQ(runtime.function_entry(0x88804000), nullptr);
    EXPECT_EQ(runtime.function_name(kUnit0), "a");
    EXPECT_EQ(runtime.function_name(0x88804000), "unknown");
}

TEST_F(Registry, ReplacingAndOverridingUnits) {
    runtime.register_unit(0, kUnit0, kUnitSize, entry, body);
    runtime.register_unit(1, kUnit0 + kUnitSize, kUnitSize, entry, body);
    runtime.register_function(kUnit0, entry, "recomp_unit_0000");
    runtime.register_function(kUnit0 + kUnitSize, entry, "recomp_unit_0001");
    // Any pc inside the unit gives its entry, and registering the unit's own entry function has
    // not taken the unit out.
    EXPECT_EQ(runtime.unit_entry_for(kUnit0 + 0x10), &entry);

    runtime.register_function(kUnit0 + kUnitSize, f2, "Module::0x00000001");
    EXPECT_EQ(runtime.find_function(kUnit0 + kUnitSize), &f2);
    EXPECT_EQ(runtime.function_name(kUnit0 + kUnitSize), "Module::0x00000001");
    EXPECT_TRUE(runtime.unit_overridden[1]);
    // The unit's entry is dropped so that a lookup by unit cannot bypass the function that
    // replaced it. Unit 0 is not affected.
    EXPECT_EQ(runtime.unit_entry_for(kUnit0 + kUnitSize), nullptr);
    EXPECT_EQ(runtime.unit_entry_for(kUnit0), &entry);

    // A unit registering after its override keeps an empty entry slot.
    runtime.register_function(kUnit0 + 3 * kUnitSize, f2, "override");
    runtime.register_unit(3, kUnit0 + 3 * kUnitSize, kUnitSize, entry, body);
    EXPECT_EQ(runtime.unit_entries[3], nullptr);
    // The body is still recorded; only the entry slot stays empty.
    EXPECT_EQ(runtime.unit_bodies[3], &body);
}

// The fast loop enters a unit at an entry point through that entry point's
// own function, only while the unit table holds the unit.
TEST_F(Registry, UnitEntriesFollowTheUnitTable) {
    runtime.register_unit(0, kUnit0, kUnitSize, entry, body);
    runtime.register_unit(1, kUnit0 + kUnitSize, kUnitSize, entry, body);
    runtime.register_unit_entry(kUnit0, at_first);
    runtime.register_unit_entry(kUnit0 + 8, at_second);
    runtime.register_unit_entry(kUnit0 + kUnitSize, at_first);
    runtime.register_unit_entry(kUnit0 + 5 * kUnitSize, at_first);  // no unit there
    runtime.register_unit_entry(kUnit0 + 6, at_first);              // not word-aligned
    const struct {
        std::uint32_t pc;
        quennivar::UnitEntry expected;
    } cases[] = {
        {kUnit0, at_first},
        {kUnit0 + 8, at_second},
        {kUnit0 + 0x80000000, at_first},
        {kUnit0 + kUnitSize, at_first},
        {kUnit0 + 4, nullptr},
        {kUnit0 + 2, nullptr},
        {kUnit0 + 6, nullptr},
        {kUnit0 + 5 * kUnitSize, nullptr},
        {0x00010000, nullptr},
    };
    // Only an exact, word-aligned entry point matches: 4 bytes in is aligned but was never
    // registered, while 2 and 6 bytes in are not aligned. The alias with the top bit set finds the
    // same entry as the plain address.
    for (const auto& c : cases) EXPECT_EQ(runtime.unit_entry_at(c.pc), c.expected) << std::hex << c.pc;

    // A foreign function takes its unit's entries out; the other unit keeps its own.
    runtime.register_function(kUnit0 + kUnitSize + 4, f2, "Module::0x00000001");
    EXPECT_EQ(runtime.unit_entry_at(kUnit0 + kUnitSize), nullptr);
    EXPECT_EQ(runtime.unit_entry_at(kUnit0), at_first);
    runtime.register_unit_entry(kUnit0 + kUnitSize, at_first);
    // Registering the entry again does not bring it back, since the unit is still overridden.
    EXPECT_EQ(runtime.unit_entry_at(kUnit0 + kUnitSize), nullptr);

    // A second layout gives the table up, and every entry with it.
    runtime.register_unit(2, kUnit0 + 0x3000, kUnitSize, entry, body);
    EXPECT_EQ(runtime.unit_entry_at(kUnit0), nullptr);
    EXPECT_EQ(runtime.unit_entry_at(kUnit0 + 8), nullptr);
}

// The unit covering a pc, for units of a power-of-two size (found by a
// shift) and of any other size (by a division): the first and the last byte
// of a unit, the last unit the table holds, and the pcs no slot covers.
TEST(UnitTable, EachPcFindsTheUnitCoveringIt) {
    using quennivar::kUnitSlots;
    for (const std::uint32_t size : {0x1000u, 0x800u, 0x1800u, 0x1004u}) {
        SCOPED_TRACE(size);
        Runtime runtime(quennivar::kRamSize32);
        constexpr std::uint32_t kBase = 0x08804000;
        // The step leaves gaps between the registered units, which does not matter because one
        // base and one size fix where each unit lies.
        for (std::uint32_t unit = 0; unit < kUnitSlots; unit += 73)
            runtime.register_unit(unit, kBase + unit * size, size, entry, body);
        // The last slot gets a function of its own, so the check after the rows can tell it from
        // the units that hold entry.
        runtime.register_unit(kUnitSlots - 1, kBase + (kUnitSlots - 1) * size, size, f1, body);
        const struct {
            std::uint32_t pc;
            std::uint32_t unit;
        } rows[] = {
            {kBase, 0},
            {kBase + size - 1, 0},
            {kBase + 73 * size, 73},
            {kBase + 74 * size - 2, 73},
            {kBase + (kUnitSlots - 1) * size + size - 1, kUnitSlots - 1},
            {kBase + kUnitSlots * size, kUnitSlots},  // past the table
            {kBase - 4, kUnitSlots},                  // below it
            {0x80000000u | kBase, 0},                 // an alias of guest RAM
        };
        for (const auto& row : rows) {
            // kUnitSlots, one past the last index, is the answer for a pc that no slot covers. It
            // must be tested before it is used as an index, as the next statement does.
            EXPECT_EQ(runtime.unit_of(row.pc), row.unit) << std::hex << row.pc;
            const quennivar::RecompiledFunction expected =
                row.unit == kUnitSlots ? nullptr : runtime.unit_entries[row.unit];
            EXPECT_EQ(runtime.unit_entry_for(row.pc), expected) << std::hex << row.pc;
        }
        EXPECT_EQ(runtime.unit_entry_for(kBase + (kUnitSlots - 1) * size), &f1);
    }
}

TEST_F(Registry, MismatchedUnitSwitchesTheTableOff) {
    runtime.register_unit(0, kUnit0, kUnitSize, entry, body);
    runtime.register_unit(1, kUnit0 + 0x2000, kUnitSize, entry, body);  // another base
    EXPECT_FALSE(runtime.units_enabled);
    EXPECT_EQ(runtime.unit_entry_for(kUnit0), nullptr);
    runtime.register_unit(0, kUnit0, kUnitSize, entry, body);
    // Once off, the table stays off: even a unit that fitted the first layout is not taken in
    // again.
    EXPECT_EQ(runtime.unit_entries[0], nullptr);
    AllegrexContext ctx;
    EXPECT_FALSE(runtime.call_unit(ctx, 0, nullptr));
}

TEST_F(Registry, UnitRegistrationsOutsideTheTableAreIgnored) {
    runtime.register_unit(512, kUnit0 + 512 * kUnitSize, kUnitSize, entry, body);
    runtime.register_unit(0, kUnit0, 0, entry, body);
    runtime.register_unit(0, kUnit0, kUnitSize, nullptr, body);
    runtime.register_unit(3, 0x00001000, kUnitSize, entry, body);  // address below unit x size
    // None of the four calls fixed a unit size, so the first valid registration can still choose
    // the layout. Unlike a mismatched unit, an ignored one does not switch the table off.
    EXPECT_EQ(runtime.unit_size, 0u);
    EXPECT_TRUE(runtime.units_enabled);
}

TEST_F(Registry, ChainableNames) {
    runtime.register_function(kUnit0, f1, "recomp_unit_");
    runtime.register_function(kUnit0 + 4, f2, "recomp_unit");
    AllegrexContext ctx;
    ctx.pc = kUnit0;
    // The name decides whether a function may be chained to: it needs the prefix with its final
    // underscore, so "recomp_unit" alone is refused below.
    EXPECT_TRUE(runtime.call_chained(ctx, nullptr));
    EXPECT_EQ(ctx.pc, 1u);
    ctx.pc = kUnit0 + 4;
    EXPECT_FALSE(runtime.call_chained(ctx, nullptr));
    EXPECT_EQ(ctx.pc, kUnit0 + 4) << "a refused call runs nothing";
}

int body_calls = 0;
std::uint32_t depth_seen = 0;
void counting_body(Runtime& rt, AllegrexContext& ctx, std::uint16_t index, GuestMemoryView*) {
    ++body_calls;
    // Recorded during the call, because the depth is back at 0 by the time the caller can look.
    depth_seen = rt.chain_depth;
    ctx.pc = 0x100 + index;
}
void counting_entry(Runtime& rt, AllegrexContext& ctx) { counting_body(rt, ctx, 0, nullptr); }
// Moves to a new uid and then sets pc, as a call that ends up on another guest thread would.
void switching_entry(Runtime&, AllegrexContext& ctx) {
    quennivar::set_current_thread(quennivar::current_thread_uid() + 1, "other");
    ctx.pc = 0x200;
}
void throwing_entry(Runtime&, AllegrexContext&) { throw quennivar::Error("inside"); }

TEST(ChainedCalls, DepthCountersAndThreadSwitches) {
    // Set before the runtime is built; the chained_count checks below run with this report
    // switched on.
    ScopedEnv report("QUENNIVAR_REPORT_DISPATCH_COUNT", "1");
    Runtime runtime(quennivar::kRamSize32);
    runtime.register_unit(0, kUnit0, kUnitSize, counting_entry, counting_body);
    runtime.register_unit(1, kUnit0 + kUnitSize, kUnitSize, switching_entry, nullptr);
    runtime.register_unit(2, kUnit0 + 2 * kUnitSize, kUnitSize, throwing_entry, nullptr);

    AllegrexContext ctx;
    // Only a non-null pointer to pass along. The functions it can reach here do not read it, so it
    // need not point at a real view.
    GuestMemoryView* some_view = reinterpret_cast<GuestMemoryView*>(&ctx);
    body_calls = 0;
    ctx.pc = kUnit0 + 8;
    EXPECT_TRUE(runtime.call_chained(ctx, some_view));
    EXPECT_EQ(body_calls, 1);
    EXPECT_EQ(depth_seen, 1u);
    EXPECT_EQ(runtime.chain_depth, 0u);
    EXPECT_EQ(runtime.chained_count, 1u);

    // The unit is chosen by index alone: pc still holds the 0x100 left by the body, which lies in
    // no unit.
    EXPECT_TRUE(runtime.call_unit(ctx, 0, nullptr));
    EXPECT_EQ(runtime.chained_count, 2u);
    EXPECT_FALSE(runtime.call_unit(ctx, 512, nullptr));

    ctx.pc = kUnit0 + kUnitSize;
    // The target did run, as pc shows, but the context may now belong to another thread, so the
    // caller must not go on with it. False can thus mean either that nothing ran or that the
    // thread changed.
    EXPECT_FALSE(runtime.call_chained(ctx, nullptr)) << "the guest thread changed inside the target";
    EXPECT_EQ(ctx.pc, 0x200u);

    ctx.pc = kUnit0 + 2 * kUnitSize;
    EXPECT_THROW(runtime.call_chained(ctx, nullptr), quennivar::Error);
    EXPECT_EQ(runtime.chain_depth, 0u) << "the depth is taken back when an exception passes";
}

TEST(ChainedCalls, RefusedWithoutChaining) {
    ScopedEnv no_chain("QUENNIVAR_NO_CHAIN", "1");
    Runtime runtime(quennivar::kRamSize32);
    runtime.register_unit(0, kUnit0, kUnitSize, counting_entry, counting_body);
    // The address has both a unit and a chainable name, so the environment setting is the only
    // reason left for a refusal.
    runtime.register_function(kUnit0, counting_entry, "recomp_unit_0000");
    AllegrexContext ctx;
    ctx.pc = kUnit0;
    body_calls = 0;
    EXPECT_FALSE(runtime.call_chained(ctx, nullptr));
    EXPECT_FALSE(runtime.call_unit(ctx, 0, nullptr));
    EXPECT_EQ(body_calls, 0);
    EXPECT_EQ(ctx.pc, kUnit0);
    EXPECT_EQ(runtime.chained_count, 0u);
}

int hook_calls = 0;
void switching_hook(Runtime&, AllegrexContext&) {
    ++hook_calls;
    quennivar::set_current_thread(quennivar::current_thread_uid() + 1, "next");
}

TEST(TimeSlices, OffByDefaultAndHookEndsASlice) {
    Runtime runtime(quennivar::kRamSize32);
    AllegrexContext ctx;
    // With an interval of 0 a tick is not even counted, and the caller may always continue.
    EXPECT_TRUE(runtime.tick(ctx));
    EXPECT_TRUE(runtime.yield_check(ctx));
    EXPECT_EQ(runtime.tick_count, 0u);

    quennivar::time_slice_interval = 2;
    quennivar::time_slice_hook = switching_hook;
    hook_calls = 0;
    EXPECT_TRUE(runtime.tick(ctx));
    // With an interval of 2 the first tick only counts. The second calls the hook, which switches
    // threads, so the caller is told to leave and the count starts again at 0.
    EXPECT_FALSE(runtime.tick(ctx));
    EXPECT_EQ(hook_calls, 1);
    EXPECT_TRUE(runtime.thread_switched);
    EXPECT_EQ(runtime.tick_count, 0u);
    runtime.tick_count = 1;
    // Starting from a count of 1, yield_check ends the slice in the same way and clears the count.
    EXPECT_FALSE(runtime.yield_check(ctx));
    EXPECT_EQ(runtime.tick_count, 0u);
    // The interval and the hook are shared by all runtimes in the process, so they are put back
    // for the tests that follow.
    quennivar::time_slice_interval = 0;
    quennivar::time_slice_hook = nullptr;
}

}  // namespace
