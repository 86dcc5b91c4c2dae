// Speed of translated code: one guest program of compute kernels
// (bench/guest/workload.c: merge sort, CRC-32, integer matrix product, a
// float loop, call-heavy recursion, and three in the shapes of game-engine
// code: a bytecode interpreter whose switch spans several units, a decoder
// driven by a large switch on its state, and an update tree of small
// functions calling each other across many units) run three ways, translated
// on the runtime, under qemu-mipsel, and compiled for the host: each kernel
// alone, the compute kernels in a row, the engine shapes in a row, and all of
// them in a row. The checksums must agree. One more kernel,
// timed on its own, makes every call go through the dispatch loop (recursion
// across two units), as most calls of the game do.
//
// The host build that the ratios compare with is scalar, as the guest's
// compiler makes the code (MIPS II has no vector registers); the host
// compiler's vectorised build is timed alongside for reference.
//
// Every benchmark is repeated (9 times unless --benchmark_repetitions says
// otherwise, in random order unless --benchmark_enable_random_interleaving
// says otherwise), and the closing table gives the median of the repetitions of
// each, measured in this one run, with translated/native and qemu/translated
// ratios, and the dispatches a translated run makes with the time per
// dispatch they come to. A qemu-mipsel run includes starting the emulator;
// the table shows that cost on its own (the program run without a kernel) and
// leaves it in.

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench/guest/workload.h"
#include "bench/translated_workload.hpp"

extern "C" unsigned run_kernel_vectorised(unsigned kernel);

namespace {

constexpr const char* kDefaultRepetitions = "--benchmark_repetitions=9";
// Repetitions of all benchmarks in random order, so that a slow spell of the
// machine falls on native, translated and qemu runs alike.
constexpr const char* kDefaultInterleaving = "--benchmark_enable_random_interleaving=true";

struct Kernel {
    int number;
    const char* name;
};
constexpr Kernel kKernels[] = {
    {kKernelAll, "all kernels"},
    {kKernelCompute, "compute kernels"},
    {kKernelEngine, "engine shapes"},
    {kKernelSort, "merge sort"},
    {kKernelCrc, "crc32"},
    {kKernelMatrix, "matrix"},
    {kKernelFloat, "float loop"},
    {kKernelRecursion, "recursion"},
    {kKernelAcrossUnits, "across units"},
    {kKernelInterpreter, "interpreter"},
    {kKernelDecoder, "decoder"},
    {kKernelUpdateTree, "update tree"},
};

// The checksum the qemu-mipsel build writes for a kernel, or 0 when it fails.
std::uint32_t run_qemu(int kernel) {
    const std::string command =
        std::string("'") + BENCH_QEMU_MIPSEL + "' '" + BENCH_WORKLOAD_QEMU + "' " + std::to_string(kernel);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    std::uint32_t words[2] = {};
    const std::size_t n = std::fread(words, 1, sizeof words, pipe);
    const int status = pclose(pipe);
    if (n != sizeof words || status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    return words[1];
}

std::uint32_t expected(int kernel) {
    static std::map<int, std::uint32_t> checksums;
    const auto it = checksums.find(kernel);
    if (it != checksums.end()) return it->second;
    return checksums[kernel] = run_kernel(static_cast<unsigned>(kernel));
}

void check(benchmark::State& state, int kernel, std::uint32_t checksum) {
    if (checksum != expected(kernel)) state.SkipWithError("checksum differs from the native run");
}

bool have_qemu(benchmark::State& state) {
    if (std::strlen(BENCH_QEMU_MIPSEL) != 0) return true;
    state.SkipWithError("qemu-mipsel not found");
    return false;
}

// The kernel as the host compiler built it, through one of its two builds.
void run_native(benchmark::State& state, unsigned (*run)(unsigned)) {
    const int kernel = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const std::uint32_t checksum = run(static_cast<unsigned>(kernel));
        benchmark::DoNotOptimize(checksum);
        check(state, kernel, checksum);
    }
}

void BM_Native(benchmark::State& state) { run_native(state, run_kernel); }

void BM_NativeVectorised(benchmark::State& state) { run_native(state, run_kernel_vectorised); }

void BM_Translated(benchmark::State& state) {
    const int kernel = static_cast<int>(state.range(0));
    bench::TranslatedWorkload guest;
    for (auto _ : state) check(state, kernel, guest.run(kernel));
    // The same in every run: the program and its input are fixed.
    state.counters["dispatches"] = static_cast<double>(guest.dispatches());
}

void BM_Qemu(benchmark::State& state) {
    const int kernel = static_cast<int>(state.range(0));
    if (!have_qemu(state)) return;
    for (auto _ : state) check(state, kernel, run_qemu(kernel));
}

// qemu-mipsel starting the program and running nothing.
void BM_QemuStartup(benchmark::State& state) {
    if (!have_qemu(state)) return;
    for (auto _ : state) {
        if (run_qemu(kKernelNone) != 0) state.SkipWithError("the empty run gave a checksum");
    }
}

void kernels(benchmark::internal::Benchmark* b) {
    for (const Kernel& k : kKernels) b->Arg(k.number);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Native)->Apply(kernels);
BENCHMARK(BM_NativeVectorised)->Apply(kernels);
BENCHMARK(BM_Translated)->Apply(kernels);
BENCHMARK(BM_Qemu)->Apply(kernels)->UseRealTime();
BENCHMARK(BM_QemuStartup)->Unit(benchmark::kMillisecond)->UseRealTime();

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Keeps the usual report, collects every repetition's time per run, and
// closes with the medians side by side.
class SideBySide : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string key = run.run_name.function_name + "/" + run.run_name.args;
            milliseconds_[key].push_back(run.GetAdjustedRealTime());
            const auto dispatches = run.counters.find("dispatches");
            if (dispatches != run.counters.end()) dispatches_[key] = dispatches->second.value;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::cout << "\nMedians of the repetitions, ms per run (qemu-mipsel includes its start-up of "
                  << format(time("BM_QemuStartup", "")) << " ms)\n";
        std::cout << std::left << std::setw(14) << "kernel" << std::right << std::setw(10) << "native" << std::setw(12)
                  << "vectorised" << std::setw(12) << "translated" << std::setw(10) << "qemu" << std::setw(20)
                  << "translated/native" << std::setw(18) << "qemu/translated" << std::setw(13) << "dispatches"
                  << std::setw(14) << "ns/dispatch*" << '\n';
        for (const Kernel& k : kKernels) {
            const std::string arg = std::to_string(k.number);
            const double native = time("BM_Native", arg);
            const double translated = time("BM_Translated", arg);
            const double qemu = time("BM_Qemu", arg);
            const double dispatches = dispatches_per_run(arg);
            std::cout << std::left << std::setw(14) << k.name << std::right << std::setw(10) << format(native)
                      << std::setw(12) << format(time("BM_NativeVectorised", arg)) << std::setw(12)
                      << format(translated) << std::setw(10) << format(qemu) << std::setw(20)
                      << format(ratio(translated, native)) << std::setw(18) << format(ratio(qemu, translated))
                      << std::setw(13) << format_count(dispatches) << std::setw(14)
                      << format(ratio(translated * 1e6, dispatches)) << '\n';
        }
        std::cout << "* the translated time divided by the dispatches of a translated run: an upper bound of what\n"
                     "  one dispatch costs, as it includes all the guest code that runs between dispatches\n";
    }

