/*
 * Loads arguments into guest registers and runs an import stub on the harness's context, and
 * copies host text into guest memory for use as such an argument.
 */
#include "tests/services/support/import_caller.hpp"

#include <stdexcept>

namespace kelvra2::test {
namespace {

// Where the thunk continues after the handler; no code lives there.
constexpr std::uint32_t kReturnAddress = 0x08A00000;
constexpr std::size_t kArgumentRegisters = 6;

}  // namespace

ImportResult ImportCaller::operator()(const std::string& module, std::uint32_t nid,
                                      const std::vector<std::uint32_t>& args) {
    if (args.size() > kArgumentRegisters) throw std::logic_error("At most six register arguments");
    // Each module and NID pair gets one stub, made on the first call and reused afterwards.
    auto [slot, added] = stubs_.try_emplace({module, nid}, 0);
    if (added) slot->second = harness_.stub(module, nid);

    quennivar::AllegrexContext& ctx = harness_.ctx();
    std::size_t reg = 4;
    for (std::uint32_t value : args) ctx.gpr[reg++] = value;
    // a0 is register 4; unused argument registers are cleared so that values of an earlier call
    // cannot pass as arguments.
    for (; reg < 4 + kArgumentRegisters; ++reg) ctx.gpr[reg] = 0;
    ctx.gpr[quennivar::kRegV0] = kUnwrittenResult;
    ctx.gpr[quennivar::kRegV1] = kUnwrittenResult;
    ctx.gpr[quennivar::kRegRa] = kReturnAddress;
    ctx.pc = slot->second;
    harness_.run_stub(ctx);
    return {ctx.gpr[quennivar::kRegV0], ctx.gpr[quennivar::kRegV1]};
}

std::uint32_t guest_string(KernelHarness& harness, std::string_view text) {
    // Reserves a byte for the terminator, which the copy does not write.
    const std::uint32_t address = harness.scratch(static_cast<std::uint32_t>(text.size() + 1));
    harness.memory().copy_in(address, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return address;
}

}  // namespace kelvra2::test
