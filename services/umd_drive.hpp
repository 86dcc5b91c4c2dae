#pragma once
// The disc drive as the game sees it (sceUmdUser). The disc is always in the
// drive and never changes, so the drive only tracks whether the game has
// activated it, reports the matching status and tells the game's disc
// callback about every change.

#include <cstdint>
#include <string_view>

#include "kernel/early_kernel.hpp"
#include "runtime/runtime.hpp"
#include "services/io/iso_image.hpp"

namespace kelvra2::umd {

inline constexpr std::uint32_t kStatusActivated = 0x32;
inline constexpr std::uint32_t kStatusInactive = 0x12;
inline constexpr std::uint32_t kErrorInvalidArgument = 0x80010016;

class UmdDrive {
public:
    explicit UmdDrive(io::IsoImage& disc) : disc_(disc) {}
    UmdDrive(const UmdDrive&) = delete;
    UmdDrive& operator=(const UmdDrive&) = delete;

    std::uint32_t status() const { return activated_ ? kStatusActivated : kStatusInactive; }
    bool activated() const { return activated_; }
    // Activation and deactivation: mode 1 and the drive "disc0:" only.
    // 0, or kErrorInvalidArgument with nothing changed.
    std::uint32_t change(std::uint32_t mode, std::string_view drive, bool activate);
    io::IsoImage& disc() { return disc_; }

private:
    io::IsoImage& disc_;
    bool activated_ = false;
};

// Registers the sceUmdUser handlers. With a kernel, a change notifies the
// disc callback the kernel holds and ends through complete_call, which may
// switch to a more urgent thread.
void register_umd(UmdDrive& drive, quennivar::Runtime& runtime, kernel::EarlyKernel* kernel);

}  // namespace kelvra2::umd
