/*
 * Runs guest display lists and answers the calls that queue them, move their stall address or wait
 * for them. Enqueueing and stall updates end in process_queue, which hands the front slot to
 * run_list; that interprets the flow words and passes the others to the processor. A FINISH with
 * its END normally leads to complete_list, which takes the slot off the queue and wakes waiting
 * threads. A stalled or paused list stays at the front and holds back those behind it until
 * update_stall or continue_list calls process_queue again.
 */
#include "graphics/ge/ge_user.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "graphics/ge/block_transfer.hpp"
#include "runtime/bytes.hpp"
#include "runtime/error.hpp"
#include "runtime/hle_call.hpp"
#include "runtime/hle_table.hpp"

namespace kelvra2::ge {
namespace {

using quennivar::AllegrexContext;
using quennivar::arg;
using quennivar::Runtime;
using quennivar::set_result;
using Action = kernel::EarlyKernel::Action;

// Drops the top four address bits, so 0x48001000 and 0x08001000 become the same value and a pc can
// be compared directly with a stall address.
constexpr std::uint32_t kGuestAddressMask = 0x0FFFFFFF;
constexpr std::uint32_t kCallbackBlockSize = 16;

// List-flow opcodes.
constexpr std::uint8_t kOpNop = 0x00;
constexpr std::uint8_t kOpJump = 0x08;
constexpr std::uint8_t kOpBranchJump = 0x09;
constexpr std::uint8_t kOpCall = 0x0A;
constexpr std::uint8_t kOpReturn = 0x0B;
constexpr std::uint8_t kOpEnd = 0x0C;
constexpr std::uint8_t kOpSignal = 0x0E;
constexpr std::uint8_t kOpFinish = 0x0F;
constexpr std::uint8_t kOpBase = 0x10;
constexpr std::uint8_t kOpOffset = 0x13;

// Moves argument bits 16-19 to address bits 24-27: 0x080000 gives 0x08000000, ready to be ORed
// with a 24-bit jump target.
std::uint32_t base_from(std::uint32_t argument) { return (argument & 0x0F0000) << 8; }

// The command word at pc, or nothing outside guest memory. A word that runs
// over the end of an EDRAM mirror has no host pointer but is still readable.
std::optional<std::uint32_t> fetch_word(const quennivar::GuestMemory& memory, std::uint32_t pc) {
    if (const std::uint8_t* bytes = memory.host_pointer(pc, 4)) return quennivar::load_le32(bytes);
    if (!memory.valid_range(pc, 4)) return std::nullopt;
    return memory.read32_checked(pc);
}

// Command words read through one host pointer for a stretch of the list,
// looked up again only when the list leaves it. Host pointers stay valid for
// the runtime's life, and what a transfer writes is seen through them.
class CommandFetcher {
public:
    explicit CommandFetcher(const quennivar::GuestMemory& memory) : memory_(memory) {}