private:
    // The median time of a benchmark, or -1 when it did not run.
    double time(const std::string& function, const std::string& args) const {
        const auto it = milliseconds_.find(function + "/" + args);
        return it == milliseconds_.end() || it->second.empty() ? -1 : median(it->second);
    }
    // The dispatches of one translated run, or -1 when it did not run.
    double dispatches_per_run(const std::string& args) const {
        const auto it = dispatches_.find("BM_Translated/" + args);
        return it == dispatches_.end() ? -1 : it->second;
    }
    static double ratio(double a, double b) { return a < 0 || b <= 0 ? -1 : a / b; }
    static std::string format_count(double value) {
        return value < 0 ? "-" : std::to_string(static_cast<std::uint64_t>(value));
    }
    static std::string format(double value) {
        if (value < 0) return "-";
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", value);
        return text;
    }

    std::map<std::string, std::vector<double>> milliseconds_;
    std::map<std::string, double> dispatches_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    const bool repetitions_given = std::any_of(args.begin(), args.end(), [](const char* arg) {
        return std::strncmp(arg, "--benchmark_repetitions", 23) == 0;
    });
    const bool interleaving_given = std::any_of(args.begin(), args.end(), [](const char* arg) {
        return std::strncmp(arg, "--benchmark_enable_random_interleaving", 38) == 0;
    });
    if (!repetitions_given) args.push_back(const_cast<char*>(kDefaultRepetitions));
    if (!interleaving_given) args.push_back(const_cast<char*>(kDefaultInterleaving));
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    SideBySide reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
