/*
 * Shares an index range between worker threads and the calling thread through one atomic counter,
 * from which each claims chunks until the range is used up. The job is published under the mutex,
 * and active_ counts the workers holding it; the caller withdraws the job only once that count is
 * 0.
 */
#include "graphics/renderer/vertex_pool.hpp"

#include <algorithm>
#include <cctype>

namespace kelvra2::gpu {

std::uint32_t vertex_worker_count(const char* test_threads, std::uint32_t hardware_threads) {
    if (test_threads != nullptr) {
        std::uint64_t value = 0;
        for (const char* digit = test_threads; std::isdigit(static_cast<unsigned char>(*digit)) != 0; ++digit) {
            // Limiting after each digit stops long input from overflowing: "12" goes to 1, then 12
            // is cut to 7.
            value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(*digit - '0'), kMaxVertexWorkers);
        }
        return static_cast<std::uint32_t>(value);
    }
    // The max stops the subtraction from wrapping: 1 thread gives 0 workers, 4 give 2 and 8 give
    // 3.
    return std::min(std::max(hardware_threads, 2u) - 2, 3u);
}

VertexPool::VertexPool(std::uint32_t workers) {
    workers_.reserve(workers);
    for (std::uint32_t i = 0; i < workers; ++i) workers_.emplace_back([this] { worker_loop(); });
}

VertexPool::~VertexPool() { stop(); }

void VertexPool::take_chunks(const Job& job, std::uint64_t total) {
    for (std::uint64_t begin = next_index_.fetch_add(kParallelChunk); begin < total;
         begin = next_index_.fetch_add(kParallelChunk)) {
        job(begin, std::min(begin + kParallelChunk, total));
    }
}

void VertexPool::parallel_for(std::uint64_t count, const Job& job) {
    if (workers_.empty() || count < kParallelThreshold) {
        job(0, count);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        job_ = &job;
        total_ = count;
        next_index_.store(0);
        ++generation_;
    }
    work_signal_.notify_all();
    take_chunks(job, count);
    std::unique_lock<std::mutex> guard(lock_);
    // By now every chunk is claimed, but workers may still be running theirs.
    done_signal_.wait(guard, [this] { return active_ == 0; });
    job_ = nullptr;
}

void VertexPool::worker_loop() {
    std::unique_lock<std::mutex> guard(lock_);
    std::uint64_t seen = 0;
    for (;;) {
        if (stop_) return;
        // The generation test stops a worker from taking the same job twice; one that wakes after
        // the job is withdrawn goes back to waiting.
        if (job_ != nullptr && generation_ != seen) {
            const std::uint64_t generation = generation_;
            const std::uint64_t total = total_;
            const Job& job = *job_;
            ++active_;
            guard.unlock();
            take_chunks(job, total);
            guard.lock();
            if (--active_ == 0) done_signal_.notify_one();
            seen = generation;
            continue;
        }
        work_signal_.wait(guard);
    }
}

void VertexPool::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stop_) return;
        stop_ = true;
    }
    work_signal_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
}

}  // namespace kelvra2::gpu
