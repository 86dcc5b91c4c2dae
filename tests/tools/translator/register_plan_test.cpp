// What the translator's register plan takes each instruction to read and
// write. A read the plan misses would find a local never loaded, a write it
// misses would be lost at the next return from the body; the emitter checks
// its own code against the plan, and these rows check the plan against the
// instructions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/translator/decoder.hpp"
#include "tools/translator/disassembler.hpp"
#include "tools/translator/instruction_facts.hpp"
#include "tools/translator/register_plan.hpp"

namespace kelvra2::translator {
namespace {

SlotSet slots(std::initializer_list<Slot> list) {
    SlotSet set;
    for (const Slot slot : list) set.add(slot);
    return set;
}

// What the plan takes an instruction to read decides what a body loads; what
// it takes it to write decides what a body stores back. A partial write
// (MTLO keeps HI, C.cond.S keeps the other bits) reads what it keeps.
TEST(RegisterPlan, ReadsAndWritesOfEachKindOfInstruction) {
    struct Row {
        std::uint32_t word;
        SlotSet reads, writes;
    };
    const Slot v0 = gpr_slot(2), v1 = gpr_slot(3), a0 = gpr_slot(4), a1 = gpr_slot(5), t9 = gpr_slot(25),
               ra = gpr_slot(31);
    const Slot f0 = fpr_slot(0), f2 = fpr_slot(2), f4 = fpr_slot(4);
    const Row rows[] = {
        {0x00851021, slots({a0, a1}), slots({v0})},                      // addu v0, a0, a1
        {0x00851020, slots({a0, a1}), slots({v0})},                      // add v0, a0, a1 (when it fits)
        {0x00850018, slots({a0, a1}), slots({kHiLoSlot})},               // mult a0, a1
        {0x00000013, slots({kHiLoSlot}), slots({kHiLoSlot})},            // mtlo zero
        {0x00001010, slots({kHiLoSlot}), slots({v0})},                   // mfhi v0
        {0xC4820000, slots({a0}), slots({f2})},                          // lwc1 f2, 0(a0)
        {0xE4820000, slots({a0, f2}), slots({})},                        // swc1 f2, 0(a0)
        {0x46020032, slots({f0, f2, kFcr31Slot}), slots({kFcr31Slot})},  // c.eq.s f0, f2
        {0x44C2F800, slots({v0}), slots({kFcr31Slot})},                  // ctc1 v0, $31
        {0x4442F800, slots({kFcr31Slot}), slots({v0})},                  // cfc1 v0, $31
        {0x44822000, slots({v0}), slots({f4})},                          // mtc1 v0, f4
        {0x46041000, slots({f2, f4}), slots({f0})},                      // add.s f0, f2, f4
        {0x8C800000, slots({a0}), slots({})},                            // lw zero, 0(a0): register 0 is no state
        {0x0320F809, slots({t9}), slots({ra})},                          // jalr t9
        {0x04900003, slots({a0}), slots({ra})},                          // bltzal a0: links taken or not
        {0x0000000D, slots({}), slots({})},                              // break: a trap does nothing else
        {0x48648000, slots({}), slots({a0})},                            // mfv a0, S000
        {0x48E38001, slots({v1}), slots({})},                            // mtv v1, S010: VFPU state stays in ctx
    };
    for (const Row& row : rows) {
        const allegrex::Instruction in = allegrex::decode(row.word);
        SCOPED_TRACE(allegrex::disassemble(in, 0));
        EXPECT_EQ(slot_reads(in), row.reads);
        EXPECT_EQ(slot_writes(in), row.writes);
    }
}

TEST(RegisterPlan, SlotSetsListTheirSlotsInOrder) {
    SlotSet set;
    set.add(kFcr31Slot);
    set.add_gprs((1u << 0) | (1u << 4) | (1u << 31));  // register 0 is never a slot
    set.add(kHiLoSlot);
    EXPECT_EQ(set.slots(), (std::vector<Slot>{gpr_slot(4), gpr_slot(31), kHiLoSlot, kFcr31Slot}));
    EXPECT_TRUE(set.contains(slots({gpr_slot(4), kHiLoSlot})));
    EXPECT_FALSE(set.contains(slots({fpr_slot(0)})));
}

}  // namespace
}  // namespace kelvra2::translator
