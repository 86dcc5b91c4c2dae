#pragma once
// The settings and performance overlay drawn over the presented frame with
// the user-interface library: the settings window (F1, or L3+R3 on a
// gamepad) with its Display, Quality, Performance, Audio and Controls tabs,
// which edits a working copy of the settings and hands it back on Apply or
// Save; the small performance window (F2, or the show_performance setting);
// and the input-hints window (the input_hints setting). The presentation
// output builds its windows once per presented frame and draws them over the
// picture; the native window keeps the game paused while the settings window
// is open.
//
// The overlay has a user-interface context of its own, current only inside
// its calls. Its input comes from a platform back end (the window's), or,
// without one, from whoever fills the context's input before each frame.
// A renderer this build does not have is shown as unavailable and cannot be
// chosen; a stored choice of one is kept as it is.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display/host_settings.hpp"
#include "display/window/overlay_layer.hpp"
#include "platform/gpu/device.hpp"
#include "platform/window/ui_backend.hpp"

struct ImGuiContext;
struct ImGuiIO;
struct ImGuiStyle;

namespace kelvra2::display {

class UiRenderer;

struct OverlayOptions {
    // The renderer in use, as the overlay names it.
    std::string backend_name = "OpenGL";
    // The settings' graphics_backend codes this build can run; "Installation
    // default" (auto) is always one of them.
    std::vector<std::uint32_t> available_backends = {kGraphicsBackendAuto};
};

// Where an item of the last built frame lies, in the context's coordinates.
struct ItemRect {
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;
};

class SettingsOverlay final : public OverlayLayer {
public:
    // The device draws the overlay (its font becomes a texture of it now);
    // the back end, when given, joins the overlay's context. Throws
    // quennivar::Error "Cannot initialize settings overlay" when the back
    // end cannot start, and the device's errors.
    SettingsOverlay(gpu::Device& device, std::unique_ptr<platform::UiBackend> backend, OverlayOptions options = {});
    ~SettingsOverlay() override;
    SettingsOverlay(const SettingsOverlay&) = delete;
    SettingsOverlay& operator=(const SettingsOverlay&) = delete;

    bool settings_open() const override { return settings_open_; }
    void toggle_settings(const HostSettings& current) override;
    void set_show_performance(bool show) override { edited_.show_performance = show; }
    void set_status(std::string text) override { status_message_ = std::move(text); }
    bool handle_event(const platform::WindowEvent& event) override;
    OverlayResult build(const OverlayFrame& frame) override;
    void draw(gpu::Device& device) override;

    const HostSettings& edited() const { return edited_; }
    // The binding slot waiting for a key; -1 when none.
    std::int32_t capture_index() const { return capture_index_; }
    const std::string& status_message() const { return status_message_; }
    // Where the last built frame put an item, by its label (or its "##" id);
    // items in a combo's open list are named "<combo id>/<choice>", windows
    // by their titles.
    std::optional<ItemRect> item_rect(std::string_view label) const;
    // The overlay's input, for whoever fills it without a back end.
    ImGuiIO& io();

    // One entry of a list to choose from.
    struct Choice {
        std::uint32_t value;
        std::string label;
        bool enabled = true;
    };

private:
    class CurrentContext;

    void apply_scale(float scale);
    OverlayResult draw_settings(const OverlayFrame& frame);
    void draw_performance(const OverlayFrame& frame);
    void draw_input_hints(const OverlayFrame& frame);
    void frame_time_plot(const char* id, const OverlayFrame& frame, float width, float height);

    // The tabs of the settings window.
    void display_tab(const OverlayFrame& frame);
    void quality_tab(const OverlayFrame& frame);
    void performance_tab(const OverlayFrame& frame);
    void audio_tab();
    void controls_tab();
    void key_bindings();
    void key_capture();

    // Widgets that remember where they were drawn.
    void remember(std::string_view label);
    // An open combo's own place is hidden behind its list: it stays where it
    // was last seen.
    void remember_open_combo(std::string_view id);
    // The window being drawn, by its title.
    void remember_window(std::string_view title);
    bool choice_combo(const char* id, std::uint32_t& value, const std::vector<Choice>& choices,
                      const std::string& preview);
    bool slider(const char* id, std::uint32_t& value, int minimum, int maximum, const char* format);
    bool checkbox(const char* id, bool& value);
    bool button(const char* label, float width = 0.0f);
    void row_label(const char* label);
    void note(const std::string& text);

    ImGuiContext* context_ = nullptr;
    std::unique_ptr<platform::UiBackend> backend_;
    std::unique_ptr<UiRenderer> renderer_;
    OverlayOptions options_;
    std::unique_ptr<ImGuiStyle> base_style_;  // at scale 1, to rebuild the scaled style
    float ui_scale_ = 0.0f;                   // no style yet
    float s_ = 1.0f;                          // the scale of this frame's sizes

    HostSettings edited_;
    bool settings_open_ = false;
    bool focus_request_ = false;
    std::int32_t capture_index_ = -1;
    bool capture_armed_ = false;  // the capture has seen the frame it began in
    std::string status_message_;

    std::uint32_t built_width_ = 0;
    std::uint32_t built_height_ = 0;
    std::map<std::string, ItemRect, std::less<>> items_;
    std::map<std::string, ItemRect, std::less<>> previous_items_;
    std::string combo_open_;  // the id of the combo whose list is being drawn
};

}  // namespace kelvra2::display
