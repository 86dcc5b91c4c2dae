/*
 * Lets host lambdas act as guest code by registering each one at a guest address of its own. The
 * dispatcher calls two plain functions, which find the harness through a process-wide pointer and
 * look up ctx.pc to choose a script step or an import stub. A step steers execution by setting pc
 * through Guest; otherwise run_code moves on to the next address. Threads are spawned first, then
 * boot prepares the live context, and run starts from its pc.
 */
#include "tests/kernel/support/kernel_harness.hpp"

#include <iostream>
#include <stdexcept>

#include "kernel/engine_rate.hpp"
#include "runtime/imports.hpp"
#include "runtime/thread_identity.hpp"

namespace kelvra2::test {
namespace {

using quennivar::AllegrexContext;
using quennivar::Runtime;

constexpr std::uint32_t kFrameSize = 16;
// The last word of the 16-byte frame, so ra lies just below the caller's sp.
constexpr std::uint32_t kSavedRaOffset = 12;
// The gap after each script holds no registered code, so a pc that runs past the epilogue does not
// slip into the next script.
constexpr std::uint32_t kScriptSpacing = 0x40;
constexpr const char* kTestModule = "KernelHarness";

// The registered functions receive just the runtime and the context, so this pointer is their way
// back to the harness.
KernelHarness* active = nullptr;

KernelHarness& active_harness() {
    if (active == nullptr) throw std::logic_error("No kernel harness is active");
    return *active;
}

void run_script_code(Runtime&, AllegrexContext& ctx) { active_harness().run_code(ctx); }
void run_script_stub(Runtime&, AllegrexContext& ctx) { active_harness().run_stub(ctx); }

}  // namespace

std::string hex(std::uint32_t value) { return quennivar::format_hex32(value); }

// ---- Guest ----

Guest::Guest(KernelHarness& harness, AllegrexContext& context, std::uint32_t next_step)
    : ctx(context), harness_(harness), next_step_(next_step) {}

std::int32_t Guest::thread_id() const { return harness_.kernel().current_thread; }

std::string Guest::thread_name() const {
    const auto* thread = harness_.kernel().find_thread(thread_id());
    return thread != nullptr ? thread->name : std::string("?");
}

std::uint64_t Guest::now() const { return harness_.kernel().now_us; }
kernel::EarlyKernel& Guest::kernel() const { return harness_.kernel(); }
quennivar::GuestMemory& Guest::memory() const { return harness_.memory(); }

void Guest::log(std::string_view text) const { harness_.log(thread_name() + ": " + std::string(text)); }

// An empty argument list leaves a0 onward untouched, so callers may load those registers
// themselves first. Eight values fill gpr 4 to 11.
void Guest::call(std::uint32_t stub, std::initializer_list<std::uint32_t> args) {
    if (args.size() > 8) throw std::logic_error("At most eight register arguments");
    std::size_t reg = 4;
    for (std::uint32_t value : args) ctx.gpr[reg++] = value;
    // The stub returns through ra, which is what brings the thread to the next step.
    ctx.gpr[31] = next_step_;
    ctx.pc = stub;
    pc_set_ = true;
}

// Undoes the prologue in run_code, so sp must be what it was after that prologue. With sp
// 0x09FFE000 on entry, the frame starts at 0x09FFDFF0, ra is read from 0x09FFDFFC and sp goes back
// to 0x09FFE000.
void Guest::ret(std::uint32_t value) {
    ctx.gpr[2] = value;
    const std::uint32_t sp = ctx.gpr[29];
    ctx.gpr[31] = harness_.memory().read32_checked(sp + kSavedRaOffset);
    ctx.gpr[29] = sp + kFrameSize;
    ctx.pc = ctx.gpr[31];
    pc_set_ = true;
}

void Guest::jump(std::uint32_t address) {
    ctx.pc = address;
    pc_set_ = true;
}

void Guest::stop(std::string message) {
    harness_.runtime().request_stop(std::move(message));
    // Counts as a chosen pc, so run_code does not advance past the step that stopped the run.
    pc_set_ = true;
}

// ---- KernelHarness ----

KernelHarness::KernelHarness(HarnessOptions options)
    : runtime_(std::make_unique<Runtime>(quennivar::kRamSize32)),
      kernel_(std::make_unique<kernel::EarlyKernel>()),
      saved_engine_rate_(engine_rate_hz) {
    // Thrown before the pointer is assigned, and a failed constructor runs no destructor, so the
    // first harness stays active.
    if (active != nullptr) throw std::logic_error("Only one kernel harness may exist at a time");
    active = this;
    engine_rate_hz = options.engine_rate;
    // The identity is process-wide and could still name a thread from an earlier harness.
    quennivar::set_current_thread(quennivar::kNoThread, "idle");
    if (options.initialize_kernel) kernel_->initialize(*runtime_, kUserLow, kUserHigh);
}

KernelHarness::~KernelHarness() {
    // The kernel goes first, while the runtime, the active pointer and the test's engine rate are
    // all still in place.
    kernel_.reset();
    engine_rate_hz = saved_engine_rate_;
    active = nullptr;
}

// N steps take N + 1 addresses, the last being the epilogue. Two steps at 0x08810000 put the
// epilogue at 0x08810008, and the next script starts at 0x0881004C. An empty list gives a function
// that returns at once.
std::uint32_t KernelHarness::function(std::vector<Step> steps) {
    // Held by pointer because code_ keeps raw Script pointers, which must stay valid when scripts_
    // grows.
    auto script = std::make_unique<Script>(Script{next_code_, std::move(steps)});
    for (std::size_t i = 0; i <= script->steps.size(); ++i) {
        const std::uint32_t address = script->entry + static_cast<std::uint32_t>(4 * i);
        code_[address] = CodeAddress{script.get(), i};
        runtime_->register_function(address, run_script_code, "script@" + hex(address));
    }
    const std::uint32_t entry = script->entry;
    next_code_ += static_cast<std::uint32_t>(4 * (script->steps.size() + 1)) + kScriptSpacing;
    scripts_.push_back(std::move(script));
    return entry;
}

void KernelHarness::run_code(AllegrexContext& ctx) {
    auto found = code_.find(ctx.pc);
    if (found == code_.end()) throw std::logic_error("No script step at " + hex(ctx.pc));
    Script& script = *found->second.script;
    const std::size_t index = found->second.step;

    // Tied to the entry address, so a jump back to the entry from inside the function pushes a
    // second frame.
    if (index == 0) {
        // Prologue: keep the return address on the guest stack.
        ctx.gpr[29] -= kFrameSize;
        memory().write32_checked(ctx.gpr[29] + kSavedRaOffset, ctx.gpr[31]);
    }
    const std::uint32_t next = script.entry + static_cast<std::uint32_t>(4 * (index + 1));
    Guest guest(*this, ctx, next);
    if (index == script.steps.size()) {
        // Passes v0 back as it stands, so the last step's result becomes the function's.
        guest.ret(ctx.gpr[2]);
        return;
    }
    // Taken before the step so that a thread switch inside it can be noticed afterwards.
    const quennivar::ThreadStamp stamp;
    script.steps[index](guest);
    // A step that switched threads (through a kernel operation called
    // directly) leaves the new thread's pc alone.
    if (!guest.pc_set() && stamp.is_current() && !runtime_->stop_requested()) ctx.pc = next;
}

std::uint32_t KernelHarness::stub(const std::string& module, std::uint32_t nid) {
    return add_stub(module, nid, module + "::" + hex(nid));
}

std::uint32_t KernelHarness::add_stub(const std::string& module, std::uint32_t nid, std::string name) {
    const std::uint32_t address = next_stub_;
    next_stub_ += 8;
    // Read before the insertion below, so slots count from 0: the first stub is slot 0 at
    // 0x08801000, the second slot 1 at 0x08801008.
    const auto slot = static_cast<std::uint32_t>(stubs_.size());
    stubs_[address] = StubInfo{slot, module, nid};
    runtime_->register_function(address, run_script_stub, std::move(name));
    return address;
}

std::uint32_t KernelHarness::hle(const std::string& name, quennivar::HleHandler handler) {
    // A new NID for each handler lets two handlers share a name without replacing one another.
    const std::uint32_t nid = next_test_nid_++;
    runtime_->register_hle(kTestModule, nid, std::move(handler));
    // Error reports name the stub after the handler.
    return add_stub(kTestModule, nid, std::string(kTestModule) + "::" + name);
}

void KernelHarness::run_stub(AllegrexContext& ctx) {
    auto found = stubs_.find(ctx.pc);
    if (found == stubs_.end()) throw std::logic_error("No import stub at " + hex(ctx.pc));
    const StubInfo& info = found->second;
    quennivar::run_import_thunk(*runtime_, ctx, info.slot, info.module, info.nid);
}

const KernelCalls& KernelHarness::kernel_calls() {
    // Registration happens once; later calls return the same stubs, and the reference holds for
    // the harness's lifetime.
    if (kernel_calls_) return *kernel_calls_;
    kernel::EarlyKernel& k = *kernel_;
    using quennivar::arg;
    using quennivar::set_result;
    using quennivar::signed_arg;
    KernelCalls calls{};
    calls.delay =
        hle("delay", [&k](Runtime&, AllegrexContext& ctx) { k.delay_current(ctx, arg(ctx, 0), arg(ctx, 1) != 0); });
    calls.sleep = hle("sleep", [&k](Runtime&, AllegrexContext& ctx) { k.sleep_current(ctx, arg(ctx, 0) != 0); });
    calls.wakeup = hle("wakeup", [&k](Runtime&, AllegrexContext& ctx) {
        const std::int32_t caller = k.current_thread;
        const std::uint32_t result = k.wakeup_thread(ctx, signed_arg(ctx, 0));
        // The woken thread may take over inside wakeup_thread. ctx then carries that thread's
        // registers, and writing the result would overwrite its v0.
        if (k.current_thread == caller) set_result(ctx, result);
    });
    calls.start = hle("start", [&k](Runtime&, AllegrexContext& ctx) {
        const std::int32_t caller = k.current_thread;
        const std::uint32_t result = k.start_thread(ctx, signed_arg(ctx, 0), arg(ctx, 1), arg(ctx, 2));
        // As with wakeup, the result is written only if the caller still runs, because the started
        // thread may have replaced it.
        if (k.current_thread == caller) set_result(ctx, result);
    });
    calls.wait_end = hle(
        "wait_end", [&k](Runtime&, AllegrexContext& ctx) { k.wait_thread_end(ctx, signed_arg(ctx, 0), arg(ctx, 1)); });
    calls.wake = hle("wake", [&k](Runtime&, AllegrexContext& ctx) {
        // The wake comes before complete_call, so the woken thread can already compete when that
        // call lets a more urgent thread run.
        k.wake_thread(signed_arg(ctx, 0), arg(ctx, 1));
        k.complete_call(ctx, 0);
    });
    calls.notify = hle("notify", [&k](Runtime&, AllegrexContext& ctx) {
        k.notify_callback(signed_arg(ctx, 0), arg(ctx, 1));
        k.complete_call(ctx, 0);
    });
    calls.exit =
        hle("exit", [&k](Runtime&, AllegrexContext& ctx) { k.exit_current_thread(ctx, signed_arg(ctx, 0), false); });
    calls.yield = hle("yield", [&k](Runtime&, AllegrexContext& ctx) { k.complete_call(ctx, arg(ctx, 0)); });
    kernel_calls_ = std::make_unique<KernelCalls>(calls);
    return *kernel_calls_;
}

std::int32_t KernelHarness::boot(std::uint32_t entry, std::string name, std::int32_t priority) {
    AllegrexContext& ctx = runtime_->ctx;
    ctx.pc = entry;
    ctx.gpr[29] = kBootStack;
    // When the entry function returns, it lands on the exit address and the thread ends.
    ctx.gpr[31] = kernel::kThreadExitAddress;
    kernel_->adopt_boot_thread(ctx, std::move(name), priority);
    return kernel_->current_thread;
}

std::int32_t KernelHarness::spawn(std::string name, std::int32_t priority, std::uint32_t entry,
                                  std::uint32_t stack_size) {
    // A current thread of 0 means that none runs yet.
    if (kernel_->current_thread != 0) {
        throw std::logic_error("Spawn threads before boot; start them through kernel_calls() once threads run");
    }
    const std::int32_t id = kernel_->create_thread(std::move(name), entry, priority, stack_size, 0, 0);
    if (id < 0) throw std::logic_error("Thread creation failed: " + hex(static_cast<std::uint32_t>(id)));
    // No thread owns the live context yet, so start_thread gets a throwaway one and the runtime's
    // registers stay as they were.
    AllegrexContext scratch_ctx;
    if (const std::uint32_t result = kernel_->start_thread(scratch_ctx, id, 0, 0); result != 0) {
        throw std::logic_error("Thread start failed: " + hex(result));
    }
    return id;
}

std::uint32_t KernelHarness::scratch(std::uint32_t bytes) {
    const std::uint32_t address = next_scratch_;
    // Rounds up to a multiple of 16: 5 bytes take 16 and 17 take 32. A request for 0 takes
    // nothing, so the next call returns the same address.
    const std::uint32_t rounded = (bytes + 15) & ~std::uint32_t{15};
    // Checked against the space left before anything moves, so a refused request uses up no
    // memory; a range ending exactly at kScratchEnd still fits.
    if (rounded > kScratchEnd - address) throw std::logic_error("Scratch guest memory exhausted");
    next_scratch_ += rounded;
    runtime_->memory.zero(address, rounded);
    return address;
}

std::uint32_t KernelHarness::word(std::uint32_t value) {
    const std::uint32_t address = scratch(4);
    runtime_->memory.write32_checked(address, value);
    return address;
}

std::string KernelHarness::run(std::uint64_t max_dispatches) {
    // The start address is the live pc, so boot must have set it.
    runtime_->run(runtime_->ctx.pc, max_dispatches);
    return runtime_->stop_message();
}

// ---- CerrCapture ----

CerrCapture::CerrCapture() : saved_(std::cerr.rdbuf(buffer_.rdbuf())) {}

// Puts the old buffer back before buffer_ is destroyed, or std::cerr would keep writing to a dead
// object. Nested captures must therefore end in reverse order.
CerrCapture::~CerrCapture() { std::cerr.rdbuf(saved_); }

// Works on a copy of the text, so capturing goes on undisturbed. An empty prefix matches every
// line, and a last line without a newline is included.
std::vector<std::string> CerrCapture::lines(std::string_view prefix) const {
    std::vector<std::string> result;
    std::istringstream text(buffer_.str());
    for (std::string line; std::getline(text, line);) {
        if (line.starts_with(prefix)) result.push_back(line);
    }
    return result;
}

}  // namespace kelvra2::test
