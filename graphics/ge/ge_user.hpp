#pragma once
// The sceGe_user library: the GE display-list processor. Lists the game
// queues run at once on the host thread, inside the call that queued them,
// moved their stall address or resumed them, until they end, reach their
// stall address, pause at a SIGNAL or fail. List flow (jumps, calls,
// returns, stall address, END, FINISH, SIGNAL, base and offset) is handled
// here; every other command word goes to the command processor. Signal and
// finish callbacks run later as guest calls on the kernel's interrupt
// pseudo-thread; list and draw syncs block guest threads until lists end.

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "graphics/ge/command_processor.hpp"
#include "kernel/early_kernel.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::ge {

inline constexpr std::uint32_t kGeEdramAddress = 0x04000000;
inline constexpr std::uint32_t kListIdKey = 0x35000000;  // a list's id is its slot index XOR this
inline constexpr std::size_t kCallbackSlots = 16;
inline constexpr std::size_t kListSlots = 64;
inline constexpr std::size_t kMaxCallDepth = 32;
// What one run of a list may spend before it counts as looping: one per
// command word, and the work of its draws, patches and block transfers in
// command words (the command processor's work_done), so that any list ends
// within a few seconds.
inline constexpr std::uint64_t kCommandBudget = 0x1000000;
// Continuation kind of a list paused by a SIGNAL, resumed when its handler
// returns.
inline constexpr std::uint32_t kListResumeAction = 4;

inline constexpr std::uint32_t kErrorInvalidId = 0x80000100;
inline constexpr std::uint32_t kErrorOutOfSlots = 0x80000022;
inline constexpr std::uint32_t kErrorInvalidAddress = 0x80000103;
inline constexpr std::uint32_t kErrorInvalidMode = 0x80000107;

// List states as list sync and draw sync report them.
enum ListState : std::uint32_t {
    kListDone = 0,
    kListQueued = 1,
    kListDrawing = 2,
    kListStalled = 3,
    kListPaused = 4,
};

// SIGNAL behaviours handled.
inline constexpr std::uint32_t kSignalSuspend = 1;
inline constexpr std::uint32_t kSignalContinue = 2;
inline constexpr std::uint32_t kSignalSync = 8;

struct CallbackSlot {
    std::uint32_t signal_func = 0;  // 0: none
    std::uint32_t signal_arg = 0;
    std::uint32_t finish_func = 0;  // 0: none
    std::uint32_t finish_arg = 0;
    std::uint32_t gp = 0;  // the registering caller's, loaded for every handler call
    bool registered = false;
};

// One CALL's return: where the caller continues, the list's offset and the
// command processor's vertex and index offset, both restored by RET so that
// an OFFSET or ORIGIN of the called list does not outlive it.
struct CallFrame {
    std::uint32_t return_pc = 0;
    std::uint32_t offset = 0;
    std::uint32_t processor_offset = 0;
};

struct ListSlot {
    bool valid = false;   // has held a list since start-up: list sync still answers
    bool active = false;  // holds a list that has not completed
    std::uint32_t state = kListQueued;
    std::uint32_t pc = 0;
    std::uint32_t stall = 0;   // 0: none
    std::uint32_t offset = 0;  // added to jump and call targets
    std::int32_t callback_id = -1;
    std::vector<CallFrame> call_stack;  // at most kMaxCallDepth
    std::vector<std::int32_t> sync_waiters;
    bool sync_pending = false;  // a SIGNAL with behaviour 8 skips the next FINISH
};

class Ge {
public:
    // Binds continuation kind 4 and gives the command processor the default
    // transfer sink (a copy in guest memory; outside it the run stops). The
    // kernel must be initialised and outlive the Ge.
    explicit Ge(kernel::EarlyKernel& kernel);
    Ge(const Ge&) = delete;
    Ge& operator=(const Ge&) = delete;

    // A new list's id (slot index XOR 0x35000000), or 0x80000103 for a bad
    // address, 0x80000022 with no free slot. Runs the queue.
    std::uint32_t enqueue_list(std::uint32_t list, std::uint32_t stall, std::int32_t callback_id,
                               std::uint32_t argument, bool head);
    // Runs the lists at the front of the queue until one does not complete.
    void process_queue();
    // True when the list completed; false when it stalled, paused or failed.
    bool run_list(std::size_t slot);
    void complete_list(std::size_t slot);
    // Resumes a list paused by a SIGNAL; throws for anything else.
    void continue_list(std::size_t slot);
    // Answer in v0 or block the calling thread (switches threads then).
    void list_sync(quennivar::AllegrexContext& ctx, std::uint32_t id, std::uint32_t mode);
    void draw_sync(quennivar::AllegrexContext& ctx, std::uint32_t mode);
    void invoke_list_callback(std::uint32_t entry, std::uint32_t argument, std::uint32_t gp, std::uint32_t code,
                              std::uint32_t command_address, std::string name,
                              kernel::EarlyKernel::Action continuation);
    // Stops the run with "GE list at <pc>: <message>"; returns false.
    bool report_list_error(std::size_t slot, const std::string& message);

    // ---- Handlers (guest arguments in a0 onward, result in v0) ----

    void sceGeEdramGetAddr(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void set_callback(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    void unset_callback(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // May switch threads.
    void enqueue_tail(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // May switch threads.
    void enqueue_head(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // May switch threads.
    void update_stall(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // Switches threads when it has to wait.
    void list_sync_handler(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // Switches threads when it has to wait.
    void draw_sync_handler(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);

    kernel::EarlyKernel& kernel;
    std::array<CallbackSlot, kCallbackSlots> callbacks{};
    std::array<ListSlot, kListSlots> lists{};
    std::deque<std::size_t> queue;  // the front list runs
    std::vector<std::int32_t> draw_sync_waiters;
    // The last argument of every command word passed on, by opcode.
    std::array<std::uint32_t, 256> registers{};
    std::uint32_t base = 0;  // bits 24-27 of jump and call targets
    gpu::CommandProcessor processor;
    std::uint64_t command_count = 0;  // every command word read
    std::uint64_t completed_lists = 0;
    // Runs of a list started. Guest code and every handler run only between
    // list runs, so this and the block transfers executed together move
    // whenever guest memory may have changed behind the renderer (its
    // guest-write epoch).
    std::uint64_t list_runs = 0;

private:
    quennivar::Runtime& runtime() const { return *kernel.runtime; }
    // The callback slot of a list whose slot is still registered, or null.
    const CallbackSlot* list_callbacks(const ListSlot& list) const;
    // Handles SIGNAL or FINISH and the END after it. Returns 1 when the list
    // completed, 0 when it goes on, -1 when the run ends otherwise.
    int signal_or_finish(std::size_t slot, std::uint8_t opcode, std::uint32_t argument, std::uint32_t command_address);
};

// Registers the eight sceGe_user handlers. The Ge must outlive the runtime's
// use of them.
void register_ge(Ge& ge, kernel::EarlyKernel& kernel, quennivar::Runtime& runtime);

}  // namespace kelvra2::ge
