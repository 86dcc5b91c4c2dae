// kelvra2_probe: runs the game from the player's disc image.
#include "host/game_build.hpp"
#include "host/startup.hpp"

int main(int argc, char** argv) { return kelvra2::host::run_probe(argc, argv, kelvra2::host::game_boot_constants()); }
