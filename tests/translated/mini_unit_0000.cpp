// Unit 0000 of the miniature program (guest 0x08804000).

#include "tests/translated/mini_units.hpp"

namespace quennivar::unit_0000 {

constexpr std::uint16_t entry_index_table[] = {1, 0, 0, 0, 2, 0, 0, 3, 0, 0, 0, 0, 4,
                                               0, 0, 5, 0, 0, 0, 6, 0, 0, 7, 0, 0, 8};
constexpr EntryTable entries{0x08804000, entry_index_table, 8};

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
    std::uint32_t a2 = 0;
    std::uint32_t a3 = 0;
    std::uint32_t t0 = 0;
    std::uint32_t t1 = 0;
    std::uint32_t t2 = 0;
    std::uint32_t s0 = 0;
    std::uint32_t s1 = 0;
    std::uint32_t t9 = 0;
    std::uint32_t ra = 0;
dispatch:
    switch (k) {
        case 1: ra = ctx.gpr[31]; goto L_08804000;
        case 2:
            v0 = ctx.gpr[2];
            a0 = ctx.gpr[4];
            s0 = ctx.gpr[16];
            goto L_08804010;
        case 3: goto L_0880401C;
        case 4:
            v0 = ctx.gpr[2];
            t1 = ctx.gpr[9];
            goto L_08804030;
        case 5: goto L_0880403C;
        case 6:
            v0 = ctx.gpr[2];
            a2 = ctx.gpr[6];
            ra = ctx.gpr[31];
            goto L_0880404C;
        case 7:
            s1 = ctx.gpr[17];
            t2 = ctx.gpr[10];
            goto L_08804058;
        case 8:
            v1 = ctx.gpr[3];
            a3 = ctx.gpr[7];
            t1 = ctx.gpr[9];
            ra = ctx.gpr[31];
            goto L_08804064;
        default: return entry_trap(runtime, ctx);
    }
L_08804000:
    // 0x08804000: addu s0, ra, zero
    s0 = ra + 0u;
    // 0x08804004: addiu a0, zero, 7
    a0 = 0u + 0x00000007u;
    // 0x08804008: jal 0x08805000
    {
        ra = 0x08804010u;
        // 0x0880400C: addiu a1, zero, 5
        a1 = 0u + 0x00000005u;
        ctx.gpr[4] = a0;
        ctx.gpr[5] = a1;
        ctx.gpr[16] = s0;
        ctx.gpr[31] = ra;
        if (!route_call(act, 1, unit_0001::unit_body, 1, 0x08805000u, 0x08804010u)) return;
        v0 = ctx.gpr[2];
        a0 = ctx.gpr[4];
        s0 = ctx.gpr[16];
    }
L_08804010:
    // 0x08804010: addu v0, v0, a0
    v0 = v0 + a0;
    // 0x08804014: jr s0
    {
        const std::uint32_t target = s0;
        // 0x08804018: nop
        const bool within = ++jumps < kMaxInternalDispatches;
        ctx.gpr[2] = v0;
        if (within && (k = entries.lookup(target)) != 0) goto dispatch;
        ctx.pc = target;
        return;
    }
L_0880401C:
    // 0x0880401C: lui t0, 0x0880
    t0 = allegrex::lui(0x0880u);
    // 0x08804020: ori t0, t0, 0x4030
    t0 = t0 | 0x00004030u;
    // 0x08804024: jr t0
    {
        const std::uint32_t target = t0;
        // 0x08804028: addiu v0, zero, 1
        v0 = 0u + 0x00000001u;
        const bool within = ++jumps < kMaxInternalDispatches;
        ctx.gpr[2] = v0;
        ctx.gpr[8] = t0;
        if (within && (k = entries.lookup(target)) != 0) goto dispatch;
        ctx.pc = target;
        return;
    }
    // 0x0880402C: addiu v0, zero, 99
    v0 = 0u + 0x00000063u;
L_08804030:
    // 0x08804030: addiu v0, v0, 10
    v0 = v0 + 0x0000000Au;
    // 0x08804034: jr t1
    {
        const std::uint32_t target = t1;
        // 0x08804038: nop
        const bool within = ++jumps < kMaxInternalDispatches;
        ctx.gpr[2] = v0;
        if (within && (k = entries.lookup(target)) != 0) goto dispatch;
        ctx.pc = target;
        return;
    }
L_0880403C:
    // 0x0880403C: lui t9, 0x0880
    t9 = allegrex::lui(0x0880u);
    // 0x08804040: ori t9, t9, 0x5010
    t9 = t9 | 0x00005010u;
    // 0x08804044: jalr t9, t9
    {
        const std::uint32_t target = t9;
        t9 = 0x0880404Cu;
        // 0x08804048: addiu a2, zero, 1
        a2 = 0u + 0x00000001u;
        ctx.gpr[6] = a2;
        ctx.gpr[25] = t9;
        if (!call_through_register(act, target, 0x0880404Cu)) return;
        v0 = ctx.gpr[2];
        a2 = ctx.gpr[6];
        ra = ctx.gpr[31];
    }
L_0880404C:
    // 0x0880404C: addu v0, v0, a2
    v0 = v0 + a2;
    // 0x08804050: jr ra
    {
        const std::uint32_t target = ra;
        // 0x08804054: nop
        const bool within = ++jumps < kMaxInternalDispatches;
        ctx.gpr[2] = v0;
        if (within && (k = entries.lookup(target)) != 0) goto dispatch;
        ctx.pc = target;
        return;
    }
L_08804058:
    // 0x08804058: addiu s1, s1, 1
    s1 = s1 + 0x00000001u;
    // 0x0880405C: jr t2
    {
        const std::uint32_t target = t2;
        // 0x08804060: nop
        const bool within = ++jumps < kMaxInternalDispatches;
        ctx.gpr[17] = s1;
        if (within && (k = entries.lookup(target)) != 0) goto dispatch;
        ctx.pc = target;
        return;
    }
L_08804064:
    // 0x08804064: bltzal a3, 0x08804080
    {
        const bool taken = allegrex::bltz(a3);
        ra = 0x0880406Cu;
        // 0x08804068: addu v0, ra, zero
        v0 = ra + 0u;
        if (taken) goto L_08804080;
    }
    // 0x0880406C: bnel a3, zero, 0x08804080
    if (allegrex::bne(a3, 0u)) {
        // 0x08804070: addiu v1, v1, 1
        v1 = v1 + 0x00000001u;
        goto L_08804080;
    }
    // 0x08804074: bne a3, zero, 0x08804080
    {
        const bool taken = allegrex::bne(a3, 0u);
        // 0x08804078: addiu a3, zero, 5
        a3 = 0u + 0x00000005u;
        if (taken) goto L_08804080;
    }
    // 0x0880407C: addiu v1, v1, 10
    v1 = v1 + 0x0000000Au;
L_08804080:
    // 0x08804080: jr t1
    {
        const std::uint32_t target = t1;
        // 0x08804084: nop
        const bool within = ++jumps < kMaxInternalDispatches;
        ctx.gpr[2] = v0;
        ctx.gpr[3] = v1;
        ctx.gpr[7] = a3;
        ctx.gpr[31] = ra;
        if (within && (k = entries.lookup(target)) != 0) goto dispatch;
        ctx.pc = target;
        return;
    }
}

void unit_entry_thunk(Runtime& runtime, AllegrexContext& ctx) { enter_unit_body(runtime, ctx, unit_body); }

void unit_registration(Runtime& runtime) { register_translated_unit(runtime, 0, unit_entry_thunk, unit_body, entries); }

}  // namespace quennivar::unit_0000
