// Speed of translated code: one compute-heavy guest program (a sort, a CRC-32
// and matrix products, bench/guest/workload.c) run three ways, translated on
// the runtime, under qemu-mipsel, and compiled for the host, then the three
// times side by side. The three checksums must agree.
//
// The qemu-mipsel time includes starting the emulator once per run.

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench_workload_translated/program.hpp"
#include "platform/system/files.hpp"
#include "runtime/elf_image.hpp"
#include "runtime/runtime.hpp"

extern "C" unsigned workload(unsigned rounds);

namespace {

constexpr std::uint32_t kLoadBase = 0x08804000;
constexpr std::uint32_t kReturnSentinel = 0x08800000;
constexpr std::uint32_t kStackTop = 0x09F00000;
constexpr unsigned kRounds = 4;  // as workload_main.c runs it

void stop_on_return(quennivar::Runtime& runtime, quennivar::AllegrexContext&) { runtime.request_stop("returned"); }

class TranslatedWorkload {
public:
    TranslatedWorkload() {
        std::vector<std::uint8_t> bytes;
        if (kelvra2::platform::read_file(BENCH_WORKLOAD_PRX, bytes)) throw quennivar::Error("Cannot read the workload");
        const quennivar::ElfImage image(std::move(bytes), BENCH_WORKLOAD_PRX);
        image.load(runtime_.memory, kLoadBase);
        entry_ = image.entry(kLoadBase);
        quennivar::bench_workload::register_translated_program(runtime_);
        runtime_.register_function(kReturnSentinel, stop_on_return, "bench_return");
        runtime_.max_chain_depth = 0;  // as the game runs
    }

    // The checksum, or 0 when the run did not return.
    std::uint32_t run() {
        quennivar::AllegrexContext& ctx = runtime_.ctx;
        ctx = quennivar::AllegrexContext{};
        ctx.gpr[quennivar::kRegSp] = kStackTop;
        ctx.gpr[quennivar::kRegRa] = kReturnSentinel;
        runtime_.run(entry_, quennivar::kUnlimitedDispatches);
        if (runtime_.stop_message() != "returned") return 0;
        return runtime_.memory.read32(runtime_.ctx.gpr[quennivar::kRegV0] + 4);
    }

private:
    quennivar::Runtime runtime_{quennivar::kRamSize32};
    std::uint32_t entry_ = 0;
};

// The checksum the qemu-mipsel build writes, or 0 when it fails.
std::uint32_t run_qemu() {
    const std::string command = std::string("'") + BENCH_QEMU_MIPSEL + "' '" + BENCH_WORKLOAD_QEMU + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    std::uint32_t words[2] = {};
    const std::size_t n = std::fread(words, 1, sizeof words, pipe);
    const int status = pclose(pipe);
    if (n != sizeof words || status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    return words[1];
}

const std::uint32_t kExpected = workload(kRounds);

void check(benchmark::State& state, std::uint32_t checksum) {
    if (checksum != kExpected) state.SkipWithError("checksum differs from the native run");
}

void BM_Translated(benchmark::State& state) {
    TranslatedWorkload guest;
    for (auto _ : state) check(state, guest.run());
}
BENCHMARK(BM_Translated)->Unit(benchmark::kMillisecond);

void BM_QemuMipsel(benchmark::State& state) {
    if (std::string(BENCH_QEMU_MIPSEL).empty()) {
        state.SkipWithError("qemu-mipsel not found");
        return;
    }
    for (auto _ : state) check(state, run_qemu());
}
BENCHMARK(BM_QemuMipsel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Native(benchmark::State& state) {
    for (auto _ : state) {
        const std::uint32_t checksum = workload(kRounds);
        benchmark::DoNotOptimize(checksum);
        check(state, checksum);
    }
}
BENCHMARK(BM_Native)->Unit(benchmark::kMillisecond);

// Keeps the usual report and remembers each benchmark's time per run.
class SideBySide : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (!run.error_occurred) milliseconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::cout << "\nworkload, ms per run:";
        for (const char* name : {"BM_Translated", "BM_QemuMipsel/real_time", "BM_Native"}) {
            const auto it = milliseconds_.find(name);
            std::cout << "  " << name << ' ';
            if (it == milliseconds_.end())
                std::cout << '-';
            else
                std::cout << std::fixed << std::setprecision(2) << it->second;
        }
        std::cout << '\n';
    }

private:
    std::map<std::string, double> milliseconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    SideBySide reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
