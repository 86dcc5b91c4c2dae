#include "kernel/startup_services.hpp"

#include <cstdint>

#include "runtime/hle_call.hpp"

namespace kelvra2 {
namespace {

using quennivar::AllegrexContext;
using quennivar::arg;
using quennivar::HleHandler;
using quennivar::Runtime;
using quennivar::set_result;

constexpr std::uint32_t kMaxPowerLocks = 0xFFFFFFFF;
constexpr std::uint32_t kGpoMask = 0xFF;

// Only the plain lock mode is modelled; anything else ends the run rather
// than being guessed at.
void power_lock(StartupHle& startup, Runtime& runtime, AllegrexContext& ctx) {
    if (arg(ctx, 0) != 0 || startup.power_locks == kMaxPowerLocks) {
        runtime.request_stop("Unmodeled sceKernelPowerLock mode or lock overflow");
        return;
    }
    ++startup.power_locks;
    set_result(ctx, 0);
}

void power_unlock(StartupHle& startup, Runtime& runtime, AllegrexContext& ctx) {
    if (arg(ctx, 0) != 0 || startup.power_locks == 0) {
        runtime.request_stop("Unmodeled sceKernelPowerUnlock mode or unbalanced unlock");
        return;
    }
    --startup.power_locks;
    set_result(ctx, 0);
}

// Guest memory is host memory seen by one thread: every writeback or
// invalidation, whole or ranged, is the same fence, and the range is not
// looked at.
void data_cache_fence(Runtime& runtime, AllegrexContext& ctx) {
    runtime.memory.sync();
    set_result(ctx, 0);
}

}  // namespace

void StartupHle::install(Runtime& runtime) {
    struct Row {
        const char* module;
        std::uint32_t nid;
        HleHandler handler;
    };
    StartupHle& self = *this;
    // In the order the registry file lists them.
    const Row rows[] = {
        {"sceSuspendForUser", 0xEADB1BD7,  // sceKernelPowerLock
         [&self](Runtime& rt, AllegrexContext& ctx) { power_lock(self, rt, ctx); }},
        {"sceSuspendForUser", 0x3AEE7261,  // sceKernelPowerUnlock
         [&self](Runtime& rt, AllegrexContext& ctx) { power_unlock(self, rt, ctx); }},
        {"SysMemUserForUser", 0x7591C7DB,  // sceKernelSetCompiledSdkVersion
         [&self](Runtime&, AllegrexContext& ctx) {
             self.sdk_version = arg(ctx, 0);
             set_result(ctx, 0);
         }},
        {"SysMemUserForUser", 0xF77D77CB,  // sceKernelSetCompilerVersion
         [&self](Runtime&, AllegrexContext& ctx) {
             self.compiler_version = arg(ctx, 0);
             set_result(ctx, 0);
         }},
        {"UtilsForUser", 0x6AD345D7,  // sceKernelSetGPO
         [&self](Runtime&, AllegrexContext& ctx) {
             self.gpo = arg(ctx, 0) & kGpoMask;
             set_result(ctx, 0);
         }},
        {"sceSuspendForUser", 0x090CCB3F,  // sceKernelPowerTick
         [&self](Runtime&, AllegrexContext& ctx) {
             ++self.power_ticks;
             set_result(ctx, 0);
         }},
        {"UtilsForUser", 0x79D1C3FA, data_cache_fence},  // sceKernelDcacheWritebackAll
        {"UtilsForUser", 0xB435DEC5, data_cache_fence},  // sceKernelDcacheWritebackInvalidateAll
        {"UtilsForUser", 0x3EE30821, data_cache_fence},  // sceKernelDcacheWritebackRange
        {"UtilsForUser", 0x34B9FA9E, data_cache_fence},  // sceKernelDcacheWritebackInvalidateRange
    };
    for (const Row& row : rows) runtime.register_hle(row.module, row.nid, row.handler);
}

std::string StartupHle::report_line() const {
    return "SDK: " + quennivar::format_hex32(sdk_version) + " compiler: " + quennivar::format_hex32(compiler_version);
}

std::function<std::uint32_t()> StartupHle::sdk_version_getter() const {
    return [this] { return sdk_version; };
}

}  // namespace kelvra2
