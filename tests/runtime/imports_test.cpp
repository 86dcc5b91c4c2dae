/*
 * Checks how a guest call to an imported function reaches its host handler. The fixture registers
 * a small program whose stubs are bound to thunks; call() enters a stub as guest code would, the
 * thunk looks up the handler by slot, runs it and then decides where pc goes. The tests replace
 * handlers, leave them out, or let them switch threads or stop the runtime, and then compare pc
 * and registers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/imports.hpp"
#include "runtime/thread_identity.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using kelvra2::test::ScopedEnv;
using quennivar::AllegrexContext;
using quennivar::Runtime;

constexpr std::uint32_t kStub = 0x08A02988;
constexpr std::uint32_t kReturn = 0x08804010;

// Declared ahead of its body because the two need each other: the table takes the thunks'
// addresses, and the body reads its module and NID from the table.
template <std::uint32_t Index>
void thunk(Runtime& rt, AllegrexContext& ctx);

constexpr quennivar::ImportBinding kImports[] = {
    {"sceCtrl", 0x1F4011E6, kStub, thunk<0>},
    {"SysMemUserForUser", 0x13A5ABEF, kStub + 8, thunk<1>},
    {"sceNetAdhocctl", 0xE26F226E, kStub + 16, thunk<2>},
};

template <std::uint32_t Index>
void thunk(Runtime& rt, AllegrexContext& ctx) {
    // Index is both the row of the table and the slot under which the runtime caches the handler.
    quennivar::run_import_thunk(rt, ctx, Index, kImports[Index].module, kImports[Index].nid);
}

// Shared by the whole process and raised by SetUp once per test, so the value 1 expected below
// holds when that test is the first of the fixture to run.
int unit_registrations = 0;
void register_unit_0(Runtime&) { ++unit_registrations; }

class Imports : public testing::Test {
protected:
    void SetUp() override {
        const quennivar::UnitRegistration units[] = {register_unit_0};
        quennivar::register_translated_program(runtime, {units, kImports});
        quennivar::set_current_thread(300, "main");
    }
    // Register 31 is the MIPS return address. With pc at the stub and a known return address, a
    // test can tell a normal return from a pc that stayed put or was redirected.
    void call(std::uint32_t stub) {
        runtime.ctx.pc = stub;
        runtime.ctx.gpr[31] = kReturn;
        runtime.find_function(stub)(runtime, runtime.ctx);
    }
    Runtime runtime{quennivar::kRamSize32};
};

TEST_F(Imports, ProgramRegistrationNamesTheStubs) {
    EXPECT_EQ(unit_registrations, 1);
    EXPECT_EQ(runtime.function_name(kStub), "sceCtrl::0x1F4011E6");
    EXPECT_EQ(runtime.function_name(kStub + 16), "sceNetAdhocctl::0xE26F226E");
}

TEST_F(Imports, HandlerResultAndReturnAddress) {
    runtime.register_hle("sceCtrl", 0x1F4011E6, [](Runtime&, AllegrexContext& ctx) {
        ctx.gpr[2] = ctx.gpr[4] + 1;
        ctx.gpr[31] = 0xDEAD;  // the thunk returns to ra as it was before
    });
    runtime.ctx.gpr[4] = 41;
    call(kStub);
    EXPECT_EQ(runtime.ctx.gpr[2], 42u);
    EXPECT_EQ(runtime.ctx.pc, kReturn);
}

TEST_F(Imports, ReplacingAHandlerReachesCachedSlots) {
    runtime.register_hle("sceCtrl", 0x1F4011E6, [](Runtime&, AllegrexContext& ctx) { ctx.gpr[2] = 1; });
    call(kStub);
    EXPECT_EQ(runtime.ctx.gpr[2], 1u);
    // The first call has already filled the slot, so a cache that kept a copy of the old handler
    // would still give 1 below.
    runtime.register_hle("sceCtrl", 0x1F4011E6, [](Runtime&, AllegrexContext& ctx) { ctx.gpr[2] = 2; });
    // Many more modules make the registry rehash; the cached slot must survive.
    for (std::uint32_t i = 0; i < 200; ++i) runtime.register_hle(std::to_string(i), i, {});
    call(kStub);
    EXPECT_EQ(runtime.ctx.gpr[2], 2u);
}

TEST_F(Imports, SlotsBeyondTheInitialCacheGrowIt) {
    runtime.register_hle("sceCtrl", 0x1F4011E6, [](Runtime&, AllegrexContext& ctx) { ctx.gpr[2] = 7; });
    // The program has only three imports, so slot 1000 lies far past the slots registered for it.
    runtime.call_import(1000, "sceCtrl", 0x1F4011E6, runtime.ctx);
    EXPECT_EQ(runtime.ctx.gpr[2], 7u);
    runtime.ctx.gpr[2] = 0;
    // The name and NID match no handler, yet the result is 7 again, because the filled slot is
    // used without comparing them. A slot number must therefore stand for one import only.
    runtime.call_import(1000, "unrelated", 0, runtime.ctx);  // the slot alone keys the cache
    EXPECT_EQ(runtime.ctx.gpr[2], 7u);
}

TEST_F(Imports, MissingImportsStopWithTheirName) {
    struct Case {
        std::uint32_t stub;
        const char* message;
    };
    // The first two NIDs are in the name table and are reported by name; the third is not and is
    // shown as a number.
    const Case cases[] = {
        {kStub, "Missing HLE import sceCtrl::sceCtrlSetSamplingMode"},
        {kStub + 8, "Missing HLE import SysMemUserForUser::sceKernelPrintf"},
        {kStub + 16, "Missing HLE import sceNetAdhocctl::0xE26F226E"},
    };
    for (const Case& c : cases) {
        runtime.ctx.gpr[2] = 99;
        call(c.stub);
        EXPECT_EQ(runtime.stop_message(), c.message);
        EXPECT_EQ(runtime.ctx.pc, c.stub) << "pc stays at the stub";
        EXPECT_EQ(runtime.ctx.gpr[2], 99u) << "the context is untouched";
    }
    // Still missing on the next call: nothing was cached.
    runtime.run(kStub, 5);
    // The stop message comes from a fresh lookup, so a handler registered after a failed call can
    // still be found.
    EXPECT_EQ(runtime.stop_message(), "Missing HLE import sceCtrl::sceCtrlSetSamplingMode");
}

TEST_F(Imports, ProgramCounterRulesAroundThreadSwitches) {
    struct Case {
        const char* story;
        void (*handler)(Runtime&, AllegrexContext&);
        std::uint32_t expected_pc;
    };
    // The thunk moves pc to the return address only if the handler left pc at the stub, no thread
    // switch took place and no stop was requested. The second row ends on thread 300 again, but it
    // still counts as a switch, so pc stays at the stub.
    const Case cases[] = {
        {"switch to another thread",
         [](Runtime&, AllegrexContext& ctx) {
             quennivar::set_current_thread(301, "other");
             ctx.pc = 0x08900000;
         },
         0x08900000},
        {"away and back, pc left at the stub",
         [](Runtime&, AllegrexContext&) {
             quennivar::set_current_thread(301, "other");
             quennivar::set_current_thread(300, "main");
         },
         kStub},
        {"handler redirects pc itself", [](Runtime&, AllegrexContext& ctx) { ctx.pc = 0x08900100; }, 0x08900100},
        {"stop requested", [](Runtime& rt, AllegrexContext&) { rt.request_stop("x"); }, kStub},
    };
    for (const Case& c : cases) {
        // The first row leaves thread 301 running, so each row starts again from thread 300.
        quennivar::set_current_thread(300, "main");
        runtime.register_hle("sceCtrl", 0x1F4011E6, c.handler);
        call(kStub);
        EXPECT_EQ(runtime.ctx.pc, c.expected_pc) << c.story;
    }
}

TEST_F(Imports, CallFunction) {
    AllegrexContext ctx;
    ctx.gpr[0] = 5;
    EXPECT_FALSE(runtime.call_function(0x08900000, ctx));
    // Nothing is registered at the address yet, so the context is not touched. Once a function
    // runs, register 0 is cleared, as MIPS requires it to read as zero.
    EXPECT_EQ(ctx.gpr[0], 5u);
    runtime.register_function(
        0x08900000, [](Runtime&, AllegrexContext& c) { c.pc = 0x0FFF0000; }, "f");
    EXPECT_TRUE(runtime.call_function(0x08900000, ctx));
    EXPECT_EQ(ctx.pc, 0x0FFF0000u);
    EXPECT_EQ(ctx.gpr[0], 0u);
}

TEST(HleRegistryFile, OneLinePerRegistration) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's file.
    const auto path = std::filesystem::temp_directory_path() / ("hle_registry_" + std::to_string(::getpid()));
    std::filesystem::remove(path);
    {
        ScopedEnv registry("QUENNIVAR_HLE_REGISTRY", path.string());
        Runtime runtime(quennivar::kRamSize32);
        runtime.register_hle("sceCtrl", 0x1F4011E6, {});
        runtime.register_hle("ThreadManForUser", 0x446d8de6, {});
    }
    std::ifstream file(path);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The NID is written in uppercase digits whatever the source used, and registrations with an
    // empty handler are recorded too.
    EXPECT_EQ(content, "sceCtrl,0x1F4011E6\nThreadManForUser,0x446D8DE6\n");
    std::filesystem::remove(path);

    ScopedEnv unwritable("QUENNIVAR_HLE_REGISTRY", "/nonexistent-folder/registry.txt");
    Runtime runtime(quennivar::kRamSize32);
    // The file cannot be opened here, and that must not make the registration itself fail.
    EXPECT_NO_THROW(runtime.register_hle("sceCtrl", 1, {}));
}

}  // namespace
