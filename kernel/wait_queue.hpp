#pragma once
// The queue of threads blocked on one kernel object (a semaphore, an event
// flag, the volatile-memory lock). Entries are appended at the back and served
// from the front. The queue is not told when a wait ends some other way
// (deadline, termination, a callback run, a refusal by the kernel): an entry
// counts only while its thread still waits on this object, which `prune`
// checks against the thread table before the queue is used.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>

#include "kernel/early_kernel.hpp"

namespace kelvra2::kernel {

// Which wait a queue's entries must still be in to count.
struct WaitMatch {
    std::int32_t type = wait_types::kDefault;
    std::uint32_t object = 0;
    std::optional<std::uint32_t> data;  // not compared when empty
};

// Whether the thread exists and is blocked in the wait that match names.
bool waits_on(EarlyKernel& kernel, std::int32_t thread, const WaitMatch& match);

// Entry is a record whose `thread` field holds the waiting thread's id.
template <typename Entry>
class WaitQueue {
public:
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const Entry& front() const { return entries_.front(); }
    void pop_front() { entries_.pop_front(); }
    void push_back(const Entry& entry) { entries_.push_back(entry); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    bool contains(std::int32_t thread) const {
        return std::any_of(entries_.begin(), entries_.end(), [thread](const Entry& e) { return e.thread == thread; });
    }

    void remove_thread(std::int32_t thread) {
        std::erase_if(entries_, [thread](const Entry& e) { return e.thread == thread; });
    }

    // Drops the entries whose thread no longer waits on the object; the rest
    // keep their order.
    void prune(EarlyKernel& kernel, const WaitMatch& match) {
        std::erase_if(entries_, [&](const Entry& e) { return !waits_on(kernel, e.thread, match); });
    }

    // Prunes, then, for an object that serves by priority, orders the entries
    // by their threads' current priority (lower number first), keeping the
    // arrival order among equals. The queue is not kept sorted between uses:
    // a thread's priority may change while it waits.
    void prune_and_order(EarlyKernel& kernel, const WaitMatch& match, bool by_priority) {
        prune(kernel, match);
        if (!by_priority) return;
        std::stable_sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
            return priority_of(kernel, a.thread) < priority_of(kernel, b.thread);
        });
    }

    // Walks the queue once from the front; serve(entry) returns true for an
    // entry it served, which then leaves the queue.
    template <typename Serve>
    void serve_each(Serve&& serve) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            it = serve(std::as_const(*it)) ? entries_.erase(it) : std::next(it);
        }
    }

    // Empties the queue and gives its entries in order.
    std::deque<Entry> take() { return std::exchange(entries_, {}); }

private:
    static std::uint32_t priority_of(EarlyKernel& kernel, std::int32_t thread) {
        const EarlyKernel::Thread* record = kernel.find_thread(thread);
        return record != nullptr ? static_cast<std::uint32_t>(record->priority) : UINT32_MAX;
    }

    std::deque<Entry> entries_;
};

}  // namespace kelvra2::kernel
