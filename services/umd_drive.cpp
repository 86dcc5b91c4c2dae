#include "services/umd_drive.hpp"
#include <optional>
#include <string>

#include "runtime/hle_call.hpp"
#include "runtime/hle_table.hpp"

namespace kelvra2::umd {
namespace {

using quennivar::AllegrexContext;
using quennivar::arg;
using quennivar::format_hex32;
using quennivar::Runtime;
using quennivar::set_result;

constexpr std::uint32_t kActivationMode = 1;
constexpr std::string_view kDriveName = "disc0:";
// The drive name with its terminating zero byte.
constexpr std::uint32_t kDriveNameLimit = 16;

// The handler of activation (activate true) and deactivation.
quennivar::HleHandler change_handler(UmdDrive& drive, kernel::EarlyKernel* kernel, bool activate) {
    return [&drive, kernel, activate](Runtime& runtime, AllegrexContext& ctx) {
        // An unterminated name within its limit or outside guest memory is
        // an invalid argument.
        const std::optional<std::string> name =
            quennivar::read_guest_string(runtime.memory, arg(ctx, 1), kDriveNameLimit);
        const std::uint32_t result = name ? drive.change(arg(ctx, 0), *name, activate) : kErrorInvalidArgument;
        if (kernel == nullptr) return set_result(ctx, result);
        if (result == 0 && kernel->umd_callback != 0) kernel->notify_callback(kernel->umd_callback, drive.status());
        kernel->complete_call(ctx, result);
    };
}

}  // namespace

std::uint32_t UmdDrive::change(std::uint32_t mode, std::string_view drive, bool activate) {
    if (mode != kActivationMode || drive != kDriveName) return kErrorInvalidArgument;
    activated_ = activate;
    return 0;
}

void register_umd(UmdDrive& drive, Runtime& runtime, kernel::EarlyKernel* kernel) {
    using Row = quennivar::HleBinding;
    const Row rows[] = {
        {0x20628E6F, [](Runtime&, AllegrexContext& ctx) { set_result(ctx, 0); }},
        {0x46EBB729, [](Runtime&, AllegrexContext& ctx) { set_result(ctx, 1); }},  // a disc is always there
        {0x6B4A146C, [&drive](Runtime&, AllegrexContext& ctx) { set_result(ctx, drive.status()); }},
        {0x8EF08FCE,
         [&drive](Runtime& rt, AllegrexContext& ctx) {
             const std::uint32_t wanted = arg(ctx, 0);
             if ((wanted & drive.status()) != 0) return set_result(ctx, 0);
             // Only the game's own calls change the status: this wait would
             // never end.
             rt.request_stop("sceUmdWaitDriveStat(" + format_hex32(wanted) + ") can never be satisfied: drive stat " +
                             format_hex32(drive.status()) + " has no asynchronous state changes");
         }},
        {0xC6183D47, change_handler(drive, kernel, true)},
        {0xE83742BA, change_handler(drive, kernel, false)},
    };
    quennivar::register_hle_table(runtime, "sceUmdUser", rows);
}

}  // namespace kelvra2::umd
