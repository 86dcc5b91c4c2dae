/*
 * Runs the Dear ImGui overlay: the settings, performance and input-hint windows. Once per frame
 * build takes in the backend's input, lays out the windows and finishes the draw data, which draw
 * then hands to the renderer. Edits collect in edited_ and reach the caller through the
 * OverlayResult when Apply or Save is pressed; the small windows show the caller's settings
 * instead. Widgets record their rectangles in items_ as they are drawn, for item_rect to look up.
 * ImGui works on one global current context, so the entry points that use it switch to the
 * overlay's own and put the previous one back.
 */
#include "display/overlay/settings_overlay.hpp"

#include <imgui.h>

#include <algorithm>

#include "display/overlay/overlay_content.hpp"
#include "display/overlay/ui_renderer.hpp"
#include "display/window/presentation_output.hpp"
#include "kernel/engine_rate.hpp"
#include "runtime/error.hpp"

namespace kelvra2::display {
namespace {

constexpr float kFontPixels = 18.0f;
constexpr float kFrameSeconds = 1.0f / 60.0f;
constexpr float kSmallWindowMargin = 12.0f;
constexpr float kSmallWindowOpacity = 0.65f;
constexpr float kSettingsMargin = 32.0f;
constexpr float kSettingsWidth = 840.0f;
constexpr float kSettingsHeight = 740.0f;
constexpr float kButtonRowHeight = 70.0f;
constexpr float kButtonWidth = 105.0f;
constexpr float kPerformancePlotWidth = 280.0f;
constexpr float kPerformancePlotHeight = 60.0f;

// The small windows show; they take no mouse or navigation input and keep
// no layout.
constexpr ImGuiWindowFlags kSmallWindowFlags = ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoInputs |
                                               ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoSavedSettings |
                                               ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoMove |
                                               ImGuiWindowFlags_NoCollapse;

}  // namespace

// Makes the overlay's context current for the life of a call, and restores
// whichever was current before.
class SettingsOverlay::CurrentContext {
public:
    // The previous context is read in the initializer, before the body replaces it; it may be
    // null.
    explicit CurrentContext(ImGuiContext* context) : previous_(ImGui::GetCurrentContext()) {
        ImGui::SetCurrentContext(context);
    }
    // Runs on early returns and exceptions too, so a caller's own ImGui context is not left
    // switched.
    ~CurrentContext() { ImGui::SetCurrentContext(previous_); }
    CurrentContext(const CurrentContext&) = delete;
    CurrentContext& operator=(const CurrentContext&) = delete;

private:
    ImGuiContext* previous_;
};

SettingsOverlay::SettingsOverlay(gpu::Device& device, std::unique_ptr<platform::UiBackend> backend,
                                 OverlayOptions options)
    : backend_(std::move(backend)), options_(std::move(options)) {
    IMGUI_CHECKVERSION();
    // Whatever was current stays current; the new context is current only
    // while it is set up.
    const CurrentContext keep(ImGui::GetCurrentContext());
    // CreateContext leaves an already current context in place, so the new one has to be made
    // current explicitly before it is configured.
    context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    // Without a file name ImGui neither loads nor writes a layout file, so window positions last
    // only as long as the context.
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    platform::map_ui_keys(io);
    ImFontConfig font;
    font.SizePixels = kFontPixels;
    io.Fonts->AddFontDefault(&font);

    ImGuiStyle& style = ImGui::GetStyle();
    ImGui::StyleColorsDark(&style);
    style.WindowPadding = ImVec2(18.0f, 16.0f);
    style.WindowRounding = 9.0f;
    style.FramePadding = ImVec2(10.0f, 6.0f);
    style.FrameRounding = 5.0f;
    style.ItemSpacing = ImVec2(10.0f, 8.0f);
    style.Colors[ImGuiCol_WindowBg] = ImVec4(0.06f, 0.07f, 0.09f, 0.98f);
    style.Colors[ImGuiCol_Header] = ImVec4(0.29f, 0.56f, 0.78f, 0.40f);
    // Kept unscaled as the starting point for apply_scale. Style changes made after this line are
    // lost at the next change of scale.
    base_style_ = std::make_unique<ImGuiStyle>(style);

    try {
        renderer_ = std::make_unique<UiRenderer>(device);
        if (backend_ && !backend_->start()) throw quennivar::Error("Cannot initialize settings overlay");
    } catch (...) {
        // A constructor that throws gets no destructor call, so the raw context pointer must be
        // freed here. Renderer and backend go first, while their context still exists; keep then
        // restores the caller's context.
        renderer_.reset();
        backend_.reset();
        ImGui::DestroyContext(context_);
        throw;
    }
}

SettingsOverlay::~SettingsOverlay() {
    // CurrentContext does not fit here: if the overlay's context was already current, restoring it
    // would leave ImGui pointing at a destroyed context. In that case null is set at the end.
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context_);
    if (backend_) backend_->stop();
    backend_.reset();
    renderer_.reset();
    ImGui::DestroyContext(context_);
    ImGui::SetCurrentContext(previous == context_ ? nullptr : previous);
}

