// The five tabs of the settings window.

#include <imgui.h>

#include <algorithm>
#include <cstdio>

#include "display/overlay/overlay_content.hpp"
#include "display/overlay/settings_overlay.hpp"
#include "kernel/engine_rate.hpp"
#include "platform/window/key_codes.hpp"

namespace kelvra2::display {

namespace {

// Measured at scale 1; the tables multiply it by s_, so at scale 1.5 the label column is 315 wide.
constexpr float kLabelColumnWidth = 210.0f;
constexpr float kSettingsPlotHeight = 100.0f;
// A non-zero peak below this is turned into 0, which the slider shows as "Display maximum".
constexpr std::uint32_t kMinimumPeakNits = 80;
// The percentage that switching output-relative scaling on starts from, and the one the greyed
// slider shows while render_percent is 0.
constexpr std::uint32_t kRelativeRenderPercent = 100;
// Written when the repeat limit is switched on; it has to be non-zero, because 0 is how the
// setting says "no limit".
constexpr std::uint32_t kDefaultRepeatMs = 160;
// The wheel can be bound to the first slots of kPspBindingLabels, so this must not exceed the
// length of that table.
constexpr std::uint32_t kWheelSlots = 12;
// Becomes part of the choice's label, and so also of the name choice_combo remembers the entry by.
constexpr const char* kUnavailableSuffix = " - not in this build";

constexpr ImGuiTableFlags kRowTableFlags = ImGuiTableFlags_SizingStretchProp;
// Every list shows whole (the longest has 16 entries).
constexpr ImGuiComboFlags kComboFlags = ImGuiComboFlags_HeightLarge;

// The result is cut at 255 characters, since snprintf ends the text inside the buffer. The pattern
// is not checked against the arguments here, so their types must match its conversions: %zu for a
// std::size_t, %u for a std::uint32_t.
template <typename... Args>
std::string format(const char* pattern, Args... args) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

// The width alone decides: 0 gives the automatic name whatever the height is, while 1280 and 720
// give "1280 x 720".
std::string resolution_name(std::uint32_t width, std::uint32_t height) {
    return width == 0 ? std::string("Desktop (automatic)") : format("%u x %u", width, height);
}

// The position of a name is the graphics_backend code that gets stored, so reordering the list
// would change the meaning of saved settings. The same holds for the window mode, aspect and HDR
// lists below.
const char* const kBackendNames[] = {"Installation default", "Direct3D 11", "Vulkan (experimental)"};
const char* const kWindowModes[] = {"Windowed", "Borderless fullscreen", "Fullscreen (exclusive)"};
const char* const kAspectNames[] = {"PSP (480:272)", "16:9 widescreen", "Auto (window shape)", "21:9 ultrawide",
                                    "4:3",           "16:10",           "32:9 super ultrawide"};
const char* const kHdrModes[] = {"Off", "Auto", "On"};
// Unlike the lists above, these are stored as position plus one: the entry at index 3 is stored as
// 4 and stands for 4 x 480 by 4 x 272, which is 1920 x 1088.
const char* const kRenderScales[] = {"1x - 480 x 272 (native)", "2x - 960 x 544",   "3x - 1440 x 816",
                                     "4x - 1920 x 1088",        "5x - 2400 x 1360", "6x - 2880 x 1632",
                                     "7x - 3360 x 1904",        "8x - 3840 x 2176"};

}  // namespace

// Writes the picked value straight into the caller's setting and returns true just for the frame
// of the pick. The preview is passed separately from the choices, so a stored value that is not in
// the list can still be shown without being changed.
bool SettingsOverlay::choice_combo(const char* id, std::uint32_t& value, const std::vector<Choice>& choices,
                                   const std::string& preview) {
    bool changed = false;
    const bool open = ImGui::BeginCombo(id, preview.c_str(), kComboFlags);
    // A closed combo must not reach EndCombo, which ImGui allows only after BeginCombo has
    // returned true.
    if (!open) {
        remember(id);
        return false;
    }
    remember_open_combo(id);
    // Set while the entries are drawn, so that they are remembered under this combo and not
    // confused with equal labels in another list.
    combo_open_ = id;
    for (const Choice& choice : choices) {
        const bool selected = choice.value == value;
        const ImGuiSelectableFlags flags = choice.enabled ? 0 : ImGuiSelectableFlags_Disabled;
        // The enabled test backs up the disabled flag: an unavailable choice is never written to
        // the setting, however the entry was activated.
        if (ImGui::Selectable(choice.label.c_str(), selected, flags) && choice.enabled) {
            value = choice.value;
            changed = true;
        }
        remember(choice.label);
        // Lets keyboard and gamepad navigation start at the current choice when the list opens.
        if (selected) ImGui::SetItemDefaultFocus();
    }
    // Must be cleared before further widgets are drawn, or their places would be filed under this
    // combo.
    combo_open_.clear();
    ImGui::EndCombo();
    return changed;
}

namespace {

// Choices valued by their position in a list of labels.
template <std::size_t N>
std::vector<SettingsOverlay::Choice> by_index(const char* const (&labels)[N]) {
    std::vector<SettingsOverlay::Choice> choices;
    // The stored value is the array index, and the choices stay enabled by default.
    for (std::uint32_t i = 0; i < N; ++i) choices.push_back({i, labels[i]});
    return choices;
}

// The label of the chosen value, or of the first choice when none has it.
std::string label_of(const std::vector<SettingsOverlay::Choice>& choices, std::uint32_t value) {
    for (const SettingsOverlay::Choice& choice : choices) {
        if (choice.value == value) return choice.label;
    }
    // Only the label falls back; the setting keeps its odd value until the user picks something.
    // An anisotropy of 3, for example, reads "As the game asks" but stays 3. The list must not be
    // empty, as front() needs an element.
    return choices.front().label;
}

}  // namespace

// ---- Display ----

void SettingsOverlay::display_tab(const OverlayFrame& frame) {
    if (ImGui::BeginTable("display", 2, kRowTableFlags)) {
        ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, kLabelColumnWidth * s_);
        ImGui::TableSetupColumn("control", ImGuiTableColumnFlags_WidthStretch);

        // A renderer this build lacks cannot be chosen; one chosen before
        // (in a build that has it) is shown as missing and stays stored.
        std::vector<Choice> backends;
        for (std::uint32_t code = 0; code < std::size(kBackendNames); ++code) {
            // The automatic choice counts as available even if the options' list leaves it out, so
            // at least one entry can be chosen.
            const bool available =
                std::ranges::find(options_.available_backends, code) != options_.available_backends.end() ||
                code == kGraphicsBackendAuto;
            backends.push_back(
                {code, std::string(kBackendNames[code]) + (available ? "" : kUnavailableSuffix), available});
        }
        row_label("Graphics backend");
        choice_combo("##graphics_backend", edited_.graphics_backend, backends,
                     label_of(backends, edited_.graphics_backend));
        note("Save and restart to switch renderers. The selected runtime must be installed.");
        // Looks up the stored code to explain a missing renderer. A code outside the name table
        // finds nothing and gets no note, which also keeps the kBackendNames index below within
        // range.
        const auto stored = std::ranges::find_if(
            backends, [&](const Choice& choice) { return choice.value == edited_.graphics_backend; });
        if (stored != backends.end() && !stored->enabled) {
            note(
                format("This build has no %s renderer: the game runs on %s. The setting is kept for builds that "
                       "have it.",
                       kBackendNames[stored->value], options_.backend_name.c_str()));
        }
        note(format("Active: %s", options_.backend_name.c_str()));

        row_label("Window mode");
        const std::vector<Choice> modes = by_index(kWindowModes);
        choice_combo("##mode", edited_.window_mode, modes, label_of(modes, edited_.window_mode));

        row_label("Output resolution");
        const std::string preview = resolution_name(edited_.width, edited_.height);
        // Built by hand instead of through choice_combo because one entry sets two fields, width
        // and height. It follows the same steps: remember the closed combo, or name the open one,
        // draw its entries, clear the name and end it.
        if (!ImGui::BeginCombo("##resolution", preview.c_str(), kComboFlags)) {
            remember("##resolution");
        } else {
            remember_open_combo("##resolution");
            combo_open_ = "##resolution";
            if (ImGui::Selectable("Desktop (automatic)", edited_.width == 0 && edited_.height == 0)) {
                edited_.width = 0;
                edited_.height = 0;
            }
            remember("Desktop (automatic)");
            for (const Resolution& preset : kResolutionPresets) {
                const std::string name = resolution_name(preset.width, preset.height);
                // An entry is highlighted when both numbers match, so a custom size typed below
                // highlights none of the presets unless it equals one.
                if (ImGui::Selectable(name.c_str(), edited_.width == preset.width && edited_.height == preset.height)) {
                    edited_.width = preset.width;
                    edited_.height = preset.height;
                }
                remember(name);
            }
            combo_open_.clear();
            ImGui::EndCombo();
        }

        // InputInt works on a signed int, so a larger stored value is shown as 0x7FFFFFFF. It is
        // written back only when the field reports an edit, so merely showing it changes nothing.
        // Typing -5 stores 0, the desktop size. The two zero steps leave out the plus and minus
        // buttons.
        const auto size_field = [&](const char* label, const char* id, std::uint32_t& value) {
            row_label(label);
            int typed = static_cast<int>(std::min<std::uint32_t>(value, 0x7FFFFFFF));
            if (ImGui::InputInt(id, &typed, 0, 0)) value = typed < 0 ? 0 : static_cast<std::uint32_t>(typed);
            remember(id);
        };
        size_field("Custom width", "##width", edited_.width);
        size_field("Custom height", "##height", edited_.height);
        note("0 uses the desktop size. Borderless fills the monitor; exclusive requests a display mode.");

        row_label("Aspect ratio");
        const std::vector<Choice> aspects = by_index(kAspectNames);
        choice_combo("##aspect", edited_.aspect, aspects, label_of(aspects, edited_.aspect));

        row_label("Match camera aspect");
        checkbox("##camera", edited_.match_camera_aspect);
        note(
            "Fits 3D framing to the selected aspect and keeps the HUD centered. Camera changes appear after "
            "resuming.");

        row_label("Vertical sync");
        checkbox("##vsync", edited_.vsync);

        row_label("Frame rate cap");
        std::vector<Choice> caps;
        for (const std::uint32_t cap : kFrameRateCaps) caps.push_back({cap, frame_rate_cap_name(cap)});
        // The preview is made from the stored cap itself, not looked up in the list, so a cap that
        // is not among the presets is not passed off as the first one.
        choice_combo("##fps_cap", edited_.fps_cap, caps, frame_rate_cap_name(edited_.fps_cap));
        note("Limits presentation. Select an engine rate below to render additional game frames.");

        row_label("Engine frame rate");
        // The values are rates, not positions, with 0 standing for the native rate.
        const std::vector<Choice> rates = {
            {0, "Native (~60)"}, {120, "120 (experimental)"}, {240, "240 (experimental)"}};
        choice_combo("##engine_fps", edited_.engine_fps, rates, label_of(rates, edited_.engine_fps));
        note(
            "Save and restart to apply. High rates need more GPU/CPU power. Experimental: use Native if gameplay or "
            "audio behaves incorrectly. VSync and the presentation cap can limit visible FPS.");
        // Compares the working copy with the running rate, so the note appears as soon as another
        // rate is picked, before any save, and goes away when the pick is undone.
        if (edited_.engine_fps != engine_rate_hz) {
            note("Engine rate change pending: Save, close the game, then launch again.");
        }

        row_label("HDR");
        const std::vector<Choice> hdr = by_index(kHdrModes);
        choice_combo("##hdr", edited_.hdr, hdr, label_of(hdr, edited_.hdr));
        note(std::string(frame.hdr_status));

        // While HDR output is not active both sliders stay visible but cannot be moved, so the
        // stored brightness values survive. EndDisabled has to follow on the same path.
        ImGui::BeginDisabled(!frame.hdr_active);
        row_label("Paper white");
        slider("##white", edited_.paper_white, 80, 480, "%d nits");
        row_label("Peak brightness");
        // The format is chosen from the value before this frame's drag. Dragging to 45 is below 80
        // and becomes 0, while 80 itself is kept. The slider call comes first in the condition, so
        // a stored value is corrected only after the user moves it.
        if (slider("##peak", edited_.peak_nits, 0, 10000, edited_.peak_nits == 0 ? "Display maximum" : "%d nits") &&
            edited_.peak_nits < kMinimumPeakNits) {
            edited_.peak_nits = 0;
        }
        ImGui::EndDisabled();
        note(
            "HDR maps the original SDR artwork into HDR output. HDR availability depends on the active backend and "
            "monitor.");
        ImGui::EndTable();
    }
    // Drawn outside the table's condition, so the line with the output size in use appears even
    // when the table is not drawn.
    ImGui::Separator();
    ImGui::Text("Active: %s | %u x %u output", options_.backend_name.c_str(), frame.width, frame.height);
}

