#include "platform/system/crash_filter.hpp"

#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace kelvra2::platform {
namespace {

constexpr std::uint32_t kAccessViolation = 0xC0000005;
constexpr std::uint32_t kInPageError = 0xC0000006;
constexpr std::uint32_t kDatatypeMisalignment = 0x80000002;
constexpr std::uint32_t kIllegalInstruction = 0xC000001D;
constexpr std::uint32_t kPrivilegedInstruction = 0xC0000096;
constexpr std::uint32_t kIntegerDivideByZero = 0xC0000094;
constexpr std::uint32_t kIntegerOverflow = 0xC0000095;
constexpr std::uint32_t kFloatDivideByZero = 0xC000008E;
constexpr std::uint32_t kFloatInexactResult = 0xC000008F;
constexpr std::uint32_t kFloatInvalidOperation = 0xC0000090;
constexpr std::uint32_t kFloatOverflow = 0xC0000091;
constexpr std::uint32_t kFloatUnderflow = 0xC0000093;
constexpr std::uint32_t kStackOverflow = 0xC00000FD;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// Room for the handler itself (and for a sanitizer's instrumentation of it).
constexpr std::size_t kAlternateStackSize = 64 * 1024;
alignas(16) char alternate_stack[kAlternateStackSize];

// Faults this far below the lowest address the main stack may grow to count
// as its overflow: a frame that jumps the limit lands within it.
constexpr std::uintptr_t kStackOverflowReach = 1024 * 1024;

struct Module {
    std::uintptr_t begin = 0;  // lowest and highest loaded address
    std::uintptr_t end = 0;
    std::uintptr_t base = 0;  // load bias: runtime address minus the module's own address
    char name[512] = {};      // empty when the name is unknown or too long
};

constexpr std::size_t kMaxModules = 256;

// Two tables so that a refresh never changes the one a fault may be reading.
struct ModuleTable {
    Module modules[kMaxModules];
    std::size_t count = 0;
};
ModuleTable module_tables[2];
std::atomic<int> active_table{0};

std::atomic<CrashReporter> reporter{nullptr};
std::atomic_flag fault_reported = ATOMIC_FLAG_INIT;
std::uintptr_t main_stack_low = 0;

void copy_base_name(const char* path, char (&name)[512]) {
    name[0] = '\0';
    const char* slash = std::strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    const std::size_t length = std::strlen(base);
    // The name and its terminator must fit, or the module stays nameless.
    if (length + 1 > sizeof name) return;
    std::memcpy(name, base, length + 1);
}

int record_module(dl_phdr_info* info, std::size_t, void* data) {
    ModuleTable& table = *static_cast<ModuleTable*>(data);
    if (table.count == kMaxModules) return 1;
    Module module;
    module.begin = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) continue;
        module.begin = std::min<std::uintptr_t>(module.begin, info->dlpi_addr + header.p_vaddr);
        module.end = std::max<std::uintptr_t>(module.end, info->dlpi_addr + header.p_vaddr + header.p_memsz);
    }
    if (module.begin >= module.end) return 0;
    module.base = info->dlpi_addr;
    const bool main_program = table.count == 0 && (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0');
    if (main_program) {
        char path[4096];
        const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
        if (length > 0) {
            path[length] = '\0';
            copy_base_name(path, module.name);
        }
    } else if (info->dlpi_name) {
        copy_base_name(info->dlpi_name, module.name);
    }
    table.modules[table.count++] = module;
    return 0;
}

const Module* module_at(std::uintptr_t address) {
    const ModuleTable& table = module_tables[active_table.load(std::memory_order_acquire)];
    for (std::size_t i = 0; i < table.count; ++i) {
        const Module& module = table.modules[i];
        if (address >= module.begin && address < module.end) return &module;
    }
    return nullptr;
}

std::uintptr_t lowest_stack_address() {
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return 0;
    void* low = nullptr;
    std::size_t size = 0;
    const bool known = ::pthread_attr_getstack(&attributes, &low, &size) == 0;
    ::pthread_attr_destroy(&attributes);
    return known ? reinterpret_cast<std::uintptr_t>(low) : 0;
}

bool overflows_main_stack(std::uintptr_t address) {
    return main_stack_low != 0 && address < main_stack_low + 4096 && main_stack_low - address <= kStackOverflowReach;
}

