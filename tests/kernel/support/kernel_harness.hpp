#pragma once
// A scripted guest for kernel tests: guest threads without translated code.
//
// Guest code is written as host steps registered at guest addresses. A
// function made with `function({...})` is a list of steps at consecutive
// addresses; the dispatch loop runs them like translated code. A step may log
// an event, look at registers, and end in one of three ways:
//   - `g.call(stub, {args})` calls an import stub; the handler's result is in
//     v0 when the next step runs (possibly much later, on the same thread);
//   - `g.ret(value)` returns from the function with v0 = value (a thread's
//     entry function thereby ends its thread through the exit trampoline,
//     a callback or interrupt handler returns to the kernel);
//   - nothing: execution falls through to the next step, and after the last
//     step the function returns with v0 as it is.
// Like real guest code, every function keeps its return address on the
// guest stack of the thread that runs it (16 bytes below sp on entry), so
// the same function may run on several threads and its stack accesses prove
// that the kernel handed out usable stacks.
//
// Import stubs go through `quennivar::run_import_thunk`, exactly as the
// generated thunks do: `hle(name, handler)` binds a test handler, and
// `stub(module, nid)` a stub for whatever handler the runtime has (or will
// have) under that module and NID, so a module's real handlers can be driven
// after its registration function ran. `kernel_calls()` offers ready stubs for
// the kernel's own thread operations.
//
// A typical story:
//
//     KernelHarness h;
//     auto& k = h.kernel();
//     const auto calls = h.kernel_calls();
//     const std::uint32_t a = h.function({
//         [&](Guest& g) { g.log("waits"); g.call(calls.sleep, {0}); },
//         [&](Guest& g) { g.log("resumes v0=" + hex(g.v0())); },
//     });
//     const auto a_id = static_cast<std::uint32_t>(h.spawn("A", 20, a));
//     h.boot(h.function({
//         [&](Guest& g) { g.call(calls.delay, {10, 0}); },  // A runs and sleeps
//         [&](Guest& g) { g.log("wakes A"); g.call(calls.wakeup, {a_id}); },
//     }));
//     h.run();  // the stop message: here the deadlock text, as every thread ended
//     EXPECT_EQ(h.events(), (Events{"A: waits", "main: wakes A", "A: resumes v0=0x00000000"}));
//
// Steps reach the kernel freely (k.create_callback, k.find_thread, ...), but
// an operation that may switch threads belongs in an import handler, where
// the thunk deals with the switch, as in the system itself.
//
// One harness may exist at a time (the kernel and the running-thread identity
// are process-wide). The harness sets the engine rate for its lifetime.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/early_kernel.hpp"
#include "runtime/hle_call.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::test {

using Events = std::vector<std::string>;

// Guest addresses the harness uses. Stubs and script code exist only in the
// function registry; user memory (thread stacks, memory blocks) lies between
// kUserLow and kUserHigh, the boot thread's stack above it, and test data in
// the scratch area below it.
inline constexpr std::uint32_t kStubBase = 0x08801000;
inline constexpr std::uint32_t kCodeBase = 0x08810000;
inline constexpr std::uint32_t kScratchBase = 0x08880000;
inline constexpr std::uint32_t kScratchEnd = 0x08900000;
inline constexpr std::uint32_t kUserLow = 0x08900000;
inline constexpr std::uint32_t kUserHigh = 0x09FF6000;
inline constexpr std::uint32_t kBootStack = 0x09FFE000;

// "0x" and eight uppercase digits.
std::string hex(std::uint32_t value);

// What the kernel tests share: the stop message of a run in which nothing can
// run again, a kernel id or error as the guest sees it in a register, and the
// thread manager's library name.
inline const std::string kDeadlock{kernel::kDeadlockMessage};
constexpr std::uint32_t u32(std::int32_t value) { return static_cast<std::uint32_t>(value); }
inline constexpr const char* kThreadMan = "ThreadManForUser";

class KernelHarness;

// The view a step has of the thread that runs it.
class Guest {
public:
    Guest(KernelHarness& harness, quennivar::AllegrexContext& ctx, std::uint32_t next_step);

    quennivar::AllegrexContext& ctx;

    std::uint32_t v0() const { return quennivar::result(ctx); }
    // a0 to a3 and t0 to t3 as arguments 0 to 7.
    std::uint32_t arg(int index) const { return quennivar::arg(ctx, index); }
    std::uint32_t sp() const { return quennivar::stack_pointer(ctx); }
    std::uint32_t ra() const { return quennivar::return_address(ctx); }
    std::uint32_t gp() const { return quennivar::global_pointer(ctx); }
    std::int32_t thread_id() const;
    std::string thread_name() const;
    std::uint64_t now() const;
    kernel::EarlyKernel& kernel() const;
    quennivar::GuestMemory& memory() const;

    // Logs "<thread name>: <text>".
    void log(std::string_view text) const;
    // Calls an import stub with arguments in a0 onward; returns to the next
    // step.
    void call(std::uint32_t stub, std::initializer_list<std::uint32_t> args = {});
    // Returns from the function with v0 = value.
    void ret(std::uint32_t value);
    // Continues at a guest address.
    void jump(std::uint32_t address);
    // Ends the run with this stop message.
    void stop(std::string message);

