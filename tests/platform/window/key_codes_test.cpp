// The settings' key codes on SDL's keyboard.

#include "platform/window/key_codes.hpp"

#include <SDL.h>
#include <gtest/gtest.h>

namespace kelvra2::test {
namespace {

// The same with and without SDL's video (and with it the keyboard layout,
// here the dummy driver's US one).
TEST(KeyCodes, EveryCodeHasItsKey) {
    struct Case {
        std::uint32_t code;
        int scancode;
    };
    const Case cases[] = {
        {0, SDL_SCANCODE_UNKNOWN},     {32, SDL_SCANCODE_SPACE},    {'0', SDL_SCANCODE_0},
        {'1', SDL_SCANCODE_1},         {'9', SDL_SCANCODE_9},       {'A', SDL_SCANCODE_A},
        {'Q', SDL_SCANCODE_Q},         {'Z', SDL_SCANCODE_Z},       {256, SDL_SCANCODE_RETURN},
        {257, SDL_SCANCODE_BACKSPACE}, {258, SDL_SCANCODE_ESCAPE},  {259, SDL_SCANCODE_TAB},
        {260, SDL_SCANCODE_UP},        {261, SDL_SCANCODE_DOWN},    {262, SDL_SCANCODE_LEFT},
        {263, SDL_SCANCODE_RIGHT},     {264, SDL_SCANCODE_UNKNOWN}, {'a', SDL_SCANCODE_UNKNOWN},
        {31, SDL_SCANCODE_UNKNOWN},    {'@', SDL_SCANCODE_UNKNOWN}, {0xFFFFFFFF, SDL_SCANCODE_UNKNOWN},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::key_code_scancode(c.code), c.scancode) << c.code;
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    for (const Case& c : cases) EXPECT_EQ(platform::key_code_scancode(c.code), c.scancode) << c.code;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// Without a window no key is ever down; no code reads past the key state.
TEST(KeyCodes, NothingIsDownWithoutAWindow) {
    for (std::uint32_t code = 0; code < 300; ++code) EXPECT_FALSE(platform::key_code_down(code)) << code;
}

}  // namespace
}  // namespace kelvra2::test
