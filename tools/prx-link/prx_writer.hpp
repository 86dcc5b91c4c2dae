#pragma once
// Turns a little-endian MIPS executable, linked at address 0 with its
// relocations kept (ld -q / --emit-relocs), into a PSP relocatable module:
// e_type 0xFFA0, the loadable segments and the allocated sections as linked,
// and one PSP relocation section (type 0x700000A0) per relocation section of
// an allocated section.
//
// Relocations: R_MIPS_32, R_MIPS_26, R_MIPS_HI16 and R_MIPS_LO16 keep their
// numbers; their r_offset is the link address, which is the offset inside
// segment 0, and both segment indices are 0, because the whole image was
// linked relative to segment 0 at address 0. Relocations whose value does not
// move with the load address are dropped: R_MIPS_NONE, the PC-relative and
// gp-relative kinds, the R_MIPS_JALR hint, and any against an absolute
// symbol. Every other kind is an error, and so is a R_MIPS_HI16 without a
// later R_MIPS_LO16, which the loader could not pair.
//
// With keep_gp_relative, R_MIPS_GPREL16 entries are written as PSP type 7
// instead of being dropped, as the standard PSP toolchain writes them, so
// that tests can make modules that carry them.

#include <cstdint>
#include <string>
#include <vector>

namespace prx_link {

// Throws quennivar::Error naming the problem and the source.
struct PrxOptions {
    bool keep_gp_relative = false;
};

std::vector<std::uint8_t> make_prx(std::vector<std::uint8_t> linked, const std::string& source,
                                   PrxOptions options = {});

}  // namespace prx_link
