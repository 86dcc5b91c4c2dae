#include "host/boot_checks.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "platform/system/files.hpp"
#include "runtime/error.hpp"
#include "runtime/sha256.hpp"

namespace kelvra2::host {

using quennivar::Error;

namespace {

// The chunk in which the prepared copy is read for its digest.
constexpr std::size_t kDigestChunk = 0x10000;

// The digest of the whole file, read a chunk at a time so that its size never
// sizes an allocation; nothing when a read fails or ends early (a short read
// must never pass for the digest of the whole file).
std::optional<std::string> file_digest(const platform::RegularFile& file) {
    quennivar::Sha256 digest;
    std::vector<std::uint8_t> chunk(kDigestChunk);
    for (std::uint64_t offset = 0; offset < file.size();) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), file.size() - offset));
        std::size_t got = 0;
        if (file.read_at(offset, std::span(chunk).first(wanted), got) || got != wanted) return std::nullopt;
        digest.update(std::span(chunk).first(got));
        offset += got;
    }
    return digest.finish_hex();
}

}  // namespace

std::vector<std::uint8_t> read_disc_executable(io::IsoImage& disc, const BootConstants& build) {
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
    return disc.read_file(*executable, kExecutableLimit);
}

void verify_executable_digest(std::span<const std::uint8_t> executable, const BootConstants& build) {
    // An empty digest is one the build does not know: it matches nothing.
    if (build.supported_digest.empty() || quennivar::sha256_hex(executable) != build.supported_digest) {
        throw Error("Unsupported executable revision for this disc region");
    }
}

std::vector<std::uint8_t> read_verified_executable(io::IsoImage& disc, const BootConstants& build) {
    std::vector<std::uint8_t> bytes = read_disc_executable(disc, build);
    verify_executable_digest(bytes, build);
    return bytes;
}

std::optional<std::string_view> check_prepared_copy(const std::filesystem::path& path, const BootConstants& build) {
    platform::RegularFile file;
    if (const std::error_code error = platform::RegularFile::open(path, file)) {
        // A dangling link is as absent as a missing file; a link loop is not.
        if (error == std::errc::no_such_file_or_directory) return kPreparedCopyAbsentLine;
        if (error == platform::FileError::not_regular)
            throw Error(std::string(kPreparedCopyNotRegular) + path.string());
        throw Error("Cannot open file for SHA-256: " + path.string());
    }
    const auto differs = [] { return Error("Prepared BOOT.BIN differs from the supported disc executable"); };
    // The disc's executable is read within this limit, so a larger copy can
    // be no known executable: it is never read.
    if (file.size() > kExecutableLimit) throw differs();

    const std::optional<std::string> hex = file_digest(file);
    if (!hex) throw Error("Cannot open file for SHA-256: " + path.string());
    if (!build.supported_digest.empty() && *hex == build.supported_digest) return std::nullopt;
    if (!build.other_region_digest.empty() && *hex == build.other_region_digest) return kPreparedCopyOtherRegionLine;
    throw differs();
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
