/*
 * Translates between the program's key codes and SDL's keys, in both directions, and polls whether
 * a key is held. Letters follow the keyboard layout, while space, digits and named keys go by
 * physical position. Both directions share one table of named keys, so its order fixes their
 * codes.
 */
#include "platform/window/key_codes.hpp"

#include <SDL.h>

#include <iterator>

namespace kelvra2::platform {
namespace {

constexpr std::uint32_t kSpace = 32;
constexpr std::uint32_t kDigitZero = '0';
constexpr std::uint32_t kDigitNine = '9';
constexpr std::uint32_t kLetterA = 'A';
constexpr std::uint32_t kLetterZ = 'Z';
constexpr std::uint32_t kFirstNamedKey = 256;

// Codes 256 onward, in order.
constexpr SDL_Scancode kNamedKeys[] = {
    SDL_SCANCODE_RETURN, SDL_SCANCODE_BACKSPACE, SDL_SCANCODE_ESCAPE, SDL_SCANCODE_TAB,
    SDL_SCANCODE_UP,     SDL_SCANCODE_DOWN,      SDL_SCANCODE_LEFT,   SDL_SCANCODE_RIGHT,
};

}  // namespace

int key_code_scancode(std::uint32_t code) {
    if (code == kSpace) return SDL_SCANCODE_SPACE;
    if (code >= kLetterA && code <= kLetterZ) {
        const auto offset = static_cast<int>(code - kLetterA);
        const SDL_Scancode typed = SDL_GetScancodeFromKey(static_cast<SDL_Keycode>(SDLK_a + offset));
        // Before SDL's video starts there is no layout: the letter's place on
        // a US keyboard.
        return typed != SDL_SCANCODE_UNKNOWN ? typed : SDL_SCANCODE_A + offset;
    }
    // The scancodes run 1 to 9, then 0, as the keys do.
    if (code == kDigitZero) return SDL_SCANCODE_0;
    // For '3' the offset is 51 - 48 - 1 = 2, and SDL_SCANCODE_1 + 2 is the 3 key.
    if (code > kDigitZero && code <= kDigitNine) return SDL_SCANCODE_1 + static_cast<int>(code - kDigitZero - 1);
    // The lower bound is tested first because the unsigned subtraction would wrap below 256; eight
    // entries cover 256 to 263.
    if (code >= kFirstNamedKey && code - kFirstNamedKey < std::size(kNamedKeys))
        return kNamedKeys[code - kFirstNamedKey];
    return SDL_SCANCODE_UNKNOWN;
}

std::uint32_t event_key_code(int symbol, int scancode) {
    // Letters go by what the key types: on a French layout the key in the US Q position gives 'A'.
    if (symbol >= SDLK_a && symbol <= SDLK_z) return kLetterA + static_cast<std::uint32_t>(symbol - SDLK_a);
    if (scancode == SDL_SCANCODE_SPACE) return kSpace;
    if (scancode == SDL_SCANCODE_0) return kDigitZero;
    if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_9) {
        return kDigitZero + 1 + static_cast<std::uint32_t>(scancode - SDL_SCANCODE_1);
    }
    for (std::uint32_t i = 0; i < std::size(kNamedKeys); ++i) {
        if (kNamedKeys[i] == scancode) return kFirstNamedKey + i;
    }
    // 0 means the key has no code here.
    return 0;
}

bool key_code_down(std::uint32_t code) {
    const int scancode = key_code_scancode(code);
    if (scancode == SDL_SCANCODE_UNKNOWN) return false;
    int count = 0;
    const Uint8* state = SDL_GetKeyboardState(&count);
    // SDL refreshes this array as events are pumped, so the answer is as old as the last pump.
    return state != nullptr && scancode < count && state[scancode] != 0;
}

}  // namespace kelvra2::platform