// ---- Quality ----

void SettingsOverlay::quality_tab(const OverlayFrame& frame) {
    // Overwrites just the fields listed here; aspect, window mode, filtering and the rest keep
    // their values. It changes the working copy alone, so nothing is stored until Save. Being
    // handled before the table is built, the new values already show in the widgets below.
    if (button("Handheld / low load")) {
        edited_.width = 1280;
        edited_.height = 720;
        edited_.render_scale = 2;
        // Needed for the 2x scale above to count, because a non-zero percentage selects
        // output-relative scaling instead.
        edited_.render_percent = 0;
        edited_.fps_cap = 60;
        edited_.engine_fps = 0;
        edited_.anisotropy = 0;
        edited_.hdr = kHdrOff;
        edited_.vsync = true;
        status_message_ = "Low-load preset selected. Save to keep it; restart if the engine rate changed.";
    }
    note(
        "720p output, 2x internal rendering, Native engine rate, 60 FPS presentation cap, SDR. Save then restart if "
        "changing engine rate.");
    if (!ImGui::BeginTable("quality", 2, kRowTableFlags)) return;
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, kLabelColumnWidth * s_);
    ImGui::TableSetupColumn("control", ImGuiTableColumnFlags_WidthStretch);

    row_label("Output-relative scale");
    // There is no separate stored flag: a non-zero render_percent means relative. Switching off
    // therefore discards the percentage, so 150 switched off and on again comes back as 100.
    bool relative = edited_.render_percent != 0;
    if (checkbox("##relative", relative)) edited_.render_percent = relative ? kRelativeRenderPercent : 0;

    row_label("Internal resolution");
    // This combo and the percentage slider below are disabled on opposite conditions, so exactly
    // one of them can be edited.
    ImGui::BeginDisabled(relative);
    std::vector<Choice> scales;
    // Multipliers begin at 1, hence the index plus one.
    for (std::uint32_t i = 0; i < std::size(kRenderScales); ++i) scales.push_back({i + 1, kRenderScales[i]});
    choice_combo("##render_scale", edited_.render_scale, scales, label_of(scales, edited_.render_scale));
    ImGui::EndDisabled();
    note("Higher values render geometry in greater detail and use more GPU resources.");

    row_label("Render scale");
    ImGui::BeginDisabled(!relative);
    // A local copy lets the disabled slider show 100 while the setting stays 0. Binding the slider
    // to the setting directly would show 0, below its range of 50 to 200.
    std::uint32_t percent = edited_.render_percent == 0 ? kRelativeRenderPercent : edited_.render_percent;
    if (slider("##percent", percent, 50, 200, "%d %%") && relative) edited_.render_percent = percent;
    ImGui::EndDisabled();
    // Previews what the edits would give: the size comes from the working copy and the output
    // height planned for it. The Performance tab instead works from the frame's own settings.
    const RenderSize target = render_size(edited_, planned_output_height(edited_, frame.height));
    ImGui::Text("Render target: %u x %u (%.2fx PSP)", target.width, target.height, static_cast<double>(target.scale));

    row_label("Anisotropic filtering");
    // The values are the filtering factors themselves, with 0 leaving the choice to the game.
    const std::vector<Choice> anisotropy = {{0, "As the game asks"}, {2, "2x"}, {4, "4x"}, {8, "8x"}, {16, "16x"}};
    choice_combo("##aniso", edited_.anisotropy, anisotropy, label_of(anisotropy, edited_.anisotropy));
    note("Applies to filtered 3D textures; preserves the game's unfiltered UI artwork.");

    row_label("Output filtering");
    const std::vector<Choice> filters = {{kFilterNearest, "Nearest"}, {kFilterLinear, "Bilinear"}};
    choice_combo("##filter", edited_.filter, filters, label_of(filters, edited_.filter));
    ImGui::EndTable();
}

