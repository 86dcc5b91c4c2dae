// Reads arbitrary settings files: whatever a file holds gives sanitised
// settings (never a failure), and those settings saved and read again are
// the same settings, written as the same file. A crash, an out-of-range
// access found by the sanitizers, a failed save or settings that change on
// the way through the file are findings.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "display/host_settings.hpp"
#include "tests/fuzz/fuzz_folder.hpp"

namespace {

using kelvra2::display::HostSettings;

std::string text_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path input = kelvra2::fuzz::fuzz_folder() / "input.ini";
    const std::filesystem::path saved = kelvra2::fuzz::fuzz_folder() / "settings.ini";
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) std::abort();
    }
    std::ostringstream warnings;
    const HostSettings loaded = kelvra2::display::load_settings(input, warnings);
    if (!(kelvra2::display::sanitize_settings(loaded) == loaded)) std::abort();

    HostSettings written = loaded;
    std::string error;
    if (!kelvra2::display::save_settings(saved, written, error) || !(written == loaded)) std::abort();
    const std::string first = text_of(saved);
    const HostSettings again = kelvra2::display::load_settings(saved, warnings);
    if (!(again == loaded)) std::abort();
    if (!kelvra2::display::save_settings(saved, written, error) || text_of(saved) != first) std::abort();
    return 0;
}
