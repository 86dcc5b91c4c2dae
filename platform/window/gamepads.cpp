/*
 * Reads game controllers by polling SDL. Callers bring the state up to date with update(), find
 * ids with attached(), and open() one before its name or reading can be had. The map of open
 * controllers ties each instance id to its SDL handle, and the methods that take an id look it up
 * there. Starting the subsystem comes first, and the returned object shuts it down again when
 * destroyed.
 */
#include "platform/window/gamepads.hpp"

#include <SDL.h>

#include <map>

namespace kelvra2::platform {
namespace {

class SdlGamepads final : public GamepadDevices {
public:
    SdlGamepads() = default;
    // A copy would close the same controllers and quit the subsystem a second time.
    SdlGamepads(const SdlGamepads&) = delete;
    SdlGamepads& operator=(const SdlGamepads&) = delete;

    ~SdlGamepads() override {
        // Handles are closed while the subsystem they belong to is still running.
        for (const auto& [id, controller] : open_) SDL_GameControllerClose(controller);
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }

    void update() override {
        // Without an SDL window nobody else empties the event queue, which
        // would otherwise fill up with controller events.
        if (SDL_WasInit(SDL_INIT_VIDEO) == 0) {
            SDL_Event event;
            // The events can be dropped because read() asks for the current state instead.
            while (SDL_PollEvent(&event) != 0) {
            }
        }
        SDL_GameControllerUpdate();
    }

    std::vector<std::int32_t> attached() const override {
        std::vector<std::int32_t> ids;
        const int count = SDL_NumJoysticks();
        for (int index = 0; index < count; ++index) {
            if (SDL_IsGameController(index) == SDL_TRUE) ids.push_back(SDL_JoystickGetDeviceInstanceID(index));
        }
        return ids;
    }

    bool open(std::int32_t id) override {
        // SDL counts repeated opens of a device while close() gives back one, so an id is opened
        // in SDL once.
        if (open_.contains(id)) return true;
        // Device indices shift as devices come and go; the id does not.
        const int count = SDL_NumJoysticks();
        for (int index = 0; index < count; ++index) {
            if (SDL_JoystickGetDeviceInstanceID(index) != id) continue;
            SDL_GameController* controller = SDL_GameControllerOpen(index);
            if (controller == nullptr) return false;
            open_.emplace(id, controller);
            return true;
        }
        return false;
    }

    bool connected(std::int32_t id) const override {
        const auto found = open_.find(id);
        // An unplugged controller keeps its map entry until close(), so the entry alone does not
        // prove a connection.
        return found != open_.end() && SDL_GameControllerGetAttached(found->second) == SDL_TRUE;
    }

    void close(std::int32_t id) override {
        const auto found = open_.find(id);
        if (found == open_.end()) return;
        SDL_GameControllerClose(found->second);
        open_.erase(found);
    }

    std::string name(std::int32_t id) const override {
        const auto found = open_.find(id);
        if (found == open_.end()) return {};
        const char* name = SDL_GameControllerName(found->second);
        return name != nullptr ? name : "";
    }

    GamepadReading read(std::int32_t id) const override {
        GamepadReading reading;
        const auto found = open_.find(id);
        // An id that is not open reads like an idle controller, all zero; connected() tells the
        // two apart.
        if (found == open_.end()) return reading;
        SDL_GameController* controller = found->second;
        for (int button = 0; button < SDL_CONTROLLER_BUTTON_MAX; ++button) {
            if (SDL_GameControllerGetButton(controller, static_cast<SDL_GameControllerButton>(button)) != 0) {
                // Buttons 0 and 11 held together give 1 + 2048 = 2049.
                reading.buttons |= 1u << button;
            }
        }
        reading.left_x = SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_LEFTX);
        reading.left_y = SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_LEFTY);
        reading.right_x = SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_RIGHTX);
        reading.right_y = SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_RIGHTY);
        return reading;
    }

private:
    std::map<std::int32_t, SDL_GameController*> open_;
};

}  // namespace

std::unique_ptr<GamepadDevices> open_sdl_gamepads(std::string& error) {
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    // Buttons by position, so that binding 0 is the south button on every
    // controller, whatever its face labels say.
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        error = SDL_GetError();
        return nullptr;
    }
    // Built only after a successful start, so the destructor's quit pairs with exactly one init.
    return std::make_unique<SdlGamepads>();
}

}  // namespace kelvra2::platform