// ---- Performance ----

void SettingsOverlay::performance_tab(const OverlayFrame& frame) {
    const FrameTimeStats stats = frame_time_stats(frame.frame_times_ms, frame.frame_time_filled);
    // Uses the settings the frame carries, not the working copy, so unsaved edits do not alter the
    // figures shown here.
    const RenderSize render = render_size(frame.settings, frame.height);
    ImGui::Text("Presented: %.1f FPS | average %.2f ms", static_cast<double>(stats.fps),
                static_cast<double>(stats.average_ms));
    ImGui::Text("Frame times: %.2f - %.2f ms", static_cast<double>(stats.minimum_ms),
                static_cast<double>(stats.maximum_ms));
    ImGui::Text("Output: %u x %u | render: %u x %u", frame.width, frame.height, render.width, render.height);
    ImGui::Text("VSync: %s | Cap: %u (0 = unlimited)", frame.settings.vsync ? "On" : "Off", frame.settings.fps_cap);
    note(std::string(frame.hdr_status));
    // This one does edit the working copy, in the same field that set_show_performance writes.
    checkbox("Show performance overlay (F2)", edited_.show_performance);
    frame_time_plot("##f1times", frame, ImGui::GetContentRegionAvail().x, kSettingsPlotHeight * s_);
    note(
        "The game pauses while this menu is open. These are the most recent presented-frame measurements, including "
        "stalls. This is presentation cadence, not engine FPS.");
}

