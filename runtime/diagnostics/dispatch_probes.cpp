/*
 * Prints guest registers and data structures to standard error when the dispatched pc matches a
 * watched address. before_call runs each probe whose switch is on; a probe uses the pc to choose
 * the register that holds its structure, tests addresses taken from the guest before reading
 * through them, and writes its text in one go. after_call then compares one word of the configured
 * world-stream manager with the value kept from earlier calls, so it has to follow each dispatch
 * for a change to be reported at the pc that caused it. The world-stream history belongs to the
 * DispatchProbes object, while last_file_object is shared by the whole process.
 */
#include "runtime/diagnostics/dispatch_probes.hpp"

#include <algorithm>
#include <initializer_list>
#include <iostream>
#include <sstream>

#include "runtime/diagnostics/diagnostic_line.hpp"
#include "runtime/diagnostics/dispatch_diagnostics.hpp"
#include "runtime/runtime.hpp"
#include "runtime/thread_identity.hpp"

namespace quennivar {
namespace {

constexpr int kRegS0 = 16;
constexpr int kRegS1 = 17;
constexpr int kRegS2 = 18;

bool one_of(std::uint32_t pc, std::initializer_list<std::uint32_t> pcs) {
    return std::find(pcs.begin(), pcs.end(), pc) != pcs.end();
}

// Uids print as signed decimals, so 0xFFFFFFFF shows as -1.
std::int32_t signed_uid(std::uint32_t uid) { return static_cast<std::int32_t>(uid); }

// Guest words of a block whose range the caller has tested.
class Block {
public:
    // Keeps a reference to the memory, so a Block must not outlive it; here each one is a local of
    // the probe that reads through it. The range tested beforehand must reach the last offset read
    // plus 4.
    Block(const GuestMemory& memory, std::uint32_t address) : memory_(memory), address_(address) {}
    std::uint32_t word(std::uint32_t offset) const { return memory_.read32_checked(address_ + offset); }
    std::string hex(std::uint32_t offset) const { return format_hex32(word(offset)); }

private:
    const GuestMemory& memory_;
    std::uint32_t address_;
};

// --- Heap manager -----------------------------------------------------------

constexpr std::uint32_t kHeapManager = 0x08BC6500;
// Exclusive end, 0x140 bytes after kHeapManager, which gives 20 rows of four words.
constexpr std::uint32_t kHeapManagerDumpEnd = 0x08BC6640;
constexpr std::uint32_t kHeapGlobal = 0x08BADEF8;
// Eight bytes into the manager, so the third word of the first dump row is this same list head.
constexpr std::uint32_t kHeapFreeHead = 0x08BC6508;
// Bounds the walk, since a list that links back to itself would never reach a zero next word.
constexpr std::uint32_t kHeapFreeWalkLimit = 64;

// The fixed heap addresses lie in RAM, so they are read without a range test.
void heap_probe(const GuestMemory& memory) {
    std::ostringstream out;
    out << "[heapdiag] callback entered manager=" << format_hex32(kHeapManager)
        << " global=" << format_hex32(memory.read32_checked(kHeapGlobal)) << '\n';
    for (std::uint32_t a = kHeapManager; a < kHeapManagerDumpEnd; a += 16) {
        out << "[heapdiag] " << format_hex32(a);
        for (std::uint32_t i = 0; i < 16; i += 4) out << ' ' << format_hex32(memory.read32_checked(a + i));
        out << '\n';
    }
    // A zero head means an empty free list, and then no block rows are printed at all.
    std::uint32_t block = memory.read32_checked(kHeapFreeHead);
    for (std::uint32_t index = 0; block != 0 && index < kHeapFreeWalkLimit; ++index) {
        // The 16 bytes cover the words read below at offsets 0, 8 and 12. A link that leads out of
        // guest memory is printed and ends the walk, because there is no next word to follow from
        // it.
        if (!memory.valid_range(block, 16)) {
            out << "[heapdiag-free] invalid=" << format_hex32(block) << '\n';
            break;
        }
        const Block b(memory, block);
        const std::uint32_t size = b.word(0);
        const std::uint32_t next = b.word(12);
        out << "[heapdiag-free] index=" << index << " block=" << format_hex32(block) << " size=" << format_hex32(size)
            << " prev=" << b.hex(8) << " next=" << format_hex32(next) << " end=" << format_hex32(block + size) << '\n';
        block = next;
    }
    // The report is collected first and written once, so the rows of one callback are not issued
    // as many small writes to the unbuffered error stream.
    std::cerr << out.str();
}

// --- Request allocator ------------------------------------------------------

constexpr std::uint32_t kRequestManagerGpOffset = 0x1714;
// Both heads are offsets from the manager's address. They lie 8 bytes apart, inside the 16 bytes
// that kRequestManagerTestedBytes covers.
constexpr std::uint32_t kRequestManagerFreeHead = 0x1AF4;
constexpr std::uint32_t kRequestManagerActiveHead = 0x1AFC;
// The manager's words are tested from the free head through the word at
// 0x1B00, the end of the manager object.
constexpr std::uint32_t kRequestManagerTestedBytes = 0x1B04 - kRequestManagerFreeHead;
// The last word read from a request is at offset 48, so 52 bytes cover the whole record.
// append_stream_request tests the same size.
constexpr std::uint32_t kRequestSize = 52;

// An address added here also needs a case in request_manager or request_record; without one the
// line carries registers only.
bool is_request_alloc_pc(std::uint32_t pc) {
    return one_of(pc, {0x089390AC, 0x08939114, 0x08939590, 0x089395D4, 0x0893961C, 0x089396D8, 0x089397CC, 0x08956258});
}

// Finds the manager for a pc from the register that holds it there, or through a pointer stored at
// gp + 0x1714. Zero means not known: 0x08956258 takes the default, and so does a pointer slot
// outside guest memory. The caller then leaves the manager items out.
std::uint32_t request_manager(const GuestMemory& memory, const AllegrexContext& ctx, std::uint32_t pc) {
    switch (pc) {
        case 0x089390AC:
        case 0x08939114: {
            const std::uint32_t slot = ctx.gpr[kRegGp] + kRequestManagerGpOffset;
            return memory.valid_range(slot, 4) ? memory.read32_checked(slot) : 0;
        }
        case 0x08939590:
        case 0x089397CC: return ctx.gpr[kRegA0];
        case 0x089395D4:
        case 0x0893961C:
        case 0x089396D8: return ctx.gpr[kRegS0];
        default: return 0;
    }
}

// Finds the request for a pc in the same way, always directly from a register. Four of the watched
// addresses have no request at that point and yield 0, for example 0x089390AC, which reports the
// manager alone.
std::uint32_t request_record(const AllegrexContext& ctx, std::uint32_t pc) {
    switch (pc) {
        case 0x08939114:
        case 0x08956258: return ctx.gpr[kRegV0];
        case 0x089396D8: return ctx.gpr[kRegS2];
        case 0x089397CC: return ctx.gpr[kRegA1];
        default: return 0;
    }
}

// Writes one line per hit: registers first, then the manager and the request, each only if its
// address is nonzero and readable. The two parts are independent, so 0x08956258 shows a request
// without a manager.
void request_alloc_probe(const Runtime& runtime, std::uint32_t pc) {
    const GuestMemory& memory = runtime.memory;
    const AllegrexContext& ctx = runtime.ctx;
    std::ostringstream line;
    line << "[reqalloc] pc=" << format_hex32(pc) << " uid=" << signed_uid(current_thread_uid())
         << " gen=" << thread_switch_count;
    append_registers(
        line, ctx,
        {kRegV0, kRegA0, kRegA1, kRegA2, kRegA3, kRegT0, kRegT0 + 1, kRegS0, kRegS1, kRegS2, kRegSp, kRegRa});

    const std::uint32_t manager = request_manager(memory, ctx, pc);
    // The test covers every word read, so a manager at the very start of a
    // region leaves its items out instead of ending the run.
    if (manager != 0 && memory.valid_range(manager + kRequestManagerFreeHead, kRequestManagerTestedBytes)) {
        const Block m(memory, manager);
        line << " manager=" << format_hex32(manager) << " free_head=" << m.hex(kRequestManagerFreeHead)
             << " active_head=" << m.hex(kRequestManagerActiveHead);
    }
    const std::uint32_t request = request_record(ctx, pc);
    if (request != 0 && memory.valid_range(request, kRequestSize)) {
        const Block r(memory, request);
        line << " req=" << format_hex32(request) << " prev=" << r.hex(0) << " next=" << r.hex(4)
             << " size=" << r.word(8) << " source=" << r.hex(16) << " offset=" << r.word(20)
             << " remaining=" << r.word(24) << " progressed=" << r.word(28) << " callback=" << r.hex(48);
    }
    line << '\n';
    std::cerr << line.str();
}

// --- World-stream manager ---------------------------------------------------

constexpr std::uint32_t kWorldActive = 628;
// The furthest word the callback report reads is at offset 1036, and 1036 + 4 = 1040.
constexpr std::uint32_t kWorldCallbackBlock = 1040;

bool is_world_stream_pc(std::uint32_t pc) {
    return one_of(pc, {0x08953990, 0x08955134, 0x08955E7C, 0x08956258, 0x089563C0, 0x08956408, 0x089569C0, 0x089569E0});
}

// At these addresses after_call prints a line whether or not the active word changed, which gives
// the active_before value of the probe a matching active_after.
bool reports_after_call(std::uint32_t pc) { return one_of(pc, {0x08955E7C, 0x08956258, 0x08956408, 0x089563C0}); }

// Where the code at pc has the manager in a register, that register wins over the configured
// address. The remaining watched addresses, such as 0x08953990, fall back to the configured one.
// after_call uses the configured address throughout, so its manager can differ from the one
// printed here.
std::uint32_t world_stream_manager(const AllegrexContext& ctx, std::uint32_t pc, std::uint32_t configured) {
    switch (pc) {
        case probe_pc::kWorldStreamCallback: return ctx.gpr[kRegA0];
        case 0x08955E7C:
        case 0x08956258: return ctx.gpr[kRegS1];
        case 0x08956408: return ctx.gpr[kRegS0];
        default: return configured;
    }
}

void world_stream_probe(const Runtime& runtime, std::uint32_t pc, std::uint32_t configured_manager) {
    const GuestMemory& memory = runtime.memory;
    const AllegrexContext& ctx = runtime.ctx;
    const std::uint32_t a0 = ctx.gpr[kRegA0];
    std::ostringstream line;
    line << "[worlddiag] pc=" << format_hex32(pc) << " uid=" << signed_uid(current_thread_uid());
    append_registers(line, ctx, {kRegA0, kRegA1, kRegRa});
    // At the callback a0 is the manager and a1 the request, so the fuller set of fields can be
    // printed. If the block is not fully readable these fields are dropped, but the shorter
    // manager part below may still appear.
    if (pc == probe_pc::kWorldStreamCallback && memory.valid_range(a0, kWorldCallbackBlock)) {
        const Block w(memory, a0);
        line << " req=" << format_hex32(ctx.gpr[kRegA1]) << " f596=" << w.hex(596) << " f600=" << w.hex(600)
             << " event=" << w.word(616) << " active=" << w.hex(kWorldActive) << " mode=" << w.word(636)
             << " work=" << w.hex(640) << " limit=" << w.word(648) << " stack=" << w.word(1036);
    }
    const std::uint32_t manager = world_stream_manager(ctx, pc, configured_manager);
    // Only the one word that is read gets tested here, not the whole manager.
    if (manager != 0 && memory.valid_range(manager + kWorldActive, 4)) {
        line << " manager=" << format_hex32(manager)
             << " active_before=" << format_hex32(memory.read32_checked(manager + kWorldActive))
             << " pending_v0=" << format_hex32(ctx.gpr[kRegV0]);
    }
    line << '\n';
    std::cerr << line.str();
}

// Adds the fields of a request to a line that is already started. A zero or unreadable request
// adds nothing, so a change of the active word to 0 still gives a well-formed line.
void append_stream_request(std::ostream& line, const GuestMemory& memory, std::uint32_t request) {
    if (request == 0 || !memory.valid_range(request, kRequestSize)) return;
    const Block r(memory, request);
    line << " source=" << r.hex(16) << " offset=" << r.word(20) << " remaining=" << r.word(24)
         << " progressed=" << r.word(28) << " callback=" << r.hex(48);
}

// --- File objects -----------------------------------------------------------

constexpr std::uint32_t kFileManagerSize = 652;

// The part of a file manager whose change is worth a new line. The default manager of 0 cannot
// equal a readable one, since address 0 is rejected first, so the first readable manager in the
// process counts as a change.
struct FileObjectState {
    std::uint32_t manager = 0;
    std::uint32_t object = 0xFFFFFFFF;
    std::uint32_t active = 0xFFFFFFFF;
    std::uint32_t mode = 0xFFFFFFFF;