std::uint32_t exception_code(int signal, const siginfo_t& info) {
    switch (signal) {
        case SIGSEGV:
            return overflows_main_stack(reinterpret_cast<std::uintptr_t>(info.si_addr)) ? kStackOverflow
                                                                                        : kAccessViolation;
        case SIGBUS: return info.si_code == BUS_ADRALN ? kDatatypeMisalignment : kInPageError;
        case SIGILL:
            return info.si_code == ILL_PRVOPC || info.si_code == ILL_PRVREG ? kPrivilegedInstruction
                                                                            : kIllegalInstruction;
        case SIGFPE:
            switch (info.si_code) {
                case FPE_INTDIV: return kIntegerDivideByZero;
                case FPE_INTOVF: return kIntegerOverflow;
                case FPE_FLTDIV: return kFloatDivideByZero;
                case FPE_FLTOVF: return kFloatOverflow;
                case FPE_FLTUND: return kFloatUnderflow;
                case FPE_FLTRES: return kFloatInexactResult;
                default: return kFloatInvalidOperation;
            }
    }
    return kAccessViolation;
}

FaultInfo describe(int signal, const siginfo_t& info, const ucontext_t* context) {
    FaultInfo fault;
    fault.code = exception_code(signal, info);
    fault.thread = static_cast<std::uint64_t>(::gettid());
#if defined(__x86_64__)
    const greg_t* registers = context->uc_mcontext.gregs;
    fault.instruction = static_cast<std::uintptr_t>(registers[REG_RIP]);
    if (fault.code == kAccessViolation) {
        // The page-fault error code: bit 1 a write, bit 4 an instruction fetch.
        const greg_t error = registers[REG_ERR];
        fault.access = (error & 0x10) ? FaultAccess::execute : (error & 0x02) ? FaultAccess::write : FaultAccess::read;
        fault.address = reinterpret_cast<std::uintptr_t>(info.si_addr);
    }
#else
    (void)context;
    if (signal == SIGILL || signal == SIGFPE) fault.instruction = reinterpret_cast<std::uintptr_t>(info.si_addr);
    if (fault.code == kAccessViolation) {
        fault.access = FaultAccess::read;
        fault.address = reinterpret_cast<std::uintptr_t>(info.si_addr);
    }
#endif
    if (const Module* module = fault.instruction ? module_at(fault.instruction) : nullptr; module && module->name[0]) {
        fault.module = module->name;
        fault.module_offset = fault.instruction - module->base;
    }
    return fault;
}

// Lets the signal take its default action once the handler returns.
void die_of(int signal) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

void crash_filter(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    // A signal sent by a process (si_code at most 0) is not a fault.
    if (info != nullptr && info->si_code > 0) {
        if (fault_reported.test_and_set()) {
            // Another thread faulted first and is reporting; the process ends with it.
            for (;;) ::pause();
        }
        if (const CrashReporter report = reporter.load())
            report(describe(signal, *info, static_cast<const ucontext_t*>(context)));
    }
    die_of(signal);
    errno = saved_errno;
}

}  // namespace

void refresh_crash_modules() {
    const int next = 1 - active_table.load(std::memory_order_relaxed);
    module_tables[next].count = 0;
    ::dl_iterate_phdr(record_module, &module_tables[next]);
    active_table.store(next, std::memory_order_release);
}

std::error_code install_crash_filter(CrashReporter crash_reporter) {
    reporter.store(crash_reporter);
    refresh_crash_modules();
    main_stack_low = lowest_stack_address();

    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    if (::sigaltstack(&stack, nullptr) != 0) return {errno, std::generic_category()};

    struct sigaction action {};
    action.sa_sigaction = crash_filter;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // A second fault while the handler runs kills the process at once instead
    // of re-entering it.
    ::sigemptyset(&action.sa_mask);
    for (int signal : kSignals) ::sigaddset(&action.sa_mask, signal);
    for (int signal : kSignals)
        if (::sigaction(signal, &action, nullptr) != 0) return {errno, std::generic_category()};
    return {};
}

void write_to_standard_error(std::string_view bytes) noexcept {
    // Lines are shorter than PIPE_BUF, so one write is never interleaved.
    if (::write(STDERR_FILENO, bytes.data(), bytes.size()) < 0) return;
}

}  // namespace kelvra2::platform
