// Installs the crash record and faults the way its argument asks. Before the
// fault it prints on standard output what the test needs to predict the
// crash line: the program's file name, the offset of the faulting
// instruction in it, and the id of the thread that faults.
//
// The faults are written in assembly: the sanitizers would stop the same
// faults written in C++ before they happen.

#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "host/crash_record.hpp"

extern "C" {
extern const char crash_site_write[];
extern const char crash_site_read[];
extern const char crash_site_illegal[];
extern const char crash_site_divide[];
extern const char crash_site_bus[];
}

namespace {

std::uintptr_t program_base() {
    std::uintptr_t base = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            *static_cast<std::uintptr_t*>(data) = info->dlpi_addr;
            return 1;  // the first object is the program itself
        },
        &base);
    return base;
}

void announce(const char* site) {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    path[length > 0 ? length : 0] = '\0';
    const char* slash = std::strrchr(path, '/');
    std::printf("module=%s site=0x%jx thread=0x%jx\n", slash ? slash + 1 : path,
                static_cast<std::uintmax_t>(site ? reinterpret_cast<std::uintptr_t>(site) - program_base() : 0),
                static_cast<std::uintmax_t>(::gettid()));
    std::fflush(stdout);
}

[[gnu::noinline, gnu::noclone]] void write_null() {
    announce(crash_site_write);
    asm volatile(".globl crash_site_write\ncrash_site_write:\n\tmovl $1, (%0)" : : "r"(std::uintptr_t{0}) : "memory");
}

[[gnu::noinline, gnu::noclone]] void read_low() {
    announce(crash_site_read);
    asm volatile(".globl crash_site_read\ncrash_site_read:\n\tmovq (%0), %%rax"
                 :
                 : "r"(std::uintptr_t{0x10})
                 : "rax", "memory");
}

[[gnu::noinline, gnu::noclone]] void execute_null() {
    announce(nullptr);
    asm volatile("call *%0" : : "r"(std::uintptr_t{0}) : "memory");
}

[[gnu::noinline, gnu::noclone]] void illegal() {
    announce(crash_site_illegal);
    asm volatile(".globl crash_site_illegal\ncrash_site_illegal:\n\tud2");
}

[[gnu::noinline, gnu::noclone]] void divide() {
    announce(crash_site_divide);
    asm volatile("xorl %%edx, %%edx\n\tmovl $1, %%eax\n.globl crash_site_divide\ncrash_site_divide:\n\tdivl %0"
                 :
                 : "c"(0u)
                 : "eax", "edx");
}

// Reads a mapped page that lies wholly past the end of its file.
[[gnu::noinline, gnu::noclone]] void bus() {
    char path[] = "/tmp/crash_record_helper_XXXXXX";
    const int fd = ::mkstemp(path);
    ::unlink(path);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (fd < 0 || ::ftruncate(fd, page) != 0) std::exit(10);
    void* mapping = ::mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) std::exit(11);
    announce(crash_site_bus);
    asm volatile(".globl crash_site_bus\ncrash_site_bus:\n\tmovb (%0), %%al"
                 :
                 : "r"(static_cast<char*>(mapping) + page)
                 : "eax", "memory");
}

[[gnu::noinline, gnu::noclone]] int recurse(volatile char* previous, int depth) {
    volatile char frame[4096];
    frame[0] = previous[0];
    if (depth < 0) return 0;  // never: keeps the recursion from looking endless
    return recurse(frame, depth + 1) + frame[1];
}

[[gnu::noinline, gnu::noclone]] void overflow() {
    announce(nullptr);
    volatile char start[16] = {};
    std::exit(recurse(start, 0));
}

}  // namespace

int main(int argc, char** argv) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (argc != 2) return 2;
    if (kelvra2::host::install_crash_record()) return 3;

    const std::string_view fault = argv[1];
    if (fault == "write") write_null();
    if (fault == "read") read_low();
    if (fault == "execute") execute_null();
    if (fault == "illegal") illegal();
    if (fault == "divide") divide();
    if (fault == "bus") bus();
    if (fault == "overflow") overflow();
    if (fault == "thread") std::thread(write_null).join();
    if (fault == "kill") {
        announce(nullptr);
        ::kill(::getpid(), SIGSEGV);
    }
    return 4;
}