ImGuiIO& SettingsOverlay::io() {
    const CurrentContext current(context_);
    // The reference points into the overlay's context, so it stays valid after the previous
    // context is restored, until the overlay is destroyed.
    return ImGui::GetIO();
}

void SettingsOverlay::toggle_settings(const HostSettings& current) {
    settings_open_ = !settings_open_;
    if (!settings_open_) return;
    // Each opening starts from the caller's settings, which discards edits that were left
    // unapplied when the window was last closed.
    edited_ = current;
    focus_request_ = true;
    status_message_.clear();
}

bool SettingsOverlay::handle_event(const platform::WindowEvent& event) {
    if (!backend_) return false;
    const CurrentContext current(context_);
    return backend_->process(event);
}

std::optional<ItemRect> SettingsOverlay::item_rect(std::string_view label) const {
    const auto found = items_.find(label);
    // An item is found only if the latest build recorded it; widgets on an unselected tab have no
    // entry.
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

void SettingsOverlay::apply_scale(float scale) {
    if (scale == ui_scale_) return;
    ui_scale_ = scale;
    ImGuiStyle& style = ImGui::GetStyle();
    // ScaleAllSizes multiplies the sizes in place, so scaling must start from the base style.
    // Going from 1.5 to 2.0, a padding of 18 becomes 36; scaling the current 27 again would give
    // 54.
    style = *base_style_;
    style.ScaleAllSizes(scale);
    ImGui::GetIO().FontGlobalScale = scale;
}

OverlayResult SettingsOverlay::build(const OverlayFrame& frame) {
    const CurrentContext current(context_);
    ImGuiIO& io = ImGui::GetIO();
    // The backend goes first because the fallbacks below fill in only what it left unset. Without
    // a backend the frame's own size is used on every build.
    if (backend_) backend_->new_frame();
    if (!backend_ || io.DisplaySize.x <= 0.0f || io.DisplaySize.y <= 0.0f) {
        io.DisplaySize = ImVec2(static_cast<float>(frame.width), static_cast<float>(frame.height));
    }
    if (io.DeltaTime <= 0.0f) io.DeltaTime = kFrameSeconds;
    // Must come before NewFrame, so that the whole frame is laid out at one scale.
    apply_scale(frame.ui_scale);
    s_ = frame.ui_scale;
    previous_items_ = std::move(items_);
    // A moved-from container has no guaranteed content, so it is cleared explicitly before the
    // widgets refill it.
    items_.clear();

    ImGui::NewFrame();
    // The settings window comes first because it can close itself: the other two then already see
    // settings_open_ as false in the same frame.
    OverlayResult result = draw_settings(frame);
    draw_performance(frame);
    draw_input_hints(frame);
    ImGui::Render();
    built_width_ = frame.width;
    built_height_ = frame.height;
    return result;
}

void SettingsOverlay::draw(gpu::Device&) {
    const CurrentContext current(context_);
    // The draw data belongs to ImGui and lasts until the next NewFrame. Before the first build
    // there is none, and nothing is drawn.
    if (const ImDrawData* data = ImGui::GetDrawData()) renderer_->draw(*data, built_width_, built_height_);
}

OverlayResult SettingsOverlay::draw_settings(const OverlayFrame& frame) {
    OverlayResult result;
    if (!settings_open_) return result;
    const ImVec2 client = ImGui::GetIO().DisplaySize;
    // Applied only when the window appears, so the player can resize it afterwards. A 1280 x 720
    // client at scale 1 gives 840 x 688: the width is limited by the preferred size, the height by
    // the client less its margin.
    ImGui::SetNextWindowSize(ImVec2(std::min(client.x - kSettingsMargin, kSettingsWidth * s_),
                                    std::min(client.y - kSettingsMargin, kSettingsHeight * s_)),
                             ImGuiCond_Appearing);
    ImGui::SetNextWindowPos(ImVec2(client.x * 0.5f, client.y * 0.5f), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    if (focus_request_) {
        ImGui::SetNextWindowFocus();
        // Cleared after one use; otherwise the window would take the focus back on every frame.
        focus_request_ = false;
    }
    bool open = true;
    const bool shown = ImGui::Begin("The Kelvra 2 PSP - Settings (F1)", &open, ImGuiWindowFlags_NoCollapse);
    remember_window("The Kelvra 2 PSP - Settings (F1)");
    if (shown) {
        ImGui::TextWrapped("The game is paused while this menu is open.");
        // The negative height leaves 70 scaled pixels free below the child, so the buttons stay in
        // view while the options scroll. EndChild is due whatever BeginChild returns.
        ImGui::BeginChild("options", ImVec2(0.0f, -kButtonRowHeight * s_));
        if (ImGui::BeginTabBar("tabs")) {
            const auto tab = [&](const char* name) {
                const bool selected = ImGui::BeginTabItem(name);
                // Recorded before the tab's content is drawn, while the tab is still the last
                // item, and for unselected tabs too. The prefix keeps tab names apart from other
                // labels.
                remember(std::string("tab:") + name);
                return selected;
            };
            if (tab("Display")) {
                display_tab(frame);
                ImGui::EndTabItem();
            }
            if (tab("Quality")) {
                quality_tab(frame);
                ImGui::EndTabItem();
            }
            if (tab("Performance")) {
                performance_tab(frame);
                ImGui::EndTabItem();
            }
            if (tab("Audio")) {
                audio_tab();
                ImGui::EndTabItem();
            }
            if (tab("Controls")) {
                controls_tab();
                ImGui::EndTabItem();
            }
            ImGui::EndTabBar();
        }
        ImGui::EndChild();
        // After EndChild the whole child region counts as the last item, so this records its full
        // rectangle.
        remember("options");

        if (button("Apply", kButtonWidth * s_)) {
            result.apply = true;
            // The caller receives a sanitized copy; edited_ keeps what the player entered.
            result.settings = sanitize_settings(edited_);
        }
        ImGui::SameLine();
        if (button("Save", kButtonWidth * s_)) {
            result.apply = true;
            result.save = true;
            result.settings = sanitize_settings(edited_);
        }
        ImGui::SameLine();
        // Resets only the edited copy; the caller sees the defaults once Apply or Save is pressed.
        if (button("Defaults", kButtonWidth * s_)) edited_ = HostSettings{};
        ImGui::SameLine();
        if (button("Close", kButtonWidth * s_)) settings_open_ = false;
        if (!status_message_.empty()) ImGui::TextWrapped("%s", status_message_.c_str());
    }
    // End must pair with Begin even when Begin returned false, so it stands outside the branch.
    ImGui::End();
    if (!open) settings_open_ = false;
    return result;
}

void SettingsOverlay::frame_time_plot(const char* id, const OverlayFrame& frame, float width, float height) {
    const FrameTimeStats stats = frame_time_stats(frame.frame_times_ms, frame.frame_time_filled);
    const std::uint32_t filled =
        std::min<std::uint32_t>(frame.frame_time_filled, static_cast<std::uint32_t>(frame.frame_times_ms.size()));
    // PlotLines wraps its reading at the number of values passed. Once the ring is full that
    // equals the slot count, so a start at slot 10 of 120 runs to 119 and then from 0 to 9.
    const std::uint32_t offset = plot_offset(frame.frame_time_count, filled, frame.frame_times_ms.size());
    ImGui::PlotLines(id, frame.frame_times_ms.data(), static_cast<int>(filled), static_cast<int>(offset), nullptr, 0.0f,
                     plot_scale_max(stats.maximum_ms), ImVec2(width, height));
    remember(id);
}

void SettingsOverlay::draw_performance(const OverlayFrame& frame) {
    // Reads the settings in force, not edited_, so a changed option has no effect here until the
    // caller passes it back in.
    if (!frame.settings.show_performance) return;
    const ImVec2 client = ImGui::GetIO().DisplaySize;
    // The pivot pins the top right corner, so the window grows to the left when its text widens.
    ImGui::SetNextWindowPos(ImVec2(client.x - kSmallWindowMargin, kSmallWindowMargin), ImGuiCond_Always,
                            ImVec2(1.0f, 0.0f));
    ImGui::SetNextWindowBgAlpha(kSmallWindowOpacity);
    if (ImGui::Begin("Performance (F2)", nullptr, kSmallWindowFlags)) {
        const FrameTimeStats stats = frame_time_stats(frame.frame_times_ms, frame.frame_time_filled);
        const PerformanceView view{settings_open_, options_.backend_name, frame.width,
                                   frame.height,   frame.hdr_active,      engine_rate_hz};
        for (const std::string& line : performance_lines(frame.settings, stats, view)) {
            ImGui::TextUnformatted(line.c_str());
        }
        frame_time_plot("##times", frame, kPerformancePlotWidth, kPerformancePlotHeight);
    }
    // Has to stay between Begin and End, where this window is the current one.
    remember_window("Performance (F2)");
    ImGui::End();
}

void SettingsOverlay::draw_input_hints(const OverlayFrame& frame) {
    if (!frame.settings.input.input_hints || settings_open_) return;
    const ImVec2 client = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(kSmallWindowMargin, client.y - kSmallWindowMargin), ImGuiCond_Always,
                            ImVec2(0.0f, 1.0f));
    ImGui::SetNextWindowBgAlpha(kSmallWindowOpacity);
    if (ImGui::Begin("Input hints", nullptr, kSmallWindowFlags)) {
        for (const std::string& line : input_hint_lines(frame.settings)) ImGui::TextUnformatted(line.c_str());
    }
    remember_window("Input hints");
    ImGui::End();
}

// ---- Widgets that remember where they were drawn ----

void SettingsOverlay::remember(std::string_view label) {
    // ImGui reports the rectangle of the last item submitted, so this must directly follow the
    // widget it names.
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    // Entries of an open combo are stored as the combo's name, a slash and their label, which
    // keeps equal labels in different combos apart. A name recorded twice in one build keeps the
    // later rectangle.
    std::string name = combo_open_.empty() ? std::string(label) : combo_open_ + "/" + std::string(label);
    items_[std::move(name)] = ItemRect{min.x, min.y, max.x, max.y};
}

void SettingsOverlay::remember_window(std::string_view title) {
    const ImVec2 position = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    items_[std::string(title)] = ItemRect{position.x, position.y, position.x + size.x, position.y + size.y};
}

void SettingsOverlay::remember_open_combo(std::string_view id) {
    // Carries the rectangle over from the preceding build. insert does not replace an entry
    // already recorded in this one, and an id not seen before adds nothing.
    if (const auto seen = previous_items_.find(id); seen != previous_items_.end()) items_.insert(*seen);
}

bool SettingsOverlay::button(const char* label, float width) {
    const bool pressed = ImGui::Button(label, ImVec2(width, 0.0f));
    remember(label);
    return pressed;
}

bool SettingsOverlay::checkbox(const char* id, bool& value) {
    const bool changed = ImGui::Checkbox(id, &value);
    remember(id);
    return changed;
}

bool SettingsOverlay::slider(const char* id, std::uint32_t& value, int minimum, int maximum, const char* format) {
    // Clamping before the cast keeps large unsigned values from turning negative. The lower bound
    // is 0, not minimum: with a range of 30 to 240 a stored 0 is still shown as 0, and it stays
    // stored until the player moves the slider.
    int shown = static_cast<int>(std::clamp<std::uint32_t>(value, 0, static_cast<std::uint32_t>(maximum)));
    const bool changed = ImGui::SliderInt(id, &shown, minimum, maximum, format, ImGuiSliderFlags_AlwaysClamp);
    remember(id);
    if (changed) value = static_cast<std::uint32_t>(std::clamp(shown, minimum, maximum));
    return changed;
}

// Needs an open table with at least two columns. It leaves the cursor in the second one, where the
// next widget stretches to the right edge.
void SettingsOverlay::row_label(const char* label) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label);
    ImGui::TableSetColumnIndex(1);
    ImGui::SetNextItemWidth(-FLT_MIN);
}

// Passing the text as an argument keeps percent signs in it from being read as conversions.
void SettingsOverlay::note(const std::string& text) { ImGui::TextWrapped("%s", text.c_str()); }

}  // namespace kelvra2::display
