// Feeds arbitrary words to the translator as the code of an executable:
// decoding, the analysis, every analysis of the units (register plan, float
// facts, strided loops, constant multiples) and the emitter must translate
// whatever the words are. An executable's code segment holds data as well as
// code, so no word may make the translator refuse it: any exception here is
// a fault.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/bytes.hpp"
#include "tests/runtime/elf_builder.hpp"
#include "tools/translator/analysis.hpp"
#include "tools/translator/emitter.hpp"

namespace {

// Two units: enough for transfers between units, small enough that each
// run is quick (the seeds come in pieces of this size).
constexpr std::size_t kMaxBytes = 2 * kelvra2::translator::kUnitBytes;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint32_t> code(std::min(size, kMaxBytes) / 4);
    if (code.empty()) return 0;
    for (std::size_t i = 0; i < code.size(); ++i) code[i] = quennivar::load_le32(data + 4 * i);
    using namespace kelvra2::translator;
    const ProgramImage image(kelvra2::test::code_executable(kLoadBase, code), "fuzz input");
    const Analysis analysis(image);
    for (std::uint32_t unit = 0; unit < analysis.unit_count(); ++unit) (void)emit_unit(analysis, unit, {"fuzz"});
    (void)emit_program(&analysis, {"fuzz"});
    return 0;
}
