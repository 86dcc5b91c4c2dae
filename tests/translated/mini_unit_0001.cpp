// Unit 0001 of the miniature program (guest 0x08805000).

#include "tests/translated/mini_units.hpp"

namespace quennivar::unit_0001 {

constexpr std::uint16_t entry_index_table[] = {1, 0, 0, 0, 2, 0, 0, 3, 0, 4, 0, 5};
constexpr EntryTable entries{0x08805000, entry_index_table, 5};

void unit_body(Runtime& runtime, AllegrexContext& ctx, std::uint16_t entry, GuestMemoryView* view) {
    [[maybe_unused]] UnitActivation act{runtime, ctx, view};
    std::uint16_t k = entries.enter(entry, ctx.pc);
dispatch:
    switch (k) {
        case 1: goto L_08805000;
        case 2: goto L_08805010;
        case 3: goto L_0880501C;
        case 4: goto L_08805024;
        case 5: goto L_0880502C;
        default: return entry_trap(runtime, ctx);
    }
L_08805000:
    // 0x08805000: sll v0, a1, 1
    ctx.gpr[2] = allegrex::sll(ctx.gpr[5], 1);
    // 0x08805004: sw v0, 0(sp)
    allegrex::sw(view, ctx.gpr[29] + 0x00000000u, ctx.gpr[2]);
    // 0x08805008: jr ra
    {
        const std::uint32_t target = ctx.gpr[31];
        // 0x0880500C: addiu v1, zero, 3
        ctx.gpr[3] = 0u + 0x00000003u;
        if ((k = internal_dispatch(act, entries, target)) == 0) return;
        goto dispatch;
    }
L_08805010:
    // 0x08805010: addiu v0, zero, 20
    ctx.gpr[2] = 0u + 0x00000014u;
    // 0x08805014: jr t9
    {
        const std::uint32_t target = ctx.gpr[25];
        // 0x08805018: nop
        if ((k = internal_dispatch(act, entries, target)) == 0) return;
        goto dispatch;
    }
L_0880501C:
    // 0x0880501C: j 0x08804030
    {
        // 0x08805020: addiu v0, zero, 100
        ctx.gpr[2] = 0u + 0x00000064u;
        route_jump(act, 0, unit_0000::unit_body, 4, 0x08804030u);
        return;
    }
L_08805024:
    // 0x08805024: add v0, a0, a1
    if (!checked_add32(ctx.gpr, 2, 4, 5)) return runtime.arithmetic_overflow(0x08805024u, 0x00851020u);
    // 0x08805028: break 7
    return trap(runtime, 0x08805028u, 0x000001CDu, kTrapSpecial);
L_0880502C:
    // 0x0880502C: addiu v0, zero, 42
    ctx.gpr[2] = 0u + 0x0000002Au;
    ctx.pc = 0x08806000u;
}

void unit_entry_thunk(Runtime& runtime, AllegrexContext& ctx) { enter_unit_body(runtime, ctx, unit_body); }

void unit_registration(Runtime& runtime) { register_translated_unit(runtime, 1, unit_entry_thunk, unit_body, entries); }

}  // namespace quennivar::unit_0001
