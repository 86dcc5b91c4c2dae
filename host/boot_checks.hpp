#pragma once
// The proofs start-up asks of the disc and of the executable before anything
// of the game is loaded, and the fixed layout the executable is loaded into.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "host/boot_constants.hpp"
#include "runtime/elf_image.hpp"
#include "services/io/iso_image.hpp"

namespace kelvra2::host {

inline constexpr std::uint32_t kGuestRamSize = 0x2000000;
// The executable is a relocatable module loaded here; its image must end
// below the kernel's user memory end, where the first thread's stack lies.
inline constexpr std::uint32_t kLoadBase = 0x08804000;
inline constexpr std::uint32_t kUserMemoryEnd = 0x09FF6000;

inline constexpr std::string_view kDiscIdentityPath = "UMD_DATA.BIN";
inline constexpr std::uint64_t kDiscIdentityLimit = 256;
inline constexpr std::string_view kExecutablePath = "PSP_GAME/SYSDIR/BOOT.BIN";
inline constexpr std::uint64_t kExecutableLimit = 0x400000;
inline constexpr std::string_view kVerifiedExecutableName = "verified disc BOOT.BIN";

inline constexpr std::string_view kPreparedCopyAbsentLine =
    "[startup] Prepared BOOT.BIN is absent; loading verified executable directly from ISO\n";
inline constexpr std::string_view kPreparedCopyOtherRegionLine =
    "[startup] Prepared copy belongs to the other supported region; using verified ISO\n";

inline constexpr std::string_view kPreparedCopyNotRegular = "Prepared BOOT.BIN is not a regular file: ";

// Reads the identity file and the executable from the disc and proves the
// identity: it begins with the build's prefix. Returns the executable's
// bytes. Throws quennivar::Error naming what failed.
std::vector<std::uint8_t> read_disc_executable(io::IsoImage& disc, const BootConstants& build);
// Throws "Unsupported executable revision for this disc region" unless the
// executable's digest is the supported one; a build that knows no digest
// accepts nothing.
void verify_executable_digest(std::span<const std::uint8_t> executable, const BootConstants& build);
// Both of the above.
std::vector<std::uint8_t> read_verified_executable(io::IsoImage& disc, const BootConstants& build);

// Compares the prepared copy with the supported executable. Returns the line
// to print when it is absent or the other region's; throws when it is
// anything else. The copy is never loaded, and only read when it is a regular
// file no larger than the disc's executable may be, a chunk at a time.
std::optional<std::string_view> check_prepared_copy(const std::filesystem::path& path, const BootConstants& build);

// The end of the loaded image: the highest end of a loadable segment at the
// load base, at least the base. Throws "Image overlaps startup stack" when a
// segment ends above the user memory end.
std::uint32_t loaded_image_end(const quennivar::ElfImage& image);

}  // namespace kelvra2::host
