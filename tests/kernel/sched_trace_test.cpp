// Runs with KELVRA2_TRACE_SCHED set: every context switch prints one line.

#include <gtest/gtest.h>

#include "kernel/early_kernel.hpp"
#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {
namespace {

using kelvra2::kernel::EarlyKernel;

// A worker delays, the boot thread waits longer, and a vertical-blank
// handler runs on the interrupt pseudo-thread in between.
TEST(SchedTrace, OneLinePerSwitch) {
    CerrCapture capture;
    KernelHarness h;
    EarlyKernel& k = h.kernel();
    const auto& calls = h.kernel_calls();
    const std::uint32_t worker = h.function({
        [&](Guest& g) {
            g.call(calls.delay, {500, 0});
        },
        [&](Guest& g) { g.log("done"); },
    });
    const std::uint32_t main = h.function({
        [&](Guest& g) {
            g.call(calls.delay, {20000, 0});
        },
        [&](Guest& g) {
            g.log("done");
            g.stop("done");  // the armed hook would otherwise step on for ever
        },
    });
    const std::uint32_t vblank = h.function({[&](Guest& g) { g.log("vblank"); }});
    k.vblank_hook = [&] { k.run_interrupt_handler({vblank, {}, 0x0000CAFE, "interrupt 30.0", {}}); };
    k.vblank_hook_armed = true;
    h.spawn("worker", 20, worker);  // 257, its stack at 0x09FF5000
    h.boot(main);                   // 258
    h.run();

    EXPECT_EQ(h.events(), (Events{"worker: done", "interrupt: vblank", "main: done"}));
    EXPECT_EQ(capture.lines("[sched "),
              (std::vector<std::string>{
                  "[sched 0us] -> worker (257) pc=0x08810000 gp=0x00000000 sp=0x09FF5EC0",
                  "[sched 500us] -> worker (257) pc=0x08810004 gp=0x00000000 sp=0x09FF5EB0",
                  "[sched 16683us] -> interrupt (260) pc=0x08810098 gp=0x0000CAFE sp=0x09FF4FC0",
                  "[sched 20000us] -> main (258) pc=0x08810050 gp=0x00000000 sp=0x09FFDFF0",
              }));
}

}  // namespace
}  // namespace kelvra2::test
