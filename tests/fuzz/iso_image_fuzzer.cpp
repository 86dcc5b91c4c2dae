// Feeds damaged disc images to the ISO reader. Every failure must be a
// quennivar::Error; anything else (a crash, an out-of-range read found by the
// sanitizers, another exception type, a huge allocation) is a finding.
//
// The input is either a list of patches to a small valid disc (first byte
// even), which reaches deep into the reader from the first run, or a raw image
// from block 16 on (first byte odd).

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/error.hpp"
#include "services/io/iso_image.hpp"
#include "tests/support/iso_writer.hpp"

namespace {

using kelvra2::io::IsoImage;

constexpr std::size_t kSystemArea = 16 * kelvra2::test::kIsoBlock;

const std::vector<std::uint8_t>& base_image() {
    static const std::vector<std::uint8_t> bytes = [] {
        kelvra2::test::IsoWriter writer;
        writer.file("UMD_DATA.BIN", "ULUS-18254|0001|G")
            .file("PSP_GAME/SYSDIR/BOOT.BIN", std::vector<std::uint8_t>(3000, 0x42))
            .file("PSP_GAME/USRDIR/DATA/A.BIN", "abc")
            .file("PSP_GAME/USRDIR/DATA/B.BIN", "")
            .directory("PSP_GAME/USRDIR/EMPTY")
            .file("PSP_GAME/ICON0.PNG", std::vector<std::uint8_t>(5000, 0x17));
        return writer.build().bytes;
    }();
    return bytes;
}

std::vector<std::uint8_t> image_from(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return {};
    if (data[0] & 1) {
        std::vector<std::uint8_t> image(kSystemArea, 0);
        image.insert(image.end(), data + 1, data + size);
        return image;
    }
    // Patches: 16-bit offset past the system area, count, bytes; a count of
    // zero cuts the image there instead.
    std::vector<std::uint8_t> image = base_image();
    std::size_t at = 1;
    while (at + 3 <= size) {
        const std::size_t room = image.size() - kSystemArea;
        const std::size_t offset = kSystemArea + (std::size_t{data[at]} | std::size_t{data[at + 1]} << 8) % room;
        const std::size_t count = data[at + 2];
        at += 3;
        if (count == 0) {
            image.resize(offset);
            if (image.size() <= kSystemArea) break;
            continue;
        }
        for (std::size_t i = 0; i < count && at < size; ++i, ++at)
            if (offset + i < image.size()) image[offset + i] = data[at];
    }
    return image;
}

struct Walk {
    IsoImage& image;
    int listings_left = 64;

    void visit(const IsoImage::Entry& entry, int depth) {
        if (!entry.is_dir) {
            read(entry);
            return;
        }
        if (depth > 6 || listings_left-- <= 0) return;
        std::vector<IsoImage::Entry> children;
        try {
            children = image.read_directory(entry);
        } catch (const quennivar::Error&) {
            return;
        }
        for (const IsoImage::Entry& child : children) {
            try {
                image.lookup(child.name);
            } catch (const quennivar::Error&) {
            }
            visit(child, depth + 1);
        }
    }

    void read(const IsoImage::Entry& file) {
        std::uint8_t buffer[64];
        for (const std::uint64_t offset :
             {std::uint64_t{0}, std::uint64_t{file.size} - 1, std::uint64_t{file.size} / 2}) {
            try {
                image.read_at(file, offset, buffer);
            } catch (const quennivar::Error&) {
            }
        }
        try {
            image.read_file(file, 1 << 20);
        } catch (const quennivar::Error&) {
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader opens a path; a memory file keeps every run off the disk.
    static const int fd = ::memfd_create("iso_image_fuzzer", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0) std::abort();

    const std::vector<std::uint8_t> image = image_from(data, size);
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size()))
        std::abort();

    try {
        IsoImage iso(path);
        for (const char* path :
             {"PSP_GAME/SYSDIR/BOOT.BIN", "umd_data.bin", "/PSP_GAME/USRDIR/DATA/A.BIN", "A/B/C/D/E/F"}) {
            try {
                if (const auto entry = iso.lookup(path); entry && !entry->is_dir) iso.read_file(*entry, 1 << 20);
            } catch (const quennivar::Error&) {
            }
        }
        Walk walk{iso};
        walk.visit(iso.root(), 0);
    } catch (const quennivar::Error&) {
    }
    return 0;
}
