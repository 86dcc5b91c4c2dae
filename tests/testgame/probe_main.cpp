// kelvra2_probe_testgame: the probe built for the test game's disc. It runs
// the whole start-up of the game's probe with the test game's constants and
// translated code, plus hooks of its own: one through which the test game can
// make the host fault on purpose, and a GE draw sink that prints one
// "[test-draw] " line per draw on standard error for the boot test to read.

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "host/emulated_system.hpp"
#include "host/startup.hpp"
#include "runtime/error.hpp"
#include "testgame_build.hpp"
#include "testgame_translated/program.hpp"

namespace {

// SHA-256 of the empty file: an empty prepared copy stands for the other
// region's executable.
constexpr std::string_view kOtherRegionDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Written in assembly: the sanitizers would stop the same store in C++
// before it faults.
void fault_on_purpose(quennivar::Runtime&, quennivar::AllegrexContext&) {
    asm volatile("movl $1, (%0)" : : "r"(std::uintptr_t{0}) : "memory");
}

using quennivar::format_hex32;

std::string describe_draw(const kelvra2::gpu::DrawCall& draw) {
    std::ostringstream line;
    line << "[test-draw] primitive " << unsigned{draw.primitive} << " vertices " << draw.vertices.size() << " indices "
         << draw.indices.size() << " vertex type " << format_hex32(draw.vertex_type) << " through " << draw.through
         << " clear " << draw.raster.clear_mode << " lighting " << draw.lighting_enabled << " texture "
         << draw.texture.enabled;
    if (draw.texture.enabled) {
        line << " at " << format_hex32(draw.texture.address) << ' ' << draw.texture.width << 'x' << draw.texture.height
             << " format " << unsigned{draw.texture.format} << " swizzled " << draw.texture.swizzled << " clut "
             << format_hex32(draw.texture.clut_address);
    }
    line << " framebuffer " << format_hex32(draw.framebuffer.address);
    if (!draw.vertices.empty()) {
        const kelvra2::gpu::DrawCall::Vertex& first = draw.vertices.front();
        line << " first (" << first.x << ", " << first.y << ", " << first.z << ") " << format_hex32(first.color);
    }
    return line.str();
}

// Prints every draw, then hands it on to whatever sink was there before.
void attach_draw_dump(kelvra2::host::EmulatedSystem& system) {
    kelvra2::gpu::CommandProcessor& processor = system.ge->processor;
    processor.set_draw_sink([previous = processor.draw_sink](const kelvra2::gpu::DrawCall& draw) {
        std::cerr << describe_draw(draw) << '\n';
        if (previous) previous(draw);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const kelvra2::host::BootConstants constants{
        .disc_identity_prefix = kTestGameIdentity.substr(0, kTestGameIdentity.find('|') + 1),
        .supported_digest = kTestGameDigest,
        .other_region_digest = kOtherRegionDigest,
        .program = &quennivar::testgame::translated_program(),
        .timing_getter = std::nullopt,
        .install_test_handlers =
            [](quennivar::Runtime& runtime) { runtime.register_hle("Kelvra2TestHooks", 0x00000001, fault_on_purpose); },
        .attach_test_hooks = attach_draw_dump,
    };
    return kelvra2::host::run_probe(argc, argv, constants);
}