// ---- Audio ----

void SettingsOverlay::audio_tab() {
    // Mute is a setting apart from the volume, so unmuting returns to the level chosen here.
    slider("Master volume", edited_.volume, 0, 100, "%d%%");
    checkbox("Mute", edited_.muted);
}

// ---- Controls ----

void SettingsOverlay::controls_tab() {
    // A reference into the working copy, so the widgets below edit it in place.
    InputBindings& input = edited_.input;
    slider("Stick deadzone", edited_.stick_deadzone, 5, 40, "%d%%");
    checkbox("Right stick camera (left/right)", edited_.right_stick_camera);
    note("Maps right-stick horizontal movement to the PSP L/R camera buttons.");
    slider("Right stick activation", input.camera_threshold, 5, 95, "%d %%");
    checkbox("Invert camera left/right", input.invert_camera);
    checkbox("Mouse camera (hold right button)", input.mouse_camera);
    slider("Mouse sensitivity", input.mouse_sensitivity, 10, 300, "%d %%");
    slider("Camera pulse length", input.mouse_pulse_ms, 20, 250, "%d ms");
    note(
        "PSP camera rotation uses L/R buttons. Mouse drag and right stick emulate those buttons; this is not an "
        "analog zoom patch.");
    // Derived from the interval, where 0 means no limit. Ticking the box stores 160 ms and
    // clearing it stores 0, so an earlier interval such as 300 is not brought back. The slider
    // below is drawn only while the limit is on.
    bool limit_repeat = input.menu_repeat_ms != 0;
    if (checkbox("Limit held D-pad repeat", limit_repeat)) input.menu_repeat_ms = limit_repeat ? kDefaultRepeatMs : 0;
    if (input.menu_repeat_ms != 0) slider("Repeat interval", input.menu_repeat_ms, 80, 500, "%d ms");
    note("Repeat filtering affects every D-pad action; analog movement is unchanged. Off preserves native holds.");
    checkbox("Show input hints", input.input_hints);

    // Replaces the whole keyboard layout, leaving controller and wheel bindings alone. Any waiting
    // capture is dropped, since otherwise the next key pressed would overwrite a slot of the
    // layout just loaded.
    const auto preset = [&](const char* name, const std::array<std::uint32_t, kBindingSlots>& keys) {
        if (!button(name)) return;
        std::ranges::copy(keys, input.key.begin());
        capture_index_ = -1;
    };
    preset("Classic keyboard", kClassicKeyboard);
    ImGui::SameLine();
    preset("WASD keyboard", kWasdKeyboard);
    // The order matters: a click in key_bindings starts a capture, and key_capture then arms it
    // within the same frame, so the following frame is the first whose keys count.
    key_bindings();
    key_capture();

    ImGui::Separator();
    ImGui::TextUnformatted("Controller button bindings");
    const std::vector<Choice> label_sets = {{0, std::string(kLabelSetNames[0])},
                                            {1, std::string(kLabelSetNames[1])},
                                            {2, std::string(kLabelSetNames[2])},
                                            {3, std::string(kLabelSetNames[3])}};
    choice_combo("Controller labels", input.controller_labels, label_sets,
                 label_of(label_sets, input.controller_labels));
    if (button("Default controller")) std::ranges::copy(kDefaultController, input.pad.begin());
    std::vector<Choice> buttons;
    // The names are built after the label set combo, so a newly picked set renames the buttons at
    // once. The stored value is the button's number, which the naming does not affect.
    for (std::uint32_t b = 0; b < kPadButtons; ++b) {
        buttons.push_back({b, std::string(gamepad_button_name(input.controller_labels, b))});
    }
    // Pad slots share kPspBindingLabels with the keyboard slots, so a slot number means the same
    // PSP control in both. The label also serves as the combo's ImGui id and must differ between
    // slots.
    for (std::size_t slot = 0; slot < kPadSlots; ++slot) {
        const std::string label(kPspBindingLabels[slot]);
        choice_combo(label.c_str(), input.pad[slot], buttons, label_of(buttons, input.pad[slot]));
    }
    std::vector<Choice> wheel_slots;
    for (std::uint32_t slot = 0; slot < kWheelSlots; ++slot) {
        wheel_slots.push_back({slot, std::string(kPspBindingLabels[slot])});
    }
    choice_combo("Wheel up", input.wheel_up, wheel_slots, label_of(wheel_slots, input.wheel_up));
    choice_combo("Wheel down", input.wheel_down, wheel_slots, label_of(wheel_slots, input.wheel_down));
    note(
        "F1 / SDL L3+R3: settings. F2: performance. Bindings apply after Apply/Save. Guide may be reserved by the "
        "operating system.");
}

