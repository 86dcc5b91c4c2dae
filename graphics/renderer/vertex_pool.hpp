#pragma once
// A small pool of worker threads that, together with the calling thread,
// runs one job over an index range in chunks of 128. Only one thread calls
// parallel_for; the job lives on its stack and is never run once
// parallel_for has returned.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvra2::gpu {

// Below this many items a job runs on the calling thread alone.
inline constexpr std::uint64_t kParallelThreshold = 384;
inline constexpr std::uint64_t kParallelChunk = 128;
inline constexpr std::uint32_t kMaxVertexWorkers = 7;

// Workers for a machine: KELVRA2_TEST_VERTEX_THREADS when given (leading
// decimal digits, none giving 0, at most 7), else min(max(H, 2) - 2, 3).
std::uint32_t vertex_worker_count(const char* test_threads, std::uint32_t hardware_threads);

class VertexPool {
public:
    using Job = std::function<void(std::uint64_t begin, std::uint64_t end)>;

    explicit VertexPool(std::uint32_t workers);
    ~VertexPool();
    VertexPool(const VertexPool&) = delete;
    VertexPool& operator=(const VertexPool&) = delete;

    // Runs job over [0, count) and returns when all of it is done.
    void parallel_for(std::uint64_t count, const Job& job);
    // Ends and joins every worker; parallel_for then runs on the caller.
    void stop();
    std::uint32_t worker_count() const { return static_cast<std::uint32_t>(workers_.size()); }

private:
    void worker_loop();
    void take_chunks(const Job& job, std::uint64_t total);

    std::vector<std::thread> workers_;
    std::mutex lock_;
    std::condition_variable work_signal_;
    std::condition_variable done_signal_;
    const Job* job_ = nullptr;
    std::uint64_t total_ = 0;
    std::atomic<std::uint64_t> next_index_{0};
    std::uint32_t active_ = 0;
    std::uint64_t generation_ = 0;
    bool stop_ = false;
};

}  // namespace kelvra2::gpu
