#pragma once
// Executables whose code holds words no compiler wrote, for checking that the
// translator takes whatever an executable's code segment holds: data between
// functions, jump tables, constants, and encodings that never run.
//
// The words come from a seeded generator, so a seed always gives the same
// executable. Their mix leans towards what has broken translators before:
// branches and jumps back to back (a transfer in another's delay slot),
// likely branches, targets outside the program or next to it, counted loops
// and products written as shifts and adds, FPU and VFPU words with every
// field set at random, and words with reserved fields set.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvra2::scramble {

// count words from the generator for seed.
std::vector<std::uint32_t> scrambled_words(std::uint32_t seed, std::size_t count);

// The executable (ELF or PRX) with one run of count words of its .text
// section, at a place the seed chooses, replaced by scrambled_words(seed,
// count); the whole section when it holds fewer. Everything else, the
// relocations included, stays as it is. Throws quennivar::Error for a file
// without a .text section.
std::vector<std::uint8_t> scramble_text(std::vector<std::uint8_t> executable, const std::string& source,
                                        std::uint32_t seed, std::size_t count);

}  // namespace kelvra2::scramble
