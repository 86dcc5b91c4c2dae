// Feeds arbitrary bytes to the loader: parsing, loading into guest memory,
// relocating and reading the module information must either work or throw
// quennivar::Error, never read outside the file or crash.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/elf_image.hpp"

namespace {

constexpr std::uint32_t kBase = 0x08804000;

quennivar::GuestMemory& guest_memory() {
    static quennivar::GuestMemory memory(quennivar::kRamSize32);
    return memory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const quennivar::ElfImage image(std::vector<std::uint8_t>(data, data + size), "fuzz input");
        (void)image.entry(kBase);
        (void)image.segment_bases(kBase);
        quennivar::GuestMemory& memory = guest_memory();
        try {
            (void)image.load(memory, kBase);
        } catch (const quennivar::Error&) {
        }
        (void)image.module_info(memory, kBase);
    } catch (const quennivar::Error&) {
    }
    return 0;
}
