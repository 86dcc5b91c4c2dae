#include "host/boot_checks.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "runtime/error.hpp"
#include "runtime/sha256.hpp"

namespace kelvra2::host {

using quennivar::Error;

std::vector<std::uint8_t> read_verified_executable(io::IsoImage& disc, const BootConstants& build) {
    const std::optional<io::IsoImage::Entry> identity = disc.lookup(kDiscIdentityPath);
    const std::optional<io::IsoImage::Entry> executable = disc.lookup(kExecutablePath);
    if (!identity || !executable) {
        throw Error("Missing PSP disc identity or BOOT.BIN");
    }
    const std::vector<std::uint8_t> identity_bytes = disc.read_file(*identity, kDiscIdentityLimit);
    const std::string_view prefix = build.disc_identity_prefix;
    if (identity_bytes.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), identity_bytes.begin())) {
        throw Error("This runtime does not match the selected disc region");
    }
    std::vector<std::uint8_t> bytes = disc.read_file(*executable, kExecutableLimit);
    if (!build.supported_digest.empty() && quennivar::sha256_hex(bytes) != build.supported_digest) {
        throw Error("Unsupported executable revision for this disc region");
    }
    return bytes;
}

std::optional<std::string_view> check_prepared_copy(const std::filesystem::path& path, const BootConstants& build) {
    std::error_code error;
    if (!std::filesystem::exists(path, error) && !error) return kPreparedCopyAbsentLine;
    const std::string digest = quennivar::sha256_file(path);
    if (!build.supported_digest.empty() && digest == build.supported_digest) return std::nullopt;
    if (!build.other_region_digest.empty() && digest == build.other_region_digest) return kPreparedCopyOtherRegionLine;
    throw Error("Prepared BOOT.BIN differs from the supported disc executable");
}

std::uint32_t loaded_image_end(const quennivar::ElfImage& image) {
    std::uint64_t end = kLoadBase;
    const auto& headers = image.program_headers();
    for (std::size_t index = 0; index < headers.size(); ++index) {
        if (headers[index].p_type != quennivar::kElfProgramLoad) continue;
        const std::uint64_t segment_end =
            std::uint64_t{image.segment_address(index, kLoadBase)} + headers[index].p_memsz;
        if (segment_end > kUserMemoryEnd) throw Error("Image overlaps startup stack");
        end = std::max(end, segment_end);
    }
    return static_cast<std::uint32_t>(end);
}

}  // namespace kelvra2::host
