// kelvra2_testgame_track <path>: writes the test game's ATRAC3plus track, a
// stereo sound of eight frames that decode to silence, 14,000 samples long.

#include <fstream>
#include <iostream>
#include <vector>

#include "tests/media/support/atrac_fixtures.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "Usage: kelvra2_testgame_track <path>\n";
        return 2;
    }
    kelvra2::test::AtracSound sound;
    sound.block_align = 376;
    sound.fact_total = 14000;
    sound.fact_offset = 0;
    sound.frames = kelvra2::test::silent_atrac3plus_frames(8, sound.block_align);
    const std::vector<std::uint8_t> file = kelvra2::test::atrac_file(sound);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    out.close();
    if (!out) {
        std::cerr << "Cannot write " << argv[1] << '\n';
        return 1;
    }
    return 0;
}
