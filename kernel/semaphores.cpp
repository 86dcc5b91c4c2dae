/*
 * Carries out the guest's semaphore and event-flag calls on objects kept in two maps by id, each
 * with its own queue of waiting threads. A wait call takes what it asked for at once if it can;
 * otherwise it queues an entry and parks the thread in the kernel. A signal or a set then changes
 * the object and wakes the waiters it satisfies, while timeouts and other departures come back
 * through the callbacks bound in the constructor. The kernel's wait record and the queue entry
 * describe the same wait but can drift apart, so code that serves or joins a queue prunes it
 * first.
 */
#include "kernel/semaphores.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>

#include "runtime/bytes.hpp"
#include "runtime/hle_call.hpp"
#include "runtime/hle_table.hpp"

namespace kelvra2::kernel {
namespace {

using quennivar::AllegrexContext;
using quennivar::Runtime;
using Action = EarlyKernel::Action;

constexpr const char* kThreadMan = "ThreadManForUser";
constexpr std::uint32_t kSemaphoreAttributes = SyncObjects::kPriorityOrder;
// An attribute bit outside these masks makes creation fail, so 0x200 is accepted for an event flag
// but refused for a semaphore.
constexpr std::uint32_t kEventFlagAttributes = SyncObjects::kPriorityOrder | SyncObjects::kMultipleWaiters;
constexpr std::uint32_t kClearModes = SyncObjects::kWaitClearAll | SyncObjects::kWaitClearWanted;
constexpr std::uint32_t kValidWaitModes = SyncObjects::kWaitOr | kClearModes;

bool valid_wait_mode(std::uint32_t mode) {
    // Unknown bits are refused, and so are both clear modes together: 0x21 (any bit, clear the
    // wanted ones) passes, while 0x02 and 0x30 fail.
    return (mode & ~kValidWaitModes) == 0 && (mode & kClearModes) != kClearModes;
}

// With pattern 0b0101 and wanted 0b0110, the any-bit mode holds through 0b0100, but the default
// mode fails because 0b0010 is missing. A wanted value of 0 would always hold in the default mode
// and never in the other, which is why wait_event_flag refuses it beforehand.
bool condition_holds(std::uint32_t pattern, std::uint32_t wanted, std::uint32_t mode) {
    if ((mode & SyncObjects::kWaitOr) != 0) return (pattern & wanted) != 0;
    return (pattern & wanted) == wanted;
}

// Has to name the same type and object that sceKernelWaitSema stores in the wait, or a deletion
// would take live waiters for stale ones.
WaitMatch semaphore_wait(std::int32_t id) {
    return {wait_types::kSemaphore, static_cast<std::uint32_t>(id), std::nullopt};
}

WaitMatch event_flag_wait(std::int32_t id) {
    return {wait_types::kEventFlag, static_cast<std::uint32_t>(id), std::nullopt};
}

}  // namespace

SyncObjects::SyncObjects(EarlyKernel& kernel) : kernel_(kernel) {
    kernel_.bind_action(kSemaphoreContinuation, [this](const Action& action) { return semaphore_timed_out(action); });
    kernel_.bind_action(kEventFlagContinuation, [this](const Action& action) { return event_flag_timed_out(action); });
    // Only semaphores need this notice. Their queue stops at the first waiter it cannot satisfy,
    // so a departure can unblock others; an event flag's walk passes over unsatisfied waiters, so
    // nobody there is held back by another.
    kernel_.bind_wait_departure(wait_types::kSemaphore,
                                [this](std::int32_t, std::uint32_t object) { semaphore_waiter_left(object); });
    kernel_.bind_wait_reentry(wait_types::kEventFlag, [this](AllegrexContext& ctx, const EarlyKernel::Wait& wait) {
        return reenter_event_flag_wait(ctx, wait);
    });
}

// Gives null for an unknown id. The pointer leads into a map node, so it stays good while other
// objects come and go, but not past the deletion of this one.
const SyncObjects::Semaphore* SyncObjects::find_semaphore(std::int32_t id) const {
    auto found = semaphores_.find(id);
    return found == semaphores_.end() ? nullptr : &found->second;
}

const SyncObjects::EventFlag* SyncObjects::find_event_flag(std::int32_t id) const {
    auto found = event_flags_.find(id);
    return found == event_flags_.end() ? nullptr : &found->second;
}

// ---- Semaphores ----

void SyncObjects::sceKernelCreateSema(Runtime& runtime, AllegrexContext& ctx) {
    std::optional<std::string> name = read_guest_string(runtime.memory, arg(ctx, 0), kGuestNameLimit);
    const std::uint32_t attributes = arg(ctx, 1);
    const std::int32_t initial = signed_arg(ctx, 2);
    const std::int32_t maximum = signed_arg(ctx, 3);
    if (!name) return set_result(ctx, kErrorIllegalArgument);
    if ((attributes & ~kSemaphoreAttributes) != 0) return set_result(ctx, kErrorIllegalAttribute);
    // Establishes 0 <= count <= maximum, which the later arithmetic relies on. An initial count of
    // 0 is fine; a maximum of 0 is not.
    if (initial < 0 || maximum <= 0 || initial > maximum) return set_result(ctx, kErrorIllegalCount);

    // The id is taken only after all checks, so a refused call uses none up.
    const std::int32_t id = kernel_.allocate_uid();
    semaphores_.emplace(id, Semaphore{std::move(*name), attributes, initial, maximum, {}});
    set_result(ctx, static_cast<std::uint32_t>(id));
}

void SyncObjects::sceKernelDeleteSema(Runtime&, AllegrexContext& ctx) {
    const std::int32_t id = signed_arg(ctx, 0);
    auto found = semaphores_.find(id);
    if (found == semaphores_.end()) return set_result(ctx, kErrorUnknownSemaphore);
    // The queue is moved out before the erase destroys its owner, and the semaphore leaves the map
    // before any thread is woken, so a lookup from then on reports it as unknown.
    WaitQueue<Waiter> waiters = std::move(found->second.waiters);
    semaphores_.erase(found);
    wake_deleted(ctx, std::move(waiters), semaphore_wait(id));
}

void SyncObjects::sceKernelSignalSema(Runtime&, AllegrexContext& ctx) {
    const std::int32_t id = signed_arg(ctx, 0);
    const std::int32_t signal = signed_arg(ctx, 1);
    auto found = semaphores_.find(id);
    if (found == semaphores_.end()) return set_result(ctx, kErrorUnknownSemaphore);
    Semaphore& semaphore = found->second;
    if (signal <= 0) return set_result(ctx, kErrorIllegalCount);
    // The sum is made in 64 bits because count 1 plus signal 0x7FFFFFFF would overflow 32. An
    // excessive signal is refused whole, and queued waiters are not taken into account: with
    // maximum 1 and count 0, a signal of 2 fails even if two threads wait for 1 each.
    if (std::int64_t{semaphore.count} + signal > semaphore.maximum) return set_result(ctx, kErrorSemaphoreOverflow);

    semaphore.count += signal;
    serve_semaphore(semaphore, id);
    // Comes last because this is where the thread may be switched; by then the count and the queue
    // have to be settled.
    kernel_.complete_call(ctx, 0);
}

// With count 3 and waiters wanting 2, 2 and 1, the first is served and leaves 1; the second wants
// 2 and ends the loop, so the third stays queued although 1 would do for it.
void SyncObjects::serve_semaphore(Semaphore& semaphore, std::int32_t id) {
    prune_waiters(semaphore.waiters, semaphore.attributes, wait_types::kSemaphore, id);
    // Strictly in queue order: a waiter that wants more than the count holds
    // keeps every waiter behind it waiting.
    while (!semaphore.waiters.empty() &&
           semaphore.waiters.front().wanted <= static_cast<std::uint32_t>(semaphore.count)) {
        // Copied, since the entry is gone after pop_front.
        const Waiter served = semaphore.waiters.front();
        semaphore.waiters.pop_front();
        // The loop condition guarantees wanted <= count, so the count cannot fall below 0.
        semaphore.count -= static_cast<std::int32_t>(served.wanted);
        kernel_.wake_thread(served.thread, 0);
    }
}

// With count 1 and a queue wanting 2 and then 1, the second thread is stuck behind the first; when
// the first leaves, this serves the second without a new signal.
void SyncObjects::semaphore_waiter_left(std::uint32_t object) {
    // The waiter that left may have been the one holding back those behind
    // it, which the count may already satisfy: they are served now, not at
    // the next signal.
    const auto id = static_cast<std::int32_t>(object);
    // The semaphore may already have been deleted, in which case there is nothing to serve.
    if (auto found = semaphores_.find(id); found != semaphores_.end()) serve_semaphore(found->second, id);
}

void SyncObjects::sceKernelWaitSema(Runtime&, AllegrexContext& ctx) {
    const std::int32_t id = signed_arg(ctx, 0);
    const std::int32_t wanted = signed_arg(ctx, 1);
    const std::uint32_t timeout_address = arg(ctx, 2);
    auto found = semaphores_.find(id);
    if (found == semaphores_.end()) return set_result(ctx, kErrorUnknownSemaphore);
    Semaphore& semaphore = found->second;
    // A request above the maximum could never be met, and at the front of the queue it would block
    // everyone behind it.
    if (wanted <= 0 || wanted > semaphore.maximum) return set_result(ctx, kErrorIllegalCount);

    // Without this a stale entry would make the queue look occupied, and the caller would wait
    // although the count suffices.
    prune_waiters(semaphore.waiters, semaphore.attributes, wait_types::kSemaphore, id);
    // Never past a queued waiter, even when the count would suffice.
    if (semaphore.waiters.empty() && semaphore.count >= wanted) {
        semaphore.count -= wanted;
        return set_result(ctx, 0);
    }

    const std::int32_t thread = kernel_.current_thread;
    // The continuation carries the semaphore id and the thread, which is all semaphore_timed_out
    // needs to find the entry to remove.
    EarlyKernel::Wait wait = kernel_.init_wait(
        "semaphore " + semaphore.name, timeout_address,
        Action{kSemaphoreContinuation, static_cast<std::uint32_t>(id), {static_cast<std::uint32_t>(thread), 0, 0}});
    wait.type = wait_types::kSemaphore;
    wait.object = static_cast<std::uint32_t>(id);
    wait.data = static_cast<std::uint32_t>(wanted);
    // Queued before wait_current gives up the processor, so that a signal from another thread
    // finds it. The entry goes to the back even under priority order; the prune that precedes each
    // serving sorts it into place.
    semaphore.waiters.push_back(Waiter{thread, static_cast<std::uint32_t>(wanted), 0, 0});
    kernel_.wait_current(ctx, std::move(wait));
}

// Only removes the entry and leaves the count alone, since a queued waiter has taken nothing yet.
// Serving those behind it is the work of semaphore_waiter_left.
std::uint32_t SyncObjects::semaphore_timed_out(const Action& action) {
    auto found = semaphores_.find(static_cast<std::int32_t>(action.value));
    if (found != semaphores_.end()) found->second.waiters.remove_thread(static_cast<std::int32_t>(action.args[0]));
    return 0;
}

// ---- Event flags ----

void SyncObjects::sceKernelCreateEventFlag(Runtime& runtime, AllegrexContext& ctx) {
    std::optional<std::string> name = read_guest_string(runtime.memory, arg(ctx, 0), kGuestNameLimit);
    const std::uint32_t attributes = arg(ctx, 1);
    const std::uint32_t pattern = arg(ctx, 2);
    if (!name) return set_result(ctx, kErrorIllegalArgument);
    if ((attributes & ~kEventFlagAttributes) != 0) return set_result(ctx, kErrorIllegalAttribute);

    const std::int32_t id = kernel_.allocate_uid();
    // The starting pattern is stored twice: one copy changes with sets and clears, the other is
    // kept for the status block.
    event_flags_.emplace(id, EventFlag{std::move(*name), attributes, pattern, pattern, {}});
    set_result(ctx, static_cast<std::uint32_t>(id));
}

void SyncObjects::sceKernelDeleteEventFlag(Runtime&, AllegrexContext& ctx) {
    const std::int32_t id = signed_arg(ctx, 0);
    auto found = event_flags_.find(id);
    if (found == event_flags_.end()) return set_result(ctx, kErrorUnknownEventFlag);
    WaitQueue<Waiter> waiters = std::move(found->second.waiters);
    event_flags_.erase(found);
    wake_deleted(ctx, std::move(waiters), event_flag_wait(id));
}

void SyncObjects::sceKernelSetEventFlag(Runtime& runtime, AllegrexContext& ctx) {
    const std::int32_t id = signed_arg(ctx, 0);
    auto found = event_flags_.find(id);
    if (found == event_flags_.end()) return set_result(ctx, kErrorUnknownEventFlag);
    EventFlag& flag = found->second;

    // Bits are added before the walk. Setting 0b11 on an empty pattern with three waiters, the
    // first wanting 0b01 and clearing it, the second wanting 0b01, the third 0b10: the first is
    // woken and leaves 0b10, the second stays, the third is woken.
    flag.pattern |= arg(ctx, 1);
    prune_waiters(flag.waiters, flag.attributes, wait_types::kEventFlag, id);
    // One walk: a waiter served early in it may clear bits that a later one
    // wanted, and an unsatisfied waiter does not stop the walk.
    flag.waiters.serve_each([&](const Waiter& waiter) {
        // satisfy has already written the pattern to guest memory and cleared the bits when the
        // thread is woken, so the next waiter is tested against what is left.
        if (!satisfy(runtime, flag, waiter)) return false;
        kernel_.wake_thread(waiter.thread, 0);
        return true;
    });
    kernel_.complete_call(ctx, 0);
}

void SyncObjects::sceKernelClearEventFlag(Runtime&, AllegrexContext& ctx) {
    auto found = event_flags_.find(signed_arg(ctx, 0));
    if (found == event_flags_.end()) return set_result(ctx, kErrorUnknownEventFlag);
    // The argument is a mask of bits to keep, not to remove: 0b1111 with 0b1100 leaves 0b1100, and
    // 0 clears everything. The waiters need no look, because taking bits away cannot satisfy any
    // of them.
    found->second.pattern &= arg(ctx, 1);
    set_result(ctx, 0);
}

void SyncObjects::sceKernelWaitEventFlag(Runtime& runtime, AllegrexContext& ctx) {
    wait_event_flag(runtime, ctx, false);
}

void SyncObjects::sceKernelWaitEventFlagCB(Runtime& runtime, AllegrexContext& ctx) {
    wait_event_flag(runtime, ctx, true);
}

// Shared body of both wait calls. Mode and pattern are checked before the id, so a bad mode on an
// unknown flag reports the mode.
void SyncObjects::wait_event_flag(Runtime& runtime, AllegrexContext& ctx, bool callbacks_allowed) {
    const std::int32_t id = signed_arg(ctx, 0);
    const std::uint32_t wanted = arg(ctx, 1);
    const std::uint32_t mode = arg(ctx, 2);
    const std::uint32_t result_address = arg(ctx, 3);
    const std::uint32_t timeout_address = arg(ctx, 4);
    if (!valid_wait_mode(mode)) return set_result(ctx, kErrorIllegalWaitMode);
    if (wanted == 0) return set_result(ctx, kErrorEventFlagZeroPattern);
    auto found = event_flags_.find(id);
    if (found == event_flags_.end()) return set_result(ctx, kErrorUnknownEventFlag);
    EventFlag& flag = found->second;

    prune_waiters(flag.waiters, flag.attributes, wait_types::kEventFlag, id);
    // Tested before the condition, so a second thread is refused on a single-waiter flag even if
    // its bits are already set. Pruning first keeps a stale entry from causing that refusal.
    if ((flag.attributes & kMultipleWaiters) == 0 && !flag.waiters.empty()) {
        return set_result(ctx, kErrorEventFlagNoMultipleWaiters);
    }
    const std::int32_t thread = kernel_.current_thread;
    const Waiter waiter{thread, wanted, mode, result_address};
    // Unlike a semaphore wait, this may succeed ahead of threads already queued.
    if (satisfy(runtime, flag, waiter)) return set_result(ctx, 0);

    // The mode rides in the continuation's last word, so that a wait entered
    // again after callbacks can test its condition once more.
    EarlyKernel::Wait wait = kernel_.init_wait("event flag " + flag.name, timeout_address,
                                               Action{kEventFlagContinuation,
                                                      static_cast<std::uint32_t>(id),
                                                      {static_cast<std::uint32_t>(thread), result_address, mode}});
    wait.callbacks_allowed = callbacks_allowed;
    wait.type = wait_types::kEventFlag;
    wait.object = static_cast<std::uint32_t>(id);
    // The wanted bits here, with the result address and mode in the continuation's second and
    // third words, are what reenter_event_flag_wait rebuilds the waiter from. The two places have
    // to agree on this layout.
    wait.data = wanted;
    flag.waiters.push_back(waiter);
    kernel_.wait_current(ctx, std::move(wait));
}

bool SyncObjects::satisfy(Runtime& runtime, EventFlag& flag, const Waiter& waiter) {
    if (!condition_holds(flag.pattern, waiter.wanted, waiter.mode)) return false;
    // Written before the clearing, so the guest sees the bits that satisfied it: pattern 0b111
    // with 0b001 wanted and cleared reports 0b111 and leaves 0b110.
    if (waiter.result_address != 0) runtime.memory.write32_checked(waiter.result_address, flag.pattern);
    if ((waiter.mode & kWaitClearAll) != 0) {
        flag.pattern = 0;
    } else if ((waiter.mode & kWaitClearWanted) != 0) {
        flag.pattern &= ~waiter.wanted;
    }
    return true;
}

// A timed-out waiter still receives the current pattern, but nothing is cleared, as its condition
// was not met. If the flag is gone, nothing is written.
std::uint32_t SyncObjects::event_flag_timed_out(const Action& action) {
    auto found = event_flags_.find(static_cast<std::int32_t>(action.value));
    if (found == event_flags_.end()) return 0;
    const std::uint32_t result_address = action.args[1];
    if (result_address != 0) kernel_.runtime->memory.write32_checked(result_address, found->second.pattern);
    found->second.waiters.remove_thread(static_cast<std::int32_t>(action.args[0]));
    return 0;
}

// While its callbacks run the thread does not wait, so a set or a deletion
// in that time passes it by (and prunes its entry). Entering the wait again,
// it looks at the flag once more: it takes a set made meanwhile, learns of a
// deletion, or else rejoins the queue.
bool SyncObjects::reenter_event_flag_wait(AllegrexContext& ctx, const EarlyKernel::Wait& wait) {
    // Returns false once the wait has been answered here and true when the thread is to go on
    // waiting.
    const auto id = static_cast<std::int32_t>(wait.object);
    auto found = event_flags_.find(id);
    if (found == event_flags_.end()) {
        end_reentered_wait(ctx, wait, kErrorWaitDeleted);
        return false;
    }
    EventFlag& flag = found->second;
    const Waiter waiter{kernel_.current_thread, wait.data, wait.continuation.args[2], wait.continuation.args[1]};
    if (satisfy(*kernel_.runtime, flag, waiter)) {
        // The entry from before the callbacks may still be queued; left there, it would stand for
        // a wait that is already over.
        flag.waiters.remove_thread(waiter.thread);
        end_reentered_wait(ctx, wait, 0);
        return false;
    }
    // Added only if pruning dropped it meanwhile. A second entry for the same thread could be
    // satisfied twice and clear bits that another waiter needs.
    if (!flag.waiters.contains(waiter.thread)) flag.waiters.push_back(waiter);
    return true;
}

void SyncObjects::end_reentered_wait(AllegrexContext& ctx, const EarlyKernel::Wait& wait, std::uint32_t result) {
    if (wait.timeout_address != 0) {
        // Guards the unsigned subtraction: deadline 5000 at time 3200 leaves 1800, while a
        // deadline already passed gives 0 instead of wrapping to a huge value.
        const std::uint64_t remaining = wait.deadline > kernel_.now_us ? wait.deadline - kernel_.now_us : 0;
        kernel_.runtime->memory.write32_checked(wait.timeout_address, static_cast<std::uint32_t>(remaining));
    }
    set_result(ctx, result);
}

void SyncObjects::refer_event_flag_status(Runtime& runtime, AllegrexContext& ctx) {
    const std::int32_t id = signed_arg(ctx, 0);
    const std::uint32_t address = arg(ctx, 1);
    auto found = event_flags_.find(id);
    if (found == event_flags_.end()) return set_result(ctx, kErrorUnknownEventFlag);
    // The guest's first word has to be readable before it can say how large its buffer is.
    if (!runtime.memory.valid_range(address, 4)) return set_result(ctx, kErrorIllegalArgument);
    const std::uint32_t wanted_size = runtime.memory.read32_checked(address);
    // The guest's size only limits the copy: 100 gets all 52 bytes, 8 gets the first 8, and 0 gets
    // nothing yet still succeeds.
    const std::uint32_t size = std::min(wanted_size, kStatusSize);
    if (!runtime.memory.valid_range(address, size)) return set_result(ctx, kErrorIllegalArgument);

    EventFlag& flag = found->second;
    // Keeps threads that no longer wait out of the waiter count reported at offset 48.
    prune_waiters(flag.waiters, flag.attributes, wait_types::kEventFlag, id);
    std::array<std::uint8_t, kStatusSize> block{};
    quennivar::store_le32(block.data() + 0, kStatusSize);
    // The name has bytes 4 to 35, and the zeroed block pads a shorter one. Names have to stay
    // within these 32 bytes, or they would run into the attributes at 36.
    std::copy(flag.name.begin(), flag.name.end(), block.begin() + 4);
    quennivar::store_le32(block.data() + 36, flag.attributes);
    quennivar::store_le32(block.data() + 40, flag.initial_pattern);
    quennivar::store_le32(block.data() + 44, flag.pattern);
    quennivar::store_le32(block.data() + 48, static_cast<std::uint32_t>(flag.waiters.size()));
    if (size != 0) runtime.memory.copy_in(address, std::span<const std::uint8_t>(block.data(), size));
    set_result(ctx, 0);
}

// ---- Shared ----

void SyncObjects::prune_waiters(WaitQueue<Waiter>& waiters, std::uint32_t attributes, std::int32_t type,
                                std::int32_t id) {
    // Ordering happens here rather than when a thread is queued, so it has to run before any
    // waiter is chosen.
    waiters.prune_and_order(kernel_, WaitMatch{type, static_cast<std::uint32_t>(id), std::nullopt},
                            (attributes & kPriorityOrder) != 0);
}

// Takes the queue by value because the object that owned it has already left its map.
void SyncObjects::wake_deleted(AllegrexContext& ctx, WaitQueue<Waiter> waiters, const WaitMatch& match) {
    // Only threads that still wait on the deleted object: a stale entry's
    // thread may be in an unrelated wait by now.
    waiters.prune(kernel_, match);
    for (const Waiter& waiter : waiters) kernel_.wake_thread(waiter.thread, kErrorWaitDeleted);
    kernel_.complete_call(ctx, 0);
}

void register_sync(SyncObjects& objects, Runtime& runtime) {
    using Row = quennivar::HleMethodRow<SyncObjects>;
    // In the order the registry file lists them.
    static constexpr Row rows[] = {
        {0x328C546A, &SyncObjects::sceKernelWaitEventFlagCB}, {0xA66B0120, &SyncObjects::refer_event_flag_status},
        {0xD6DA4BA1, &SyncObjects::sceKernelCreateSema},      {0x28B6489C, &SyncObjects::sceKernelDeleteSema},
        {0x3F53E640, &SyncObjects::sceKernelSignalSema},      {0x4E3A1105, &SyncObjects::sceKernelWaitSema},
        {0x55C20A00, &SyncObjects::sceKernelCreateEventFlag}, {0xEF9E4C70, &SyncObjects::sceKernelDeleteEventFlag},
        {0x1FB15A32, &SyncObjects::sceKernelSetEventFlag},    {0x812346E4, &SyncObjects::sceKernelClearEventFlag},
        {0x402FCF22, &SyncObjects::sceKernelWaitEventFlag},
    };
    // The rows hold only member pointers; the calls are made on objects, which therefore has to
    // outlive the registration.
    quennivar::register_hle_table(runtime, kThreadMan, objects, rows);
}

}  // namespace kelvra2::kernel
