// Packs an H.264 clip and silent ATRAC3plus frames into a PSMF movie file:
//   kelvra2_pack_movie <clip.h264> <movie.pmf> <audio frames>
// The build runs it to put a movie on the test game's disc.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "tests/media/movie/support/movie_packer.hpp"

int main(int argc, char** argv) {
    using namespace kelvra2::test::movie;
    if (argc != 4) {
        std::cerr << "Usage: kelvra2_pack_movie <clip.h264> <movie.pmf> <audio frames>\n";
        return 2;
    }
    try {
        const Bytes video = read_binary_file(argv[1]);
        MovieOptions options;
        const unsigned long frames = std::stoul(argv[3]);
        for (unsigned long i = 0; i < frames; ++i) options.audio_frames.push_back(silent_atrac_frame());
        options.list_audio = frames > 0;
        const Bytes movie = psmf_movie(video, options);
        const std::string temporary = std::string(argv[2]) + ".new";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(movie.data()), static_cast<std::streamsize>(movie.size()));
            if (!out) throw std::runtime_error("Cannot write " + temporary);
        }
        if (std::rename(temporary.c_str(), argv[2]) != 0)
            throw std::runtime_error("Cannot write " + std::string(argv[2]));
    } catch (const std::exception& error) {
        std::cerr << "kelvra2_pack_movie: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
