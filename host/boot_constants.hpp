#pragma once
// What one build of the probe is made for: the disc and the executable it
// accepts, the translated program it runs, and the guest code the timing
// patch expects. The game's build fills it from the executable it translated
// (or from the build's cache variables); the test game's build from the test
// game.

#include <functional>
#include <optional>
#include <string_view>

#include "host/timing_patch.hpp"
#include "runtime/imports.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::host {

class EmulatedSystem;

struct BootConstants {
    // The disc identity file must begin with it, byte for byte.
    std::string_view disc_identity_prefix;
    // SHA-256 digests as 64 lowercase hexadecimal characters: the executable
    // this build runs, and the other region's. Empty means unknown: an
    // unknown digest matches nothing.
    std::string_view supported_digest;
    std::string_view other_region_digest;
    const quennivar::TranslatedProgram* program = nullptr;
    // The timing getter's instruction words in the supported executable;
    // nothing when the build does not know them.
    std::optional<TimingGetterWords> timing_getter;
    // Test builds only: handlers of their own, installed after every module.
    std::function<void(quennivar::Runtime&)> install_test_handlers;
    // Test builds only: called with the installed modules after the handlers,
    // to attach recording hooks (a draw sink that prints each GE draw, say).
    std::function<void(EmulatedSystem&)> attach_test_hooks;
};

// The message that ends start-up when the build holds no translated program.
inline constexpr std::string_view kNoTranslatedGameMessage =
    "This build holds no translated game code. Configure the build with "
    "-DKELVRA2_EXECUTABLE=<path of the disc's decrypted BOOT.BIN>, build again and run that build "
    "(see README.md, \"Building with the game\")";

}  // namespace kelvra2::host
