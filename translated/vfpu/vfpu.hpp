#pragma once
// The VFPU semantics of translated code: include this one header.
//
// For the translator: every VFPU instruction becomes one call with its
// decoded fields as constant arguments. `ctx` is the unit's
// quennivar::AllegrexContext, which holds the VFPU state (translated code
// keeps the general registers in locals and passes their values), `ram`
// the body's quennivar::RamWindow, `n` the size from the size field (1 = .s, 2 = .p,
// 3 = .t, 4 = .q; the matrix order for matrix instructions), d/s/t the
// 7-bit register fields vd (bits 6..0), vs (bits 14..8) and vt (bits 22..16)
// as encoded. Calls are inline or one out-of-line call; none allocates, and
// only the loads and stores can throw (quennivar::Error from guest memory).
//
// Prefixes and control
//   vpfxs imm / vpfxt imm / vpfxd imm  vfpu_vpfxs(ctx, imm24) / vfpu_vpfxt / vfpu_vpfxd
//   mtv rt, vd / mfv rt, vd            vfpu_mtv(ctx, <rt's value>, vd) / rt = vfpu_mfv(ctx, vd)
//   mtvc rt, creg / mfvc rt, creg      vfpu_mtvc(ctx, <rt's value>, creg) / rt = vfpu_mfvc(ctx, creg, rt)
//                                      (creg 128..143)
//   bvt/bvtl cc  /  bvf/bvfl cc        branch when vfpu_vcc_bit(ctx, cc) is true / false, tested
//                                      before the delay slot runs
// Loads and stores (base register's value and offset as a 32-bit constant)
//   lv.s / sv.s                        vfpu_lv_s(ctx, ram, reg, base, offset) / vfpu_sv_s(...)
//   lv.q / sv.q (also sv.q ..., wb)    vfpu_lv_q(ctx, ram, reg, base, offset) / vfpu_sv_q(...)
//   svl.q / svr.q                      vfpu_svl_q(ctx, ram, reg, base, offset) / vfpu_svr_q(...)
//   reg is the full 7-bit number (lv.s/sv.s: bits 20..16 | bits 1..0 << 5;
//   quad forms: bits 20..16 | bit 0 << 5).
// Element-wise (ctx, n, d, s, t) or (ctx, n, d, s)
//   vfpu_vadd vfpu_vsub vfpu_vmul vfpu_vscl (t single)
//   vfpu_vmin vfpu_vmax vfpu_vscmp vfpu_vsge vfpu_vslt
//   vfpu_vneg vfpu_vsqrt vfpu_vrcp vfpu_vrsq vfpu_vsin vfpu_vcos
//   vfpu_vasin vfpu_vsat0 vfpu_vocp
// Compare and conditional moves
//   vcmp.N cond, s, t                  vfpu_vcmp(ctx, n, cond, s, t)  (cond = bits 3..0; t = 0 when absent)
//   vcmovt.N d, s, sel / vcmovf        vfpu_vcmovt(ctx, n, d, s, sel) / vfpu_vcmovf  (sel = bits 18..16)
// Conversions and packings
//   vf2in / vf2id d, s, e              vfpu_vf2in(ctx, n, d, s, e) / vfpu_vf2id  (e = bits 20..16)
//   vi2uc.q / vi2c.q / vi2us / vi2s    vfpu_vi2uc(ctx, n, d, s) / vfpu_vi2c / vfpu_vi2us / vfpu_vi2s
//   vt4444.q / vt5551.q / vt5650.q     vfpu_vt4444(ctx, d, s) / vfpu_vt5551 / vfpu_vt5650
// Products and matrices
//   vdot / vhdp (d single)             vfpu_vdot(ctx, n, d, s, t) / vfpu_vhdp(ctx, n, d, s, t)
//   vcrsp.t / vqmul.q                  vfpu_vcrsp(ctx, 3, d, s, t) / vfpu_vqmul(ctx, 4, d, s, t)
//   vtfmN / vhtfmN                     vfpu_vtfm(ctx, N, d, s, t) / vfpu_vhtfm(ctx, N, d, s, t)
//                                      (N = the matrix order from the sub-operation, not the size field)
//   vmmul                              vfpu_vmmul(ctx, n, d, s, t)  (s as encoded; do not undo its bit 5)
//   vmscl                              vfpu_vmscl(ctx, n, d, s, t)  (t single)
//   vmidt / vmzero / vmone             vfpu_vmidt(ctx, n, d) / vfpu_vmzero / vfpu_vmone
//
// Every other VFPU instruction has no call here and takes the translator's
// trap path: vsbn, vdiv, vcrs, vdet, vmov, vabs, vidt, vsat1, vzero, vone,
// vexp2, vlog2, vnrcp, vnsin, vrexp2, the random-number group, vf2h, vh2f,
// vsbz, vlgb, vuc2ifs, vc2i, vus2i, vs2i, vsrt1..4, vbfy1..2, vsocp, vfad,
// vavg, vsgn, vmfvc, vmtvc, vcst, vf2iz, vf2iu, vi2f, vwbn, viim, vfim,
// vmmov, vrot, vnop, vsync, vflush, lvl.q and lvr.q.

#include "translated/vfpu/vfpu_float.hpp"
#include "translated/vfpu/vfpu_operations.hpp"
#include "translated/vfpu/vfpu_products.hpp"
#include "translated/vfpu/vfpu_registers.hpp"
#include "translated/vfpu/vfpu_transfers.hpp"