    bool operator==(const FileObjectState&) const = default;
};

// The last state seen, kept across runs.
FileObjectState last_file_object;

bool is_file_object_pc(std::uint32_t pc) {
    return one_of(pc, {probe_pc::kFileOpen, probe_pc::kFileSeekObjectA0, probe_pc::kFileSeekObjectA1, 0x08955DCC,
                       0x08955DFC, 0x08955E58, 0x08955E7C});
}

// Only the addresses inside the manager's own code have it in a register. At the open and seek
// addresses the result is 0, so those hits neither read nor replace last_file_object.
std::uint32_t file_manager(const AllegrexContext& ctx, std::uint32_t pc) {
    switch (pc) {
        case 0x08955DCC: return ctx.gpr[kRegA0];
        case 0x08955DFC:
        case 0x08955E58:
        case 0x08955E7C: return ctx.gpr[kRegS1];
        default: return 0;
    }
}

// Returns false when the probe stopped the run.
bool file_object_probe(Runtime& runtime, std::uint32_t pc, bool stop_on_null) {
    const GuestMemory& memory = runtime.memory;
    const AllegrexContext& ctx = runtime.ctx;
    const std::uint32_t manager = file_manager(ctx, pc);
    const bool seeks_object = pc == probe_pc::kFileSeekObjectA0 || pc == probe_pc::kFileSeekObjectA1;
    const std::uint32_t object = pc == probe_pc::kFileSeekObjectA0   ? ctx.gpr[kRegA0]
                                 : pc == probe_pc::kFileSeekObjectA1 ? ctx.gpr[kRegA1]
                                                                     : 0;
    // A null object counts only at the two seek addresses; elsewhere object is 0 simply because no
    // register is assigned to it.
    const bool null_seek = seeks_object && object == 0;

    const bool manager_readable = manager != 0 && memory.valid_range(manager, kFileManagerSize);
    bool changed = false;
    FileObjectState state;
    if (manager_readable) {
        const Block m(memory, manager);
        state = {manager, m.word(624), m.word(628), m.word(636)};
        // There is one remembered state for all managers, not one for each. If two managers A and
        // B alternate, each hit differs from the last in its manager field and prints a line, even
        // when neither manager changed.
        changed = state != last_file_object;
        last_file_object = state;
    }

    // An open and a null seek print at every hit, while the manager addresses print only when the
    // state differs. This keeps repeated polling of an unchanged manager out of the log.
    if (pc == probe_pc::kFileOpen || null_seek || changed) {
        std::ostringstream line;
        line << "[fileobj] pc=" << format_hex32(pc) << " uid=" << signed_uid(current_thread_uid())
             << " name=" << current_thread_name();
        append_registers(line, ctx, {kRegV0, kRegA0, kRegA1, kRegA2, kRegA3, kRegS0, kRegS1, kRegSp, kRegRa});
        if (pc == probe_pc::kFileOpen && memory.valid_range(ctx.gpr[kRegA0], 1)) {
            append_guest_string(line, memory, "path", ctx.gpr[kRegA0], 512);
        }
        if (manager_readable) {
            const Block m(memory, manager);
            line << " manager=" << format_hex32(manager) << " f596=" << m.hex(596) << " f600=" << m.hex(600)
                 << " event=" << m.word(616) << " fileobj=" << format_hex32(state.object)
                 << " active=" << format_hex32(state.active) << " mode=" << state.mode << " work=" << m.hex(640)
                 << " offset=" << m.word(644) << " length=" << m.word(648);
        }
        if (object != 0 && memory.valid_range(object, 16)) {
            const Block o(memory, object);
            line << " object=" << format_hex32(object) << " words=" << o.hex(0) << ',' << o.hex(4) << ',' << o.hex(8)
                 << ',' << o.hex(12);
        }
        line << '\n';
        std::cerr << line.str();
    }

    // Comes after the print, so the line that explains the stop is already written when the run is
    // asked to end.
    if (stop_on_null && null_seek) {
        runtime.request_stop("File-object diagnostic stop before null seek at " + format_hex32(pc));
        return false;
    }
    return true;
}

}  // namespace

// One pc can belong to several probes: 0x08956258 is watched by the request and the world-stream
// probe, and 0x08955E7C by the world-stream and the file probe. So the tests are separate ifs, not
// alternatives. The stopping return skips no file report, because the callback address is not in
// the file list.
bool DispatchProbes::before_call(Runtime& runtime, std::uint32_t pc) {
    if (switches_.heap_diag && pc == probe_pc::kHeapCallback) heap_probe(runtime.memory);
    if (switches_.request_alloc_diag && is_request_alloc_pc(pc)) request_alloc_probe(runtime, pc);
    if (switches_.world_stream_diag && is_world_stream_pc(pc)) {
        world_stream_probe(runtime, pc, switches_.world_stream_manager);
        if (switches_.world_stream_stop_at_callback && pc == probe_pc::kWorldStreamCallback) {
            runtime.request_stop("World-stream diagnostic stop at callback " + format_hex32(pc));
            return false;
        }
    }
    if (switches_.file_object_diag && is_file_object_pc(pc)) {
        return file_object_probe(runtime, pc, switches_.file_object_stop_on_null);
    }
    return true;
}

// Runs its comparison for whatever pc was dispatched, not just the watched ones, so a change is
// tied to the call during which it happened. A zero or unreadable manager returns early and leaves
// the remembered value as it was.
void DispatchProbes::after_call(Runtime& runtime, std::uint32_t pc, std::uint32_t uid_before) {
    if (!switches_.world_stream_diag) return;
    const GuestMemory& memory = runtime.memory;
    const std::uint32_t manager = switches_.world_stream_manager;
    if (manager == 0 || !memory.valid_range(manager + kWorldActive, 4)) return;

    const std::uint32_t active = memory.read32_checked(manager + kWorldActive);
    const std::uint32_t next_pc = runtime.ctx.pc;
    // The call may have switched guest threads, so the uid is read again and printed beside
    // uid_before.
    const std::int32_t uid_after = signed_uid(current_thread_uid());
    std::ostringstream out;
    // The first readable value only sets the baseline. With active words 0, 0, X the first call
    // prints no transition, the second is equal, and the third prints 0->X.
    if (!world_stream_seen_) {
        world_stream_seen_ = true;
        world_stream_last_active_ = active;
    } else if (active != world_stream_last_active_) {
        out << "[worlddiag-transition] dispatch_pc=" << format_hex32(pc) << " uid_before=" << signed_uid(uid_before)
            << " uid_after=" << uid_after << " manager=" << format_hex32(manager)
            << " active=" << format_hex32(world_stream_last_active_) << "->" << format_hex32(active)
            << " next_pc=" << format_hex32(next_pc);
        // Describes the request that has just become active; the previous one appears only by
        // address.
        append_stream_request(out, memory, active);
        out << '\n';
        world_stream_last_active_ = active;
    }
    if (reports_after_call(pc)) {
        out << "[worlddiag-after] dispatch_pc=" << format_hex32(pc) << " uid_before=" << signed_uid(uid_before)
            << " uid_after=" << uid_after << " manager=" << format_hex32(manager)
            << " active_after=" << format_hex32(active) << " next_pc=" << format_hex32(next_pc) << '\n';
    }
    std::cerr << out.str();
}

}  // namespace quennivar
