// Unit 0001 of the miniature program (guest 0x08805000).

#include "tests/translated/mini_units.hpp"

namespace quennivar::unit_0001 {

constexpr std::uint16_t entry_index_table[] = {1, 0, 0, 0, 2, 0, 0, 3, 0, 4, 0, 5};
constexpr EntryTable entries{0x08805000, entry_index_table, 5};

void unit_body(Runtime& runtime, AllegrexContext& ctx, std::uint16_t entry, GuestMemoryView* view) {
    [[maybe_unused]] UnitActivation act{runtime, ctx, view};
    [[maybe_unused]] const RamWindow ram = RamWindow::of(runtime, view);
    std::uint16_t k = entries.enter(entry, ctx.pc);
    std::uint32_t jumps = 0;
    // Guest state: loaded where the code needs it, written back to ctx wherever
    // something else can see it.
    std::uint32_t v0 = 0;
    std::uint32_t v1 = 0;
    std::uint32_t a0 = 0;
    std::uint32_t a1 = 0;
    std::uint32_t t9 = 0;
    std::uint32_t sp = 0;
    std::uint32_t ra = 0;
dispatch:
    switch (k) {
        case 1:
            a1 = ctx.gpr[5];
            sp = ctx.gpr[29];
            ra = ctx.gpr[31];
            goto L_08805000;
        case 2: t9 = ctx.gpr[25]; goto L_08805010;
        case 3: goto L_0880501C;
        case 4:
            a0 = ctx.gpr[4];
            a1 = ctx.gpr[5];
            goto L_08805024;
        case 5: goto L_0880502C;
        default: return entry_trap(runtime, ctx);
    }
L_08805000:
    // 0x08805000: sll v0, a1, 1
    v0 = allegrex::sll(a1, 1);
    // 0x08805004: sw v0, 0(sp)
    allegrex::sw(ram, sp, 0x00000000u, v0);
    // 0x08805008: jr ra
    {
        const std::uint32_t target = ra;
        // 0x0880500C: addiu v1, zero, 3
        v1 = 0u + 0x00000003u;
        const bool within = ++jumps < kMaxInternalDispatches;
        ctx.gpr[2] = v0;
        ctx.gpr[3] = v1;
        if (within && (k = entries.lookup(target)) != 0) goto dispatch;
        ctx.pc = target;
        return;
    }
L_08805010:
    // 0x08805010: addiu v0, zero, 20
    v0 = 0u + 0x00000014u;
    // 0x08805014: jr t9
    {
        const std::uint32_t target = t9;
        // 0x08805018: nop
        const bool within = ++jumps < kMaxInternalDispatches;
        ctx.gpr[2] = v0;
        if (within && (k = entries.lookup(target)) != 0) goto dispatch;
        ctx.pc = target;
        return;
    }
L_0880501C:
    // 0x0880501C: j 0x08804030
    {
        // 0x08805020: addiu v0, zero, 100
        v0 = 0u + 0x00000064u;
        ctx.gpr[2] = v0;
        route_jump(act, 0, unit_0000::unit_body, 4, 0x08804030u);
        return;
    }
L_08805024:
    // 0x08805024: add v0, a0, a1
    if (allegrex::add_overflows(a0, a1)) {
        return runtime.arithmetic_overflow(0x08805024u, 0x00851020u);
    }
    v0 = a0 + a1;
    // 0x08805028: break 7
    ctx.gpr[2] = v0;
    return trap(runtime, 0x08805028u, 0x000001CDu, kTrapSpecial);
L_0880502C:
    // 0x0880502C: addiu v0, zero, 42
    v0 = 0u + 0x0000002Au;
    ctx.pc = 0x08806000u;
    ctx.gpr[2] = v0;
}

void unit_entry_thunk(Runtime& runtime, AllegrexContext& ctx) { enter_unit_body(runtime, ctx, unit_body); }

void unit_registration(Runtime& runtime) { register_translated_unit(runtime, 1, unit_entry_thunk, unit_body, entries); }

}  // namespace quennivar::unit_0001
