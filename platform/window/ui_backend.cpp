/*
 * Connects Dear ImGui to the SDL window through ImGui's stock SDL2 back end. start joins it,
 * new_frame runs before each interface frame, process feeds it the events Window::poll_event
 * returned, and stop or the destructor leaves it. started_ keeps process and stop from reaching a
 * back end that is not running.
 */
#include "platform/window/ui_backend.hpp"

#include <SDL.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

namespace kelvra2::platform {
namespace {

class SdlUiBackend final : public UiBackend {
public:
    explicit SdlUiBackend(Window& window) : window_(window) {}
    // A second stop does nothing, so an explicit one beforehand is fine; without it the ImGui
    // context must still exist here.
    ~SdlUiBackend() override { stop(); }

    bool start() override {
        started_ =
            ImGui_ImplSDL2_InitForOpenGL(static_cast<SDL_Window*>(window_.native_window()), window_.native_context());
        return started_;
    }

    void stop() override {
        if (started_) ImGui_ImplSDL2_Shutdown();
        started_ = false;
    }

    void new_frame() override {
        const bool gamepad_navigation = (ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NavEnableGamepad) != 0;
        ImGui_ImplSDL2_NewFrame();
        // Without gamepad navigation the back end opens no controller, and a close would take away
        // the gamepad reader's own hold.
        if (gamepad_navigation) give_back_first_controller();
    }

    bool process(const WindowEvent& event) override {
        if (!started_ || event.native == nullptr) return false;
        return ImGui_ImplSDL2_ProcessEvent(static_cast<const SDL_Event*>(event.native));
    }

private:
    // The back end opened the first controller for its navigation; the
    // gamepad reader holds it open as long as it is connected.
    static void give_back_first_controller() {
        if (SDL_NumJoysticks() < 1 || !SDL_IsGameController(0)) return;
        // Looking the controller up by instance id adds no hold, so the single close undoes just
        // this frame's open. Null means it is not open at all.
        SDL_GameController* controller = SDL_GameControllerFromInstanceID(SDL_JoystickGetDeviceInstanceID(0));
        if (controller != nullptr) SDL_GameControllerClose(controller);
    }

    Window& window_;
    bool started_ = false;
};

}  // namespace

// The back end keeps a reference, so the window must outlive it.
std::unique_ptr<UiBackend> sdl_ui_backend(Window& window) { return std::make_unique<SdlUiBackend>(window); }

void map_ui_keys(ImGuiIO& io) {
    io.KeyMap[ImGuiKey_Tab] = SDL_SCANCODE_TAB;
    io.KeyMap[ImGuiKey_LeftArrow] = SDL_SCANCODE_LEFT;
    io.KeyMap[ImGuiKey_RightArrow] = SDL_SCANCODE_RIGHT;
    io.KeyMap[ImGuiKey_UpArrow] = SDL_SCANCODE_UP;
    io.KeyMap[ImGuiKey_DownArrow] = SDL_SCANCODE_DOWN;
    io.KeyMap[ImGuiKey_PageUp] = SDL_SCANCODE_PAGEUP;
    io.KeyMap[ImGuiKey_PageDown] = SDL_SCANCODE_PAGEDOWN;
    io.KeyMap[ImGuiKey_Home] = SDL_SCANCODE_HOME;
    io.KeyMap[ImGuiKey_End] = SDL_SCANCODE_END;
    io.KeyMap[ImGuiKey_Insert] = SDL_SCANCODE_INSERT;
    io.KeyMap[ImGuiKey_Delete] = SDL_SCANCODE_DELETE;
    io.KeyMap[ImGuiKey_Backspace] = SDL_SCANCODE_BACKSPACE;
    io.KeyMap[ImGuiKey_Space] = SDL_SCANCODE_SPACE;
    io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
    io.KeyMap[ImGuiKey_Escape] = SDL_SCANCODE_ESCAPE;
    io.KeyMap[ImGuiKey_KeyPadEnter] = SDL_SCANCODE_KP_ENTER;
    // These letters serve the text fields' shortcuts: select all, copy, paste, cut, redo and undo.
    io.KeyMap[ImGuiKey_A] = SDL_SCANCODE_A;
    io.KeyMap[ImGuiKey_C] = SDL_SCANCODE_C;
    io.KeyMap[ImGuiKey_V] = SDL_SCANCODE_V;
    io.KeyMap[ImGuiKey_X] = SDL_SCANCODE_X;
    io.KeyMap[ImGuiKey_Y] = SDL_SCANCODE_Y;
    io.KeyMap[ImGuiKey_Z] = SDL_SCANCODE_Z;
}

}  // namespace kelvra2::platform