    bool pc_set() const { return pc_set_; }

private:
    KernelHarness& harness_;
    std::uint32_t next_step_;
    bool pc_set_ = false;
};

using Step = std::function<void(Guest&)>;

// Stubs for the kernel's thread operations, registered by kernel_calls().
// Each reads its arguments from a0 onward; results follow the kernel's rules
// for v0.
struct KernelCalls {
    std::uint32_t delay;     // a0 microseconds, a1 callbacks allowed
    std::uint32_t sleep;     // a0 callbacks allowed
    std::uint32_t wakeup;    // a0 thread id
    std::uint32_t start;     // a0 thread id, a1 argument length, a2 argument address
    std::uint32_t wait_end;  // a0 thread id, a1 timeout address
    std::uint32_t wake;      // a0 thread id, a1 result; then complete_call with 0
    std::uint32_t notify;    // a0 callback id, a1 argument; then complete_call with 0
    std::uint32_t exit;      // a0 exit status
    std::uint32_t yield;     // complete_call with a0: lets a more urgent ready thread run
};

struct HarnessOptions {
    std::uint32_t engine_rate = 0;
    // false: the kernel exists but is neither initialised nor installed.
    bool initialize_kernel = true;
};

class KernelHarness {
public:
    explicit KernelHarness(HarnessOptions options = {});
    ~KernelHarness();
    KernelHarness(const KernelHarness&) = delete;
    KernelHarness& operator=(const KernelHarness&) = delete;

    quennivar::Runtime& runtime() { return *runtime_; }
    kernel::EarlyKernel& kernel() { return *kernel_; }
    quennivar::AllegrexContext& ctx() { return runtime_->ctx; }
    quennivar::GuestMemory& memory() { return runtime_->memory; }

    // ---- Guest code ----

    // A guest function of steps at consecutive addresses; its entry address.
    std::uint32_t function(std::vector<Step> steps);

    // ---- Imports ----

    // Binds a test handler to a fresh stub (module "KernelHarness").
    std::uint32_t hle(const std::string& name, quennivar::HleHandler handler);
    // A stub for the handler registered under module and NID.
    std::uint32_t stub(const std::string& module, std::uint32_t nid);
    // Registers the kernel-operation stubs once and returns them.
    const KernelCalls& kernel_calls();

    // ---- Threads ----

    // Makes the live context the boot thread at entry (sp at kBootStack, ra at
    // the thread-exit trampoline); the run starts there.
    std::int32_t boot(std::uint32_t entry, std::string name = "main", std::int32_t priority = 32);
    // Creates and starts a thread before boot (no thread runs yet, so nothing
    // is preempted); once threads run, start them through kernel_calls().
    std::int32_t spawn(std::string name, std::int32_t priority, std::uint32_t entry, std::uint32_t stack_size = 0x1000);

    // ---- Guest data ----

    // A zeroed scratch range of guest memory for test data.
    std::uint32_t scratch(std::uint32_t bytes);
    // A scratch word holding value.
    std::uint32_t word(std::uint32_t value);
    std::uint32_t read_word(std::uint32_t address) const { return runtime_->memory.read32_checked(address); }

    // ---- Running ----

    // Runs from the boot thread's pc until a stop request or the budget;
    // returns the stop message.
    std::string run(std::uint64_t max_dispatches = 100000);

    // ---- Event log ----

    void log(std::string line) { events_.push_back(std::move(line)); }
    const Events& events() const { return events_; }
    void clear_events() { events_.clear(); }

    // Runs the script step at ctx.pc (the function the registry holds for
    // every script address).
    void run_code(quennivar::AllegrexContext& ctx);
    // Runs the import thunk for the stub at ctx.pc.
    void run_stub(quennivar::AllegrexContext& ctx);

private:
    std::uint32_t add_stub(const std::string& module, std::uint32_t nid, std::string name);

    struct Script {
        std::uint32_t entry;
        std::vector<Step> steps;
    };
    struct CodeAddress {
        Script* script;
        std::size_t step;  // steps.size() is the epilogue
    };
    struct StubInfo {
        std::uint32_t slot;
        std::string module;
        std::uint32_t nid;
    };

    std::unique_ptr<quennivar::Runtime> runtime_;
    std::unique_ptr<kernel::EarlyKernel> kernel_;
    std::uint32_t saved_engine_rate_;
    std::vector<std::unique_ptr<Script>> scripts_;
    std::map<std::uint32_t, CodeAddress> code_;
    std::map<std::uint32_t, StubInfo> stubs_;
    std::uint32_t next_code_ = kCodeBase;
    std::uint32_t next_stub_ = kStubBase;
    std::uint32_t next_test_nid_ = 0x00001000;
    std::uint32_t next_scratch_ = kScratchBase;
    std::unique_ptr<KernelCalls> kernel_calls_;
    Events events_;
};

// Collects what is written to std::cerr while it lives.
class CerrCapture {
public:
    CerrCapture();
    ~CerrCapture();
    CerrCapture(const CerrCapture&) = delete;
    CerrCapture& operator=(const CerrCapture&) = delete;

    // The captured lines that start with prefix.
    std::vector<std::string> lines(std::string_view prefix = {}) const;
    // Everything captured so far.
    std::string text() const { return buffer_.str(); }

private:
    std::ostringstream buffer_;
    std::streambuf* saved_;
};

}  // namespace kelvra2::test
