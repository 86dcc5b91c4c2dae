#pragma once
// The runtime side of a translated unit: how a unit body is entered, how
// control moves inside it and out of it, and how a unit registers. The game's
// code is cut into units of 4 KiB of guest code from 0x08804000; unit N is
// generated as C++ of the one form below, and everything that is not a plain
// expression is a call into this library, so that a body reads as a switch
// on the entry index, labels, expressions on locals and helper calls.
//
// =============================== How a unit is generated ===============================
//
// Everything of unit N lives in `namespace quennivar::unit_NNNN` (N in four
// decimal digits), so the library's names need no qualification there:
//
//   #include "translated/translated.hpp"
//
//   namespace quennivar::unit_0294 {
//
//   // 1. The entry index table: one value per guest word from the unit's
//   //    first entry point to its last, both included; the k-th entry point
//   //    (ascending address order, counted from 1) has value k, every other
//   //    word 0. With the first entry point's address and the number of
//   //    entry points it makes the EntryTable. A unit without entry points
//   //    writes `constexpr EntryTable entries{};`.
//   constexpr std::uint16_t entry_index_table[] = {1, 0, 2, /* ... */ 106};
//   constexpr EntryTable entries{0x0892A000, entry_index_table, 106};
//
//   // 2. The body. External linkage: other units call it directly.
//   void unit_body(Runtime& runtime, AllegrexContext& ctx, std::uint16_t entry, GuestMemoryView* view) {
//       [[maybe_unused]] UnitActivation act{runtime, ctx, view};
//       [[maybe_unused]] const RamWindow ram = RamWindow::of(runtime, view);
//       std::uint16_t k = entries.enter(entry, ctx.pc);
//       std::uint32_t jumps = 0;  // register jumps of this activation
//       // Guest state: loaded where the code needs it, written back to ctx
//       // wherever something else can see it.
//       std::uint32_t v0 = 0; std::uint32_t a0 = 0; std::uint32_t sp = 0;
//       allegrex::HiLo hilo{}; float f12 = 0.0f; std::uint32_t fcr31 = 0;
//       // ... one local per piece of state the code names ...
//   dispatch:
//       switch (k) {
//       case 1: a0 = ctx.gpr[4]; sp = ctx.gpr[29]; goto L_0892A000;
//       case 2: v0 = ctx.gpr[2]; goto L_0892A008;
//       // ... one case per entry point, loading what the code from there needs ...
//       default: return entry_trap(runtime, ctx);
//       }
//   L_0892A000:
//       // 0x0892A000: addiu sp, sp, -32
//       sp = sp + 0xFFFFFFE0u;
//       // ... every guest word of the unit in address order, each with a
//       // label L_<address> when something jumps there ...
//       // When control can run past the unit's last word:
//       ctx.pc = 0x0892B000u;  // unit_address(N + 1)
//       ctx.gpr[29] = sp;      // <write-back>
//   }
//
//   // 3. The entry thunk: what the registry runs for every entry point. The
//   //    fast dispatch loop does its work itself for the units of the unit
//   //    table (the same view, built once), entering the body at the entry
//   //    point's index through one function per entry point
//   //    (entry_functions below), so that the host's branch predictor sees
//   //    which case of the entry switch a dispatch takes.
//   void unit_entry_thunk(Runtime& runtime, AllegrexContext& ctx) { enter_unit_body(runtime, ctx, unit_body); }
//
//   // 4. The registration, run once at start-up in ascending unit order
//   //    (a unit without entry points leaves out the entry functions).
//   void unit_registration(Runtime& runtime) {
//       register_translated_unit(runtime, 294, unit_entry_thunk, unit_body, entries,
//                                entry_functions<unit_body, 106>);
//   }
//
//   }  // namespace quennivar::unit_0294
//
// Guest state. A body keeps the state its code names in locals: the general
// registers under their conventional names (at, v0 ... ra), HI and LO as one
// 64-bit allegrex::HiLo `hilo`, the FPU registers as floats f0 ... f31 and
// FCR31 as `fcr31`. The translator's register plan
// (tools/translator/register_plan.hpp) decides where they move:
//  - loads: each case of the entry switch loads what the code from its entry
//    point needs (what it reads, and what a later write-back stores without
//    the code having written it on every path); after a call of the
//    chained-call services that continues in the body, <reload> loads what
//    the code from the return site needs (`v0 = ctx.gpr[2];` and so on);
//  - write-backs (<write-back>: `ctx.gpr[2] = v0;` and so on): wherever
//    something else can see the context, that is before each return from the
//    body (so also before a trap, an overflow and every exit to the dispatch
//    loop), before each call of the chained-call services, which may run
//    other guest code, handlers or the time-slice hook on it, before a
//    register jump goes through the entry switch, and before control moves
//    to an entry point from inside the unit by a branch, a jump, a jump
//    table or by running on into it (<go T> and <leave X> below). A
//    write-back stores what may have been written since the last one, a
//    load or the entry.
// So an entry point starts with nothing unsaved whichever way control comes,
// and its case of the entry switch loads what its code reads, not what other
// code of the unit may have left unsaved: a dispatch into a unit costs what
// that entry point uses. A jump inside the unit to a word that is no entry
// point, a call inside the unit and a return through ra to one of its known
// return sites go on with the locals as they are (a call's code and its
// callee's share their registers). After a call that is the only way to its
// return site nothing is unsaved: the context is the callee's.
// The VFPU state stays in ctx; VFPU calls take general registers as values.
// An exception (a guest-memory fault) leaves the body at once without a
// write-back: the context then holds the state of the body's last
// write-back, as the dispatch loop's register dump says ("may be stale ...
// not flushed on unwind").
// Register 0 reads as the literal `0u` and is never written: an instruction
// whose destination is register 0 emits nothing, except that a load into
// register 0 still makes its access (`(void)allegrex::lw(ram, A);`, so that a
// bad address still throws) and ADD and SUB into register 0 still check for
// overflow. What a transfer reads before its delay slot is held in a `const`
// local inside the braces of that transfer; labels stand outside such
// braces. `ctx.pc` is written only by the helpers below and just before the
// body returns.
//
// Guest memory. `ram` is the RAM window of the view (guest_memory_view.hpp):
// its base and bound live in locals, so that the host compiler keeps them in
// registers across guest stores. An access tests its base register, not the
// whole address, so that the accesses through one base value share one test.
// In a loop that counts a register to an end (tools/translator/
// strided_loops.hpp) the head tests, each time control comes to it from
// elsewhere, every base the loop moves by a stride, for all its passes; the
// loop's own branch goes back to the label after that test, and the
// accesses through those bases pass what the head found as a last argument:
//       L_08806940:  // only when something jumps to the head
//       {
//           const std::uint64_t passes = allegrex::loop_passes(a0, s1, 192, true);
//           bases_in_window = allegrex::stays_in_window(ram, a0, 192, passes, false) &&
//                             allegrex::stays_in_window(ram, s0, 4, passes, false);
//       }
//       L_08806940_pass:
//       s2 = allegrex::lw(ram, a0, 0x00000000u, bases_in_window);
//       ...
//           if (taken) { goto L_08806940_pass; }
// (`bool bases_in_window = false;` is declared with the locals.)
//
// Instructions. In this list rs, rt and rd stand for the register's local
// (or `0u` for register 0), fs, ft and fd for the FPU register's local, A for
// the base register and offset of an access, `rs, 0x<simm>u` (the address is
// their sum in 32-bit arithmetic), P for the instruction's address and W for
// its word. Immediates are written as 32-bit constants
// (ADDIU, SLTI, SLTIU and loads and stores take simm; ANDI, ORI and XORI
// zimm).
//   ADDU ADDIU SUBU AND ANDI OR ORI XOR XORI   plain uint32_t expressions
//                     (the destination is rd, or rt for the immediate forms)
//   SLL ADDU SUBU of a multiple   rd = x * 0x<factor>u;  where an operand is a
//                     constant multiple of register x that an earlier step made
//                     (a product written the long way, tools/translator/
//                     constant_multiples.hpp); not in a delay slot
//   NOR LUI SLT SLTI SLTU SLTIU SLL SRL SRA SLLV SRLV SRAV ROTR ROTRV MOVZ MOVN
//   MAX MIN CLZ CLO EXT INS SEB SEH WSBH WSBW BITREV
//                     rd = allegrex::<mnemonic>(...);  (integer.hpp gives the
//                     operands; EXT and INS take the encoded sa and rd fields)
//   MULT MULTU DIV DIVU   hilo = allegrex::<mnemonic>(rs, rt);
//                     (MADD MADDU MSUB MSUBU: hilo = allegrex::madd(hilo, rs, rt);)
//   MFHI MFLO          rd = allegrex::hi(hilo);   MTHI MTLO   hilo = allegrex::with_hi(hilo, rs);
//   LB LBU LH LHU LW   rt = allegrex::<mnemonic>(ram, A);  (ram, A, bases_in_window in a tested loop)
//   SB SH SW           allegrex::<mnemonic>(ram, A, rt);  (ram, A, rt, bases_in_window)
//   LWL LWR            rt = allegrex::<mnemonic>(ram, A, rt);
//   SWL SWR            allegrex::<mnemonic>(ram, A, rt);
//   ADD SUB            if (allegrex::add_overflows(rs, rt)) { <write-back>
//                          return runtime.arithmetic_overflow(P, W); }
//                      rd = rs + rt;
//   SYNC               runtime.memory.sync();
//   CACHE              nothing: guest memory has no cache model
//   ADD.S SUB.S DIV.S  fd = fs + ft;
//   MUL.S SQRT.S       fd = allegrex::mul_s(fs, ft);  (mul_s_plain where the operands
//                      are never an infinity and a zero: tools/translator/float_facts.hpp)
//   MUL.S pair         first_fs = fs; first_ft = ft; fd = allegrex::mul_s_checked_later(fs, ft);
//                      ... fd = allegrex::mul_s_after_product(fs2, ft2, first_fs, first_ft, E);
//                      (two products that share one test, float_facts.hpp; E marks
//                      which operands of the second are the first product)
//   ABS.S NEG.S        fd = allegrex::abs_s(fs);
//   MOV.S              fd = fs;
//   MFC1 / MTC1        rt = allegrex::float_bits(fs);  /  fs = allegrex::bits_float(rt);
//   LWC1 / SWC1        ft = allegrex::lwc1(ram, A);  /  allegrex::swc1(ram, A, ft);
//   CVT.S.W            fd = allegrex::cvt_s_w(allegrex::float_bits(fs));
//   TRUNC ROUND CEIL FLOOR CVT (.W.S)
//                      fd = allegrex::bits_float(allegrex::trunc_w_s(fs));
//   C.cond.S           fcr31 = allegrex::c_cond_s(fcr31, W & 15, fs, ft);
//   CFC1 / CTC1 $31    rt = fcr31;  /  fcr31 = rt;
//                      (any other control register: the trap kTrapCfc1 / kTrapCtc1)
//   VFPU               one call of translated/vfpu/vfpu.hpp per instruction, its
//                      decoded fields as constants: d, s, t the 7-bit register
//                      fields, n the size (1 to 4; the matrix order for vtfm
//                      and vhtfm), vmmul's s as encoded
//     vadd vsub vmul vdot vhdp vscl vmin vmax vscmp vsge vslt vcrsp vqmul
//     vmmul vmscl      vfpu_vadd(ctx, n, d, s, t);  (vtfmN / vhtfmN: vfpu_vtfm / vfpu_vhtfm)
//     vneg vsqrt vrcp vrsq vsin vcos vasin vsat0 vocp vi2uc vi2c vi2us vi2s
//                      vfpu_vneg(ctx, n, d, s);
//     vt4444 vt5551 vt5650   vfpu_vt4444(ctx, d, s);
//     vf2in vf2id      vfpu_vf2in(ctx, n, d, s, <scale>);
//     vcmovt vcmovf    vfpu_vcmovt(ctx, n, d, s, <VCC selector>);
//     vcmp             vfpu_vcmp(ctx, n, <condition>, s, t);
//     vmidt vmzero vmone   vfpu_vmidt(ctx, n, d);
//     vpfxs vpfxt vpfxd    vfpu_vpfxs(ctx, <24-bit immediate>);
//     mtv / mfv        vfpu_mtv(ctx, rt, d);  /  rt = vfpu_mfv(ctx, s);
//     mtvc / mfvc      vfpu_mtvc(ctx, rt, <control register 128..143>);
//                      rt = vfpu_mfvc(ctx, <control register>, rt);
//     lv.s lv.q        vfpu_lv_q(ctx, ram, d, A);
//     sv.s sv.q svl.q svr.q   vfpu_sv_q(ctx, ram, s, A);
//   untranslated       <write-back> return trap(runtime, P, W, kTrapSpecial);
//                      (one kTrap... per reason)
//
// Transfers. D = P + 4 is the delay slot and R = P + 8 the return site of a
// call. The delay slot's code is emitted inside the transfer, also when D is
// the first word of the next unit; it is never a branch or jump itself (that
// pair is the trap kTrapDelaySlotControlFlow at P). Below, <go T> stands for
// `goto L_<T>;` when T lies in this unit, else for the forms under "Other
// units"; conditions are allegrex::beq, bne, blez, bgtz, bltz, bgez,
// allegrex::fpu_condition(fcr31) (BC1T; its negation for BC1F) or
// vfpu_vcc_bit(ctx, <VCC bit>) (bvt, bvtl; its negation for bvf, bvfl), each on
// the register and VCC values before the delay slot. <leave X> stands for
// `ctx.pc = X; <write-back> return;`.
//   branch          { const bool taken = allegrex::beq(rs, rt); <delay slot> if (taken) <go T> }
//   likely branch   if (allegrex::beq(rs, rt)) { <delay slot> <go T> }
//   BLTZAL BGEZAL   as the branch, with `ra = R;` between taking the
//   (and likely)    condition and the delay slot, whether taken or not
//   J               { <delay slot> <go T> }
//   JAL             { ra = R; <delay slot> <go T> }  (the callee returns by JR)
//   JR ra           { const std::uint32_t target = ra; <delay slot>
//                     const bool within = ++jumps < kMaxInternalDispatches;
//                     if (within) { if (target == R1) goto L_<R1>; ... }
//                     <write-back>
//                     if (within && (k = entries.lookup(target)) != 0) goto dispatch;
//                     ctx.pc = target; return; }
//                   The known return sites of a `jr ra` are the return sites,
//                   in this unit, of the calls to the function that holds it
//                   (at most four); they are entry points, so a direct jump
//                   there does what the lookup would do, sooner, and keeps
//                   the locals as they are.
//   JR (any other)  { const std::uint32_t target = rs; <delay slot>
//                     const bool within = ++jumps < kMaxInternalDispatches;
//                     <write-back>
//                     if (within) { k = entries.lookup(target);
//                                   switch (k) { case <k1>: goto L_<C1>; ... default: break; }
//                                   if (k != 0) goto dispatch; }
//                     ctx.pc = target; return; }
//                   C1 ... are the cases of the jump table the target was
//                   loaded from, where the translator found one
//                   (tools/translator/jump_tables.hpp), in this unit, each
//                   taken by its entry index without the entry switch's
//                   loads (a case that is no entry point by `if (target ==
//                   C) goto L_<C>;` first). Without a table the block is
//                   `if (within && (k = entries.lookup(target)) != 0) goto dispatch;`.
//   JALR            { const std::uint32_t target = rs; rd = R; <delay slot> <write-back>
//                     if (!call_through_register(act, target, R)) return; <after call> }
//                   The target is read before the link is written, also when rd is rs.
//   <after call>    <reload> for the return site R, or `return;` when R lies in
//                   the next unit (ctx.pc then holds R).
//   A branch in the unit's last word that is not taken continues in the next
//   unit: <leave P + 8> (P + 8 must then be an entry point there).
//
// Other units. For a constant target T in unit U other than N, with k the
// entry index of T in U (T must be an entry point of U) and U's body
// declared (`namespace quennivar::unit_UUUU { void unit_body(...); }`):
//   jump or branch  { <write-back> route_jump(act, U, unit_UUUU::unit_body, k, T); return; }
//   call            <write-back> if (!route_call(act, U, unit_UUUU::unit_body, k, T, R)) return;
//   (JAL, BLTZAL,   <after call>
//   BGEZAL and their likely forms)
//   Both helpers first test whether the chain depth is spent, inline: then
//   every route ends with ctx.pc = T and back to the dispatch loop, which is
//   the way every transfer between the game's units takes.
//   Units 512 and above take the same forms; route_selection sends them
//   through the dispatch loop. A target outside every unit (only in the units
//   that translate data) and an import stub: <leave T>.
// ========================================================================================

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "runtime/context.hpp"
#include "runtime/runtime.hpp"
#include "translated/guest_memory_view.hpp"

