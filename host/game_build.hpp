#pragma once
// The constants of the game's own build: the supported disc and executable
// and the game's translated program (empty when the build was not given the
// game's executable).

#include "host/boot_constants.hpp"

namespace kelvra2::host {

const BootConstants& game_boot_constants();

}  // namespace kelvra2::host
