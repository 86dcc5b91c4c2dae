/*
 * Connects the executable's import stubs to emulated handlers. Registration binds each stub
 * address to its thunk; when the guest reaches the stub, run_import_thunk asks call_import to run
 * the handler and then decides where the guest continues. Handlers are kept by module and NID, and
 * call_import remembers the one it found in the import's slot, so later calls skip the search.
 */
#include "runtime/imports.hpp"

#include <fstream>

#include "runtime/thread_identity.hpp"

namespace quennivar {
namespace {

void append_registry_line(std::string_view module, std::uint32_t nid) {
    // Read at every registration: the file lists exactly what was registered.
    const char* path = std::getenv("QUENNIVAR_HLE_REGISTRY");
    if (path == nullptr) return;
    std::ofstream file(path, std::ios::app);
    if (!file) return;
    file << module << ',' << format_hex32(nid) << '\n';
}

}  // namespace

void Runtime::register_hle(std::string module, std::uint32_t nid, HleHandler handler) {
    // Must come before module is moved into the registry below.
    append_registry_line(module, nid);
    // The handler object keeps its node when replaced, so cached slots reach
    // the new handler.
    hle_registry_[std::move(module)][nid] = std::move(handler);
}

void Runtime::call_import(std::uint32_t slot, std::string_view module, std::uint32_t nid, AllegrexContext& context) {
    HleHandler* handler = slot < import_slots_.size() ? import_slots_[slot] : nullptr;
    if (handler == nullptr) {
        auto by_module = hle_registry_.find(module);
        if (by_module != hle_registry_.end()) {
            auto by_nid = by_module->second.find(nid);
            if (by_nid != by_module->second.end()) handler = &by_nid->second;
        }
        // A failed search leaves the slot empty, so a handler registered afterwards is still found
        // on the next call.
        if (handler == nullptr) {
            const auto name = hle_names.find_name(module, nid);
            request_stop("Missing HLE import " + std::string(module) + "::" + name.value_or(format_hex32(nid)));
            return;
        }
        if (slot >= import_slots_.size()) import_slots_.resize(std::size_t{slot} + 1, nullptr);
        import_slots_[slot] = handler;
    }
    (*handler)(*this, context);
}

bool Runtime::call_function(std::uint32_t pc, AllegrexContext& context) {
    RecompiledFunction function = find_function(pc);
    if (function == nullptr) return false;
    context.pc = pc;
    function(*this, context);
    // Register 0 reads as zero on MIPS, so a value the function left there is cleared.
    context.gpr[0] = 0;
    return true;
}

void run_import_thunk(Runtime& runtime, AllegrexContext& ctx, std::uint32_t import_index, std::string_view module,
                      std::uint32_t nid) {
    const ThreadStamp stamp;
    const std::uint32_t stub = ctx.pc;
    // Saved before the call because the handler may change ra or switch the context to another
    // thread.
    const std::uint32_t return_address = ctx.gpr[kRegRa];
    runtime.call_import(import_index, module, nid, ctx);
    if (runtime.stop_requested()) return;
    // A handler that switched threads or set pc has already chosen where to continue; writing the
    // old return address then would send the guest to the wrong place.
    if (stamp.is_current() && ctx.pc == stub) ctx.pc = return_address;
}

void register_translated_program(Runtime& runtime, const TranslatedProgram& program) {
    // Units go first, so a thunk replaces whatever a unit registered at the same stub address.
    for (UnitRegistration registration : program.units) registration(runtime);
    for (const ImportBinding& import : program.imports) {
        runtime.register_function(import.stub_address, import.thunk,
                                  std::string(import.module) + "::" + format_hex32(import.nid));
    }
}

}  // namespace quennivar
