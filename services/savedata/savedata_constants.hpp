#pragma once
// The savedata encryption's built-in keys and masks. They are constants of
// the save file format: every save this program writes can only be read back
// with exactly these values, so they never change.

#include <array>
#include <string_view>

namespace kelvra2::utility {

// Nine AES-128 keys, chosen by key kind (see savedata_key), as 32 hexadecimal
// digits each, first byte first.
inline constexpr std::array<std::string_view, 9> kSavedataKeyTable = {
    "B2E8561FEE9A727ED0EE2678FFF8B539",  // kind 3
    "07F66EBA8BAAD74FE2142ED9F76E0A78",  // kind 4
    "A0879A5CD06AEA1E4701CEB915D99F8E",  // kind 12
    "AE029FEEAFE9B01ACDD97F483A632729",  // kind 14
    "EBC5699251554B09EB015B0DDEA63CF8",  // kind 16
    "69763D7D04E9FF7F2ECB898756CCB2E9",  // kind 18
    "3F3A865F0EB816D1603DF04DA6D097AB",  // kind 83
    "ED09CAB47CF570B933DF415AF7367507",  // kind 87
    "6C1117A88650E0960C7115AFB62C8343",  // every other kind
};

// Six 16-byte masks XORed into blocks, in the same notation.
inline constexpr std::array<std::string_view, 6> kSavedataMaskTable = {
    "66374DF00CFB22336626808001BB4FD4", "DF607579E69C8E506006D26498C96950", "E156D442B41475752B2A320E512B7F42",
    "D045358C67A438FB47B0EDAA7237CB14", "DD08DBA167244548475CCBBF2D0D0FA3", "9517341205912DF26CF642E260C6141C",
};

}  // namespace kelvra2::utility