void SettingsOverlay::key_bindings() {
    if (!ImGui::BeginTable("keybindings", 2, kRowTableFlags)) return;
    ImGui::TableSetupColumn("psp", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("key", ImGuiTableColumnFlags_WidthStretch);
    for (std::size_t slot = 0; slot < kBindingSlots; ++slot) {
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        ImGui::AlignTextToFramePadding();
        // Passes both ends of the text, because a string view need not end in a null character.
        ImGui::TextUnformatted(kPspBindingLabels[slot].data(),
                               kPspBindingLabels[slot].data() + kPspBindingLabels[slot].size());
        ImGui::TableSetColumnIndex(1);
        // The slot being captured shows the prompt in place of its key until the capture ends.
        const std::string shown = capture_index_ == static_cast<std::int32_t>(slot) ? std::string("Press a key...")
                                                                                    : key_name(edited_.input.key[slot]);
        // The button's text cannot serve as its id, because two slots bound to the same key would
        // show the same text and clash. The slot number keeps them apart, and slot 3 is remembered
        // as "key_3".
        const std::string id = format("key_%zu", slot);
        ImGui::PushID(id.c_str());
        const bool pressed = ImGui::Button(shown.c_str(), ImVec2(-FLT_MIN, 0.0f));
        ImGui::PopID();
        remember(id);
        if (pressed) {
            // Pressing another binding while one is waiting moves the capture there. It has to be
            // armed afresh, because the press that chose the new slot may itself be a key.
            capture_index_ = static_cast<std::int32_t>(slot);
            capture_armed_ = false;
        }
    }
    ImGui::EndTable();
}

void SettingsOverlay::key_capture() {
    // Beyond this point the index is a valid slot, which the casts to std::size_t below rely on.
    if (capture_index_ < 0) return;
    note(
        "Press a letter, number, Space, Enter, Backspace, Tab or arrow key. Delete unbinds; Escape cancels. F1/F2 "
        "stay reserved.");
    // The keys of the frame the capture began in started it (Enter or Space
    // on the binding's button), and are no answer to it.
    if (!capture_armed_) {
        // This costs the capture one frame: keys are first examined on the next call.
        capture_armed_ = true;
        return;
    }
    // Escape and Delete are passed as their own answers, and other keys are polled through the
    // callback, which turns a key code into the scancode that ImGui's key state is asked about. A
    // scancode of 0 means there is no such key and is not polled.
    const CaptureDecision decision =
        decide_capture(ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape)),
                       ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Delete)), [](std::uint32_t code) {
                           const int key = platform::key_code_scancode(code);
                           return key != 0 && ImGui::IsKeyPressed(key);
                       });
    // Waiting returns and leaves the capture open for the next frame. The other outcomes reach the
    // reset below: cancel keeps the old key, unbind stores 0 and bind stores the new code.
    switch (decision.kind) {
        case CaptureDecision::Kind::waiting: return;
        case CaptureDecision::Kind::cancel: break;
        case CaptureDecision::Kind::unbind: edited_.input.key[static_cast<std::size_t>(capture_index_)] = 0; break;
        case CaptureDecision::Kind::bind:
            edited_.input.key[static_cast<std::size_t>(capture_index_)] = decision.code;
            break;
    }
    // Ends the capture, so the slot shows its key name again from the next frame.
    capture_index_ = -1;
}

}  // namespace kelvra2::display