namespace quennivar {

// The layout of the translated program: unit N covers the 4 KiB from
// kTranslatedBase + N * kTranslatedUnitBytes.
inline constexpr std::uint32_t kTranslatedBase = 0x08804000;
inline constexpr std::uint32_t kTranslatedUnitBytes = 0x1000;
constexpr std::uint32_t unit_address(std::uint32_t unit) { return kTranslatedBase + unit * kTranslatedUnitBytes; }

// Register jumps one activation may follow inside its unit; the last one
// leaves the body, so a loop through a register jump returns to the dispatch
// loop now and then.
inline constexpr std::uint32_t kMaxInternalDispatches = 2048;

// A unit's entry points: the guest address of the first one and one index
// per guest word from it to the last one (0 where there is no entry point).
class EntryTable {
public:
    constexpr EntryTable() = default;
    template <std::size_t N>
    constexpr EntryTable(std::uint32_t first_entry, const std::uint16_t (&indices)[N], std::uint16_t entry_count)
        : first_(first_entry), indices_(indices), words_(static_cast<std::uint32_t>(N)), entry_count_(entry_count) {}

    // The entry index of a guest address, 0 when it is no entry point. The
    // address is taken as it is, not masked. The table holds no index above
    // the entry count (the translator writes it so); a body's entry switch
    // takes any index it has no case for to the entry trap all the same.
    constexpr std::uint16_t lookup(std::uint32_t address) const {
        const std::uint32_t offset = address - first_;
        if (offset % 4 != 0 || offset / 4 >= words_) return 0;
        const std::uint16_t index = indices_[offset / 4];
        return index <= entry_count_ ? index : 0;
    }

