#pragma once
// A file manager on a disc image, installed in a scripted-guest kernel, with
// the helpers its tests share.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/io/file_manager.hpp"
#include "services/io/iso_image.hpp"
#include "tests/kernel/support/kernel_harness.hpp"
#include "tests/services/support/import_caller.hpp"

namespace kelvra2::test {

inline constexpr const char* kIoModule = "IoFileMgrForUser";

// Handler NIDs of the file manager.
namespace io_nids {
inline constexpr std::uint32_t kOpen = 0x109F50BC;
inline constexpr std::uint32_t kOpenAsync = 0x89AA9906;
inline constexpr std::uint32_t kClose = 0x810C4BC3;
inline constexpr std::uint32_t kCloseAsync = 0xFF5940B6;
inline constexpr std::uint32_t kRead = 0x6A638D83;
inline constexpr std::uint32_t kReadAsync = 0xA0B5A7C2;
inline constexpr std::uint32_t kWrite = 0x42EC03AC;
inline constexpr std::uint32_t kLseek = 0x27EB27B8;
inline constexpr std::uint32_t kGetstat = 0xACE946E8;
inline constexpr std::uint32_t kDopen = 0xB29DDF9C;
inline constexpr std::uint32_t kDread = 0xE3EB004C;
inline constexpr std::uint32_t kDclose = 0xEB092469;
inline constexpr std::uint32_t kIoctl = 0x63632449;
inline constexpr std::uint32_t kDevctl = 0x54F5FB11;
inline constexpr std::uint32_t kCollect = 0xE23EEC33;
inline constexpr std::uint32_t kCollectToo = 0x3251EA56;
}  // namespace io_nids

// Results of the file manager that the tests compare with.
namespace io_errors {
inline constexpr std::uint32_t kNoSuchFile = 0x80010002;
inline constexpr std::uint32_t kNotADirectory = 0x80010014;
inline constexpr std::uint32_t kInvalid = 0x80010016;
inline constexpr std::uint32_t kReadOnly = 0x8001001E;
inline constexpr std::uint32_t kTableFull = 0x80020320;
inline constexpr std::uint32_t kNotModeled = 0x80020321;
inline constexpr std::uint32_t kBadDescriptor = 0x80020323;
inline constexpr std::uint32_t kPending = 0x80020329;
inline constexpr std::uint32_t kNoResult = 0x8002032A;
}  // namespace io_errors

class IoRig {
public:
    // with_kernel false gives the manager no kernel.
    explicit IoRig(const std::filesystem::path& image, bool with_kernel = true)
        : iso(image), io(iso, harness.runtime(), with_kernel ? &harness.kernel() : nullptr), call(harness) {
        io::register_io(io, harness.runtime());
    }

    ImportResult io_call(std::uint32_t nid, const std::vector<std::uint32_t>& args = {}) {
        return call(kIoModule, nid, args);
    }
    std::uint32_t str(std::string_view text) { return guest_string(harness, text); }
    // v0 of an open of the path with the flags.
    std::uint32_t open(std::string_view path, std::uint32_t flags = 1) {
        return io_call(io_nids::kOpen, {str(path), flags}).v0;
    }
    std::vector<std::uint8_t> guest_bytes(std::uint32_t address, std::size_t count) {
        std::vector<std::uint8_t> bytes(count);
        harness.memory().copy_out(address, bytes);
        return bytes;
    }
    std::uint32_t word(std::uint32_t address) { return harness.memory().read32_checked(address); }
    quennivar::Runtime& runtime() { return harness.runtime(); }

    KernelHarness harness;
    io::IsoImage iso;
    io::IoManager io;
    ImportCaller call;
};

// A guest address that is no guest memory.
inline constexpr std::uint32_t kNoMemory = 0x00001000;

}  // namespace kelvra2::test