    std::optional<std::uint32_t> word(std::uint32_t pc) {
        // The subtraction is unsigned, so a pc below start_ wraps to a huge value and fails the
        // first test, which also keeps the second from underflowing. With start_ 0x08001000 and
        // length_ 4096, pc 0x08001FFC has exactly four bytes left and passes; 0x08002000 does not.
        // While length_ is 0 nothing passes, so a null host_ is not read.
        if (pc - start_ < length_ && length_ - (pc - start_) >= 4) return quennivar::load_le32(host_ + (pc - start_));
        if (const std::uint8_t* bytes = memory_.host_pointer(pc, kStretch)) {
            start_ = pc;
            length_ = kStretch;
            host_ = bytes;
            return quennivar::load_le32(bytes);
        }
        // When no host pointer covers a full stretch from pc, the old stretch is dropped and this
        // one word is fetched by itself; the next word tries for a stretch again.
        length_ = 0;
        return fetch_word(memory_, pc);
    }

private:
    static constexpr std::uint32_t kStretch = 4096;
    const quennivar::GuestMemory& memory_;
    std::uint32_t start_ = 0;
    std::uint32_t length_ = 0;
    const std::uint8_t* host_ = nullptr;
};

// Wakes the threads of a waiter list that still wait in this GE wait: a
// thread whose wait ended otherwise (its end, say) is not disturbed in a
// later wait of another kind.
void wake_waiters(kernel::EarlyKernel& kernel, std::vector<std::int32_t>& waiters, std::int32_t type,
                  std::uint32_t object) {
    for (const std::int32_t id : waiters) {
        const kernel::EarlyKernel::Thread* thread = kernel.find_thread(id);
        if (thread != nullptr && thread->state == kernel::EarlyKernel::ThreadState::waiting &&
            thread->wait_type == type && thread->wait_object == object) {
            kernel.wake_thread(id, 0);
        }
    }
    // Cleared even for ids that were skipped, so a later list in the same slot does not look at
    // them again.
    waiters.clear();
}

// Blocks the calling thread in a GE wait and keeps it among the waiters when
// the wait began (a wait refused in interrupt context leaves its answer in
// v0). Switches threads.
void wait_for_ge(kernel::EarlyKernel& kernel, AllegrexContext& ctx, std::vector<std::int32_t>& waiters,
                 const char* description, std::int32_t type, std::uint32_t object) {
    // Taken before wait_current, which may switch threads and leave current_thread naming another
    // one.
    const std::int32_t thread_id = kernel.current_thread;
    kernel::EarlyKernel::Wait wait = kernel.make_wait(description, 0);
    wait.type = type;
    wait.object = object;
    kernel.wait_current(ctx, std::move(wait));
    const kernel::EarlyKernel::Thread* thread = kernel.find_thread(thread_id);
    if (thread != nullptr && thread->state == kernel::EarlyKernel::ThreadState::waiting && thread->wait_type == type) {
        waiters.push_back(thread_id);
    }
}

using Row = quennivar::HleMethodRow<Ge>;
// The PSP's names: sceGeListSync, sceGeUnsetCallback, sceGeListEnQueueHead,
// sceGeSetCallback, sceGeListEnQueue, sceGeDrawSync, sceGeListUpdateStallAddr,
// sceGeEdramGetAddr.
constexpr Row kGeUser[] = {
    {0x03444EB4, &Ge::list_sync_handler}, {0x05DB22CE, &Ge::unset_callback},    {0x1C0D95A6, &Ge::enqueue_head},
    {0xA4FC06A4, &Ge::set_callback},      {0xAB49E76A, &Ge::enqueue_tail},      {0xB287BD61, &Ge::draw_sync_handler},
    {0xE0D68148, &Ge::update_stall},      {0xE47E40E4, &Ge::sceGeEdramGetAddr},
};
// Rows must ascend by NID; a row added out of order fails the build here.
static_assert(quennivar::sorted_by_nid(kGeUser));

}  // namespace

Ge::Ge(kernel::EarlyKernel& kernel_) : kernel(kernel_) {
    // Both lambdas capture this, so the Ge must stay at its address while the kernel or the
    // processor can call them. The action's value carries the slot index of the paused list.
    kernel.bind_action(kListResumeAction, [this](const Action& action) {
        continue_list(action.value);
        return 0u;
    });
    processor.set_transfer_sink([this](const gpu::BlockTransfer& transfer) {
        if (!execute_block_transfer(runtime().memory, transfer)) {
            runtime().request_stop("GE block transfer outside guest memory");
        }
    });
}

std::uint32_t Ge::enqueue_list(std::uint32_t list, std::uint32_t stall, std::int32_t callback_id, std::uint32_t,
                               bool head) {
    // Only the first word is checked, since the list's length is not known before it runs;
    // run_list checks the later ones as it fetches them.
    if ((list & 3) != 0 || !runtime().memory.valid_range(list & kGuestAddressMask, 4)) return kErrorInvalidAddress;
    // Takes the lowest inactive slot. A completed list's slot counts as free although it is still
    // valid, so a new list can receive the same id as an earlier one.
    const auto free_slot = std::find_if(lists.begin(), lists.end(), [](const ListSlot& slot) { return !slot.active; });
    if (free_slot == lists.end()) return kErrorOutOfSlots;
    const auto s = static_cast<std::size_t>(free_slot - lists.begin());

    ListSlot& slot = *free_slot;
    slot = ListSlot{};
    slot.valid = true;
    slot.active = true;
    slot.pc = list & kGuestAddressMask;
    slot.stall = stall & kGuestAddressMask;
    // An id outside 0-15 or an unregistered slot is not an error: callback_id stays -1 and the
    // list runs without callbacks.
    if (callback_id >= 0 && callback_id < static_cast<std::int32_t>(kCallbackSlots) &&
        callbacks[static_cast<std::size_t>(callback_id)].registered) {
        slot.callback_id = callback_id;
    }

    // A list that is already drawing, stalled or paused stays first.
    if (!head) {
        queue.push_back(s);
    } else if (queue.empty() || lists[queue.front()].state == kListQueued) {
        queue.push_front(s);
    } else {
        // With slot 3 stalled at the front and slot 5 queued behind it, a new slot 7 gives the
        // order 3, 7, 5.
        queue.insert(queue.begin() + 1, s);
    }
    process_queue();
    // Slot 2 becomes 0x35000002; list_sync and update_stall apply the same XOR to get the index
    // back.
    return static_cast<std::uint32_t>(s) ^ kListIdKey;
}

void Ge::process_queue() {
    while (!queue.empty() && !runtime().stop_requested()) {
        const std::size_t front = queue.front();
        // A paused list must wait for its signal handler. Without this test, any enqueue or stall
        // update would run it past the pause.
        if (lists[front].state == kListPaused) return;
        // On true, complete_list has already removed the slot, so the next front is a different
        // entry. A stalled list is tried again here and returns at once if its stall address has
        // not moved.
        if (!run_list(front)) return;
    }
}

bool Ge::run_list(std::size_t s) {
    ListSlot& list = lists[s];
    quennivar::GuestMemory& memory = runtime().memory;
    list.state = kListDrawing;
    ++list_runs;
    CommandFetcher fetcher(memory);
    // Only the growth of work_done from here on is charged to this run, so a list resumed after a
    // stall or pause starts with a full budget.
    const std::uint64_t work_at_start = processor.work_done;
    for (std::uint64_t commands = 0;;) {
        // Tested before the fetch, so the word at the stall address is not run: with stall
        // 0x08001010, a straight list last runs the word at 0x0800100C. The pc stays there, and
        // the list resumes with that word once the stall moves.
        if (list.stall != 0 && list.pc == list.stall) {
            list.state = kListStalled;
            return false;
        }
        const std::optional<std::uint32_t> fetched = fetcher.word(list.pc);
        if (!fetched) return report_list_error(s, "read outside guest memory");
        const std::uint32_t command_address = list.pc;
        const std::uint32_t word = *fetched;
        // Advanced before the switch because CALL saves this pc as its return point and
        // signal_or_finish expects the END there.
        list.pc += 4;
        ++command_count;
        const auto opcode = static_cast<std::uint8_t>(word >> 24);
        const std::uint32_t argument = word & 0x00FFFFFF;

        switch (opcode) {
            case kOpNop:
            case kOpBranchJump: break;
            // Clearing the two low bits keeps the pc word-aligned. Argument 0x001000 with base
            // 0x08000000 and offset 0x100 gives 0x08001100.
            case kOpJump: list.pc = (((argument & 0xFFFFFC) | base) + list.offset) & kGuestAddressMask; break;
            case kOpCall:
                if (list.call_stack.size() >= kMaxCallDepth) return report_list_error(s, "call stack overflow");
                // The base is not part of the frame, so a BASE inside the called list stays in
                // force after the return.
                list.call_stack.push_back(CallFrame{list.pc, list.offset, processor.offset});
                list.pc = (((argument & 0xFFFFFC) | base) + list.offset) & kGuestAddressMask;
                break;
            case kOpReturn: {
                if (list.call_stack.empty()) return report_list_error(s, "return with an empty call stack");
                const CallFrame frame = list.call_stack.back();
                list.call_stack.pop_back();
                list.pc = frame.return_pc;
                list.offset = frame.offset;
                processor.offset = frame.processor_offset;
                break;
            }
            case kOpEnd: return report_list_error(s, "END without a preceding FINISH or SIGNAL");
            case kOpSignal:
            case kOpFinish: {
                const int outcome = signal_or_finish(s, opcode, argument, command_address);
                // An outcome of 1 returns true, -1 returns false, and 0 goes on to the budget
                // check and the next word.
                if (outcome != 0) return outcome > 0;
                break;
            }
            case kOpBase:
                // The base belongs to the Ge and not to the list slot, so it carries over from one
                // list to the next.
                base = base_from(argument);
                registers[opcode] = argument;
                processor.execute(memory, command_address, word);
                break;
            case kOpOffset:
                // The shift can produce a negative step: argument 0xFFFFFF becomes 0xFFFFFF00, and
                // a jump to 0x08001000 then wraps to 0x08000F00.
                list.offset = argument << 8;
                registers[opcode] = argument;
                processor.execute(memory, command_address, word);
                break;
            case gpu::kOpOrigin:
                // The offset becomes the address of the ORIGIN word itself; list.pc has already
                // moved past it.
                list.offset = command_address;
                processor.execute(memory, command_address, word);
                break;
            default:
                registers[opcode] = argument;
                processor.execute(memory, command_address, word);
                break;
        }
        if (++commands + (processor.work_done - work_at_start) >= kCommandBudget) {
            return report_list_error(s, "command budget exhausted; the list probably loops");
        }
    }
}

int Ge::signal_or_finish(std::size_t s, std::uint8_t opcode, std::uint32_t argument, std::uint32_t command_address) {
    ListSlot& list = lists[s];
    const quennivar::GuestMemory& memory = runtime().memory;
    const bool finish = opcode == kOpFinish;
    // Looks at the next word without moving the pc, so an error here reports the address where the
    // END was expected.
    const std::optional<std::uint32_t> next = fetch_word(memory, list.pc);
    if (!next || (*next >> 24) != kOpEnd) {
        report_list_error(s, finish ? "FINISH not followed by END" : "SIGNAL not followed by END");
        return -1;
    }
    // Consumes the END, which run_list would otherwise take for a stray one and report.
    list.pc += 4;
    ++command_count;
    const std::uint32_t code = argument & 0xFFFF;
    const CallbackSlot* slot = list_callbacks(list);

    if (finish) {
        // For SIGNAL 8, END, FINISH, END, the first pair sets the flag and the second only clears
        // it: no callback, no completion, and the list goes on after the second END. The next
        // FINISH takes effect as usual.
        if (list.sync_pending) {
            list.sync_pending = false;
            return 0;
        }
        if (slot != nullptr) {
            invoke_list_callback(slot->finish_func, slot->finish_arg, slot->gp, code, command_address, "GE finish",
                                 Action{});
        }
        complete_list(s);
        return 1;
    }

    // Argument 0x010005 is behaviour 1, suspend, with code 5 for the handler.
    const std::uint32_t behaviour = (argument >> 16) & 0xFF;
    switch (behaviour) {
        case kSignalSync: list.sync_pending = true; return 0;
        case kSignalContinue:
        case kSignalSuspend:
            // With no handler, nothing would later resume a suspended list, so both behaviours
            // simply go on.
            if (slot == nullptr || slot->signal_func == 0) return 0;
            if (behaviour == kSignalContinue) {
                invoke_list_callback(slot->signal_func, slot->signal_arg, slot->gp, code, command_address, "GE signal",
                                     Action{});
                return 0;
            }
            // Must be set before the handler is requested, because continue_list throws for a list
            // that is not paused. The resume action hands it this slot's index.
            list.state = kListPaused;
            invoke_list_callback(slot->signal_func, slot->signal_arg, slot->gp, code, command_address, "GE signal",
                                 Action{kListResumeAction, static_cast<std::uint32_t>(s), {}});
            return -1;
        default: report_list_error(s, "unsupported SIGNAL behaviour " + quennivar::format_hex32(behaviour)); return -1;
    }
}

const CallbackSlot* Ge::list_callbacks(const ListSlot& list) const {
    if (list.callback_id < 0) return nullptr;
    // enqueue_list has checked the index, but registration is tested at each use because
    // unset_callback may release the slot while the list is pending. If the slot has been
    // registered again since, the list uses the new functions.
    const CallbackSlot& slot = callbacks[static_cast<std::size_t>(list.callback_id)];
    return slot.registered ? &slot : nullptr;
}

void Ge::complete_list(std::size_t s) {
    ListSlot& list = lists[s];
    list.state = kListDone;
    list.active = false;
    ++completed_lists;
    queue.erase(std::remove(queue.begin(), queue.end(), s), queue.end());
    // The wait object is the list's id, the same value list_sync waited with, so threads waiting
    // for something else are left alone.
    wake_waiters(kernel, list.sync_waiters, kernel::wait_types::kGeListSync,
                 static_cast<std::uint32_t>(s) ^ kListIdKey);
    // Draw sync waits for the whole queue, so its threads wake only when the last list has left.
    if (queue.empty()) wake_waiters(kernel, draw_sync_waiters, kernel::wait_types::kGeDrawSync, 0);
}

void Ge::continue_list(std::size_t s) {
    if (s >= kListSlots || !lists[s].active || lists[s].state != kListPaused) {
        throw quennivar::Error("Invalid GE list continuation");
    }
    // A paused list is still at the front, since head insertion puts new lists behind it, so
    // process_queue picks up this one first.
    lists[s].state = kListDrawing;
    process_queue();
}

void Ge::invoke_list_callback(std::uint32_t entry, std::uint32_t argument, std::uint32_t gp, std::uint32_t code,
                              std::uint32_t command_address, std::string name, Action continuation) {
    if (entry == 0) {
        // With no handler to return from, the resume happens here at once.
        if (continuation.kind == kListResumeAction) continue_list(continuation.value);
        return;
    }
    kernel::EarlyKernel::InterruptRequest request;
    request.entry = entry;
    request.args = {code, argument, command_address, 0};
    request.gp = gp;
    request.name = std::move(name);
    request.continuation = continuation;
    kernel.run_interrupt_handler(std::move(request));
}

bool Ge::report_list_error(std::size_t s, const std::string& message) {
    runtime().request_stop("GE list at " + quennivar::format_hex32(lists[s].pc) + ": " + message);
    return false;
}

void Ge::list_sync(AllegrexContext& ctx, std::uint32_t id, std::uint32_t mode) {
    if (mode >= 2) return set_result(ctx, kErrorInvalidMode);
    // An id without the key fails the range check: 5 becomes 0x35000005, far above the last slot,
    // 63.
    const std::uint32_t index = id ^ kListIdKey;
    if (index >= kListSlots || !lists[index].valid) return set_result(ctx, kErrorInvalidId);
    const ListSlot& list = lists[index];
    // Mode 1 polls and returns the current state without blocking; mode 0 returns 0 for a finished
    // list and otherwise waits for complete_list.
    if (mode == 1 || list.state == kListDone) return set_result(ctx, mode == 1 ? list.state : 0u);
    wait_for_ge(kernel, ctx, lists[index].sync_waiters, "GE list sync", kernel::wait_types::kGeListSync, id);
}

void Ge::draw_sync(AllegrexContext& ctx, std::uint32_t mode) {
    if (mode >= 2) return set_result(ctx, kErrorInvalidMode);
    if (queue.empty()) return set_result(ctx, 0u);
    if (mode == 1) {
        const std::uint32_t state = lists[queue.front()].state;
        // The front list stands for the whole queue, and any state other than stalled or paused is
        // reported as drawing.
        return set_result(ctx, state == kListStalled || state == kListPaused ? state : std::uint32_t{kListDrawing});
    }
    wait_for_ge(kernel, ctx, draw_sync_waiters, "GE draw sync", kernel::wait_types::kGeDrawSync, 0);
}

// ---- Handlers ----

void Ge::sceGeEdramGetAddr(Runtime&, AllegrexContext& ctx) { set_result(ctx, kGeEdramAddress); }

void Ge::set_callback(Runtime& rt, AllegrexContext& ctx) {
    const std::uint32_t block = arg(ctx, 0);
    if ((block & 3) != 0 || !rt.memory.valid_range(block, kCallbackBlockSize)) {
        return set_result(ctx, kErrorInvalidAddress);
    }
    const auto free_slot =
        std::find_if(callbacks.begin(), callbacks.end(), [](const CallbackSlot& slot) { return !slot.registered; });
    if (free_slot == callbacks.end()) return set_result(ctx, kErrorOutOfSlots);
    *free_slot = CallbackSlot{
        .signal_func = rt.memory.read32_checked(block),
        .signal_arg = rt.memory.read32_checked(block + 4),
        .finish_func = rt.memory.read32_checked(block + 8),
        .finish_arg = rt.memory.read32_checked(block + 12),
        .gp = quennivar::global_pointer(ctx),
        .registered = true,
    };
    // The plain slot index, 0-15, is the callback id that enqueue_list expects; unlike a list id,
    // it carries no key.
    set_result(ctx, static_cast<std::uint32_t>(free_slot - callbacks.begin()));
}

void Ge::unset_callback(Runtime&, AllegrexContext& ctx) {
    const std::uint32_t slot = arg(ctx, 0);
    if (slot >= kCallbackSlots || !callbacks[slot].registered) return set_result(ctx, kErrorInvalidId);
    callbacks[slot].registered = false;
    set_result(ctx, 0u);
}

void Ge::enqueue_tail(Runtime&, AllegrexContext& ctx) {
    // The argument is evaluated first, so the queue has run as far as it can before the guest's
    // call completes.
    kernel.complete_call(ctx,
                         enqueue_list(arg(ctx, 0), arg(ctx, 1), quennivar::signed_arg(ctx, 2), arg(ctx, 3), false));
}

void Ge::enqueue_head(Runtime&, AllegrexContext& ctx) {
    kernel.complete_call(ctx, enqueue_list(arg(ctx, 0), arg(ctx, 1), quennivar::signed_arg(ctx, 2), arg(ctx, 3), true));
}

void Ge::update_stall(Runtime&, AllegrexContext& ctx) {
    const std::uint32_t index = arg(ctx, 0) ^ kListIdKey;
    std::uint32_t result = kErrorInvalidId;
    // A completed list is still valid but no longer active, so this call rejects its id while
    // list_sync still accepts it.
    if (index < kListSlots && lists[index].valid && lists[index].active) {
        lists[index].stall = arg(ctx, 1) & kGuestAddressMask;
        // Runs the front of the queue, which need not be the list whose stall moved; that one then
        // waits its turn with the new address.
        process_queue();
        result = 0;
    }
    kernel.complete_call(ctx, result);
}

void Ge::list_sync_handler(Runtime&, AllegrexContext& ctx) { list_sync(ctx, arg(ctx, 0), arg(ctx, 1)); }

void Ge::draw_sync_handler(Runtime&, AllegrexContext& ctx) { draw_sync(ctx, arg(ctx, 0)); }

void register_ge(Ge& ge, kernel::EarlyKernel&, Runtime& runtime) {
    quennivar::register_hle_table(runtime, "sceGe_user", ge, kGeUser);
}

}  // namespace kelvra2::ge