    // Where a body starts: the given index, or for index 0 the entry point at
    // pc; 0 when there is none (the body then takes the entry trap, as for
    // an index above the entry count). The clamp costs nothing the entry
    // switch would not test anyway, and without it the host compiler lays
    // out the bodies' registers worse.
    constexpr std::uint16_t enter(std::uint16_t entry_index, std::uint32_t pc) const {
        if (entry_index != 0) return entry_index <= entry_count_ ? entry_index : 0;
        return lookup(pc);
    }

    constexpr std::uint32_t first_entry() const { return first_; }
    constexpr std::uint32_t words() const { return words_; }
    constexpr std::uint16_t entry_count() const { return entry_count_; }
    constexpr std::uint16_t index_at(std::uint32_t word) const { return indices_[word]; }

private:
    std::uint32_t first_ = 0;
    const std::uint16_t* indices_ = nullptr;
    std::uint32_t words_ = 0;
    std::uint16_t entry_count_ = 0;
};

// What one activation of a body hands to the chained-call services.
struct UnitActivation {
    UnitActivation(Runtime& runtime, AllegrexContext& ctx, GuestMemoryView* view)
        : runtime(runtime), ctx(ctx), view(view) {}

    Runtime& runtime;
    AllegrexContext& ctx;
    GuestMemoryView* view;
};

// The entry thunk's work: a view of the runtime's guest memory for this one
// call, and the body entered at ctx.pc.
inline void enter_unit_body(Runtime& runtime, AllegrexContext& ctx, UnitBody body) {
    GuestMemoryView view = GuestMemoryView::of(runtime);
    body(runtime, ctx, 0, &view);
}

// The body was entered at a pc that is none of its entry points: stops the
// run with "invalid internal function entry" and leaves the context alone.
[[gnu::cold]] void entry_trap(Runtime& runtime, const AllegrexContext& ctx);

// JALR: runs the target through the chained-call services. True when the
// body continues at its return site.
inline bool call_through_register(UnitActivation& act, std::uint32_t target, std::uint32_t return_site) {
    act.ctx.pc = target;
    return act.runtime.call_chained(act.ctx, act.view) && act.ctx.pc == return_site;
}

// A constant transfer into another unit: through call_unit when PC counting
// is on, the unit table is off or the unit lies beyond it; through
// call_chained when the unit is overridden; back to the dispatch loop when
// the chain depth is spent; otherwise by calling the unit's body directly at
// the target's entry index. Gives whether the caller may go on; ctx.pc holds
// the target or wherever the callee left it.
bool route_selection(UnitActivation& act, std::uint32_t unit, UnitBody body, std::uint16_t entry, std::uint32_t target);

// Whether a transfer into another unit goes back to the dispatch loop
// whatever route_selection would choose: with the chain depth spent,
// call_unit and call_chained refuse at once too. Every transfer between units
// of the game takes this way (start-up turns chaining off), so it is tested
// inline, before any call.
inline bool chain_depth_spent(const Runtime& runtime) { return runtime.chain_depth >= runtime.max_chain_depth; }

// JAL or a linking branch into another unit: true when the body continues
// at its return site.
inline bool route_call(UnitActivation& act, std::uint32_t unit, UnitBody body, std::uint16_t entry,
                       std::uint32_t target, std::uint32_t return_site) {
    if (chain_depth_spent(act.runtime)) {
        act.ctx.pc = target;
        return false;
    }
    return route_selection(act, unit, body, entry, target) && act.ctx.pc == return_site;
}

// J or a branch into another unit; the body returns after it.
inline void route_jump(UnitActivation& act, std::uint32_t unit, UnitBody body, std::uint16_t entry,
                       std::uint32_t target) {
    if (chain_depth_spent(act.runtime)) {
        act.ctx.pc = target;
        return;
    }
    route_selection(act, unit, body, entry, target);
}

// The body entered at its K-th entry point.
template <UnitBody Body, std::uint16_t K>
void enter_at(Runtime& runtime, AllegrexContext& ctx, GuestMemoryView* view) {
    Body(runtime, ctx, K, view);
}

// A function for each of the Count entry points of a body, the k-th at
// index k - 1: the fast dispatch loop enters the body through them.
template <UnitBody Body, std::uint16_t Count>
inline constexpr auto entry_functions = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<UnitEntry, Count>{&enter_at<Body, static_cast<std::uint16_t>(I + 1)>...};
}
(std::make_index_sequence<Count>{});

// Registers the unit in the unit table and every entry point, in ascending
// order, as "recomp_unit_" and the unit number in four digits, with its entry
// function where one is given.
void register_translated_unit(Runtime& runtime, std::uint32_t unit, RecompiledFunction entry_thunk, UnitBody body,
                              const EntryTable& entries, std::span<const UnitEntry> entry_functions = {});

}  // namespace quennivar
