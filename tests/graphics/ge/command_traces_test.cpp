// The GE's diagnostic traces, switched on for this whole process: material
// and lighting commands, unhandled commands, block transfers, lit draws and
// the decoder check. Each trace remembers what it printed for the whole
// process, so every test uses opcodes of its own.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "graphics/ge/command_processor.hpp"
#include "tests/graphics/ge/support/ge_commands.hpp"

namespace {

using kelvra2::gpu::CommandProcessor;
using kelvra2::test::ge_commands::command;
using kelvra2::test::ge_commands::float_argument;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Traces : public ::testing::Test {
protected:
    Traces() : memory(quennivar::kRamSize32) {}

    // Standard output while the commands run.
    std::vector<std::string> output_of(const std::vector<std::uint32_t>& words) {
        ::testing::internal::CaptureStdout();
        for (std::uint32_t word : words) cp.execute(memory, 0x08200000, word);
        return lines_of(::testing::internal::GetCapturedStdout());
    }

    quennivar::GuestMemory memory;
    CommandProcessor cp;
};

TEST_F(Traces, MaterialCommandsPrintEachNewArgumentUpToTwentyFour) {
    EXPECT_EQ(output_of({command(0x55, 0x112233), command(0x55, 0x112233), command(0x57, 0)}),
              (std::vector<std::string>{"[material] cmd=0x55 value=0x112233", "[material] cmd=0x57 value=0x0"}));
    std::vector<std::uint32_t> words;
    for (std::uint32_t i = 0; i < 30; ++i) words.push_back(command(0x54, i));
    EXPECT_EQ(output_of(words).size(), 24u);
}

TEST_F(Traces, LightingCommandsPrintTheirFloatUpToSixteen) {
    EXPECT_EQ(output_of({command(0x64, float_argument(8.0f)), command(0x19, 1)}),
              (std::vector<std::string>{"[lighting] cmd=0x64 value=0x410000 float=8",
                                        "[lighting] cmd=0x19 value=0x1 float=3.58732e-43"}));
    std::vector<std::uint32_t> words;
    for (std::uint32_t i = 0; i < 20; ++i) words.push_back(command(0xCF, i));
    EXPECT_EQ(output_of(words).size(), 16u);
}

TEST_F(Traces, UnhandledCommandsPrintTheirFirstFourArrivals) {
    EXPECT_EQ(output_of({command(0xA1, 1), command(0xA1, 1), command(0xA1, 2), command(0xA1, 3), command(0xA1, 4),
                         command(0x2C, 5), command(0xF0, 0xABCDEF)}),
              (std::vector<std::string>{
                  "[fbtex] unhandled GE command 0xa1 data=0x1", "[fbtex] unhandled GE command 0xa1 data=0x1",
                  "[fbtex] unhandled GE command 0xa1 data=0x2", "[fbtex] unhandled GE command 0xa1 data=0x3",
                  "[fbtex] unhandled GE command 0xf0 data=0xabcdef"}));
}

TEST_F(Traces, EveryBlockTransferPrintsItsRectangle) {
    std::vector<std::string> lines =
        output_of({command(0xB2, 0x100000), command(0xB3, 0x080200), command(0xB4, 0x000000), command(0xB5, 0x000100),
                   command(0xEB, 0x000C03), command(0xEC, 0x001405), command(0xEE, 0x00240F), command(0xEA, 1)});
    EXPECT_EQ(lines, (std::vector<std::string>{"[fbtex] block transfer 0x8100000 (3,3 row 512) -> 0x4000000 (5,5 row "
                                               "256) 16x10 x4 bytes"}));
}

TEST_F(Traces, ALitDrawPrintsItsKeyOnce) {
    const std::uint32_t vertices = 0x08100000;
    memory.copy_in(vertices, std::vector<std::uint8_t>{0x00, 0x40, 0x00, 0x40, 0x40, 0x00, 0x00, 1, 2, 3});
    std::vector<std::uint32_t> words = {command(0x10, 0x080000), command(0x12, 7 << 2 | 1 << 5 | 1 << 7),
                                        command(0x17, 1),        command(0x18, 1),
                                        command(0x01, 0x100000), command(0x04, 0x030001)};
    const std::vector<std::string> lines = output_of(words);
    ASSERT_FALSE(lines.empty());
    // Lighting command lines come first; the draw's line is last. Registers
    // 0x50-0x9A follow only where they are not 0.
    EXPECT_EQ(lines.back(),
              "[lit-draw] vtype=0xbc verts=1 n0=(0.5,0,0) c0=0x40004000 regs 18:1 19:0 1a:0 1b:0 1c:0 1d:0 1e:0 1f:0");
    words.erase(words.begin(), words.end() - 2);
    EXPECT_TRUE(output_of(words).empty());
    // A light's colour is not part of the key, the ambient colour is; the line
    // shows every register of 0x50-0x9A that is set.
    EXPECT_EQ(output_of({command(0x8F, 0x000001), command(0x01, 0x100000), command(0x04, 0x030001)}).size(), 1u);
    EXPECT_EQ(output_of({command(0x5C, 0x000002), command(0x01, 0x100000), command(0x04, 0x030001)}).back(),
              "[lit-draw] vtype=0xbc verts=1 n0=(0.5,0,0) c0=0x40004000 regs 18:1 19:0 1a:0 1b:0 1c:0 1d:0 1e:0 1f:0 "
              "5c:2 8f:1");
}

// With the check on, every specialised decode is compared with the generic
// one, and every 100,000 runs a summary line says how many differed.
TEST_F(Traces, TheDecodeCheckSummarisesEveryHundredThousandRuns) {
    const std::uint32_t vertices = 0x08100000;
    const std::vector<std::uint8_t> bytes = {0x00, 0x80, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x00, 0x80};
    memory.copy_in(vertices, bytes);
    std::vector<kelvra2::gpu::DrawCall::Vertex> out;
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 100000; ++i) {
        kelvra2::gpu::decode_vertices(memory, vertices, 4 << 2 | 2 << 7 | 1, 1, out, nullptr, nullptr);
    }
    EXPECT_EQ(lines_of(::testing::internal::GetCapturedStdout()),
              (std::vector<std::string>{"[decode-check] 100000 runs compared, 0 differed"}));
}

}  // namespace
