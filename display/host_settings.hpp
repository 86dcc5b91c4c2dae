#pragma once
// The player's host settings and their file "settings.ini": key=value lines
// under a "[host]" header. Every record in use has passed sanitize_settings,
// so no reader ever sees a value outside its range. Reading never fails (what
// is missing or malformed keeps its default); saving writes the whole file
// beside the old one and replaces it in one step, so a crash leaves either the
// old file or the new one.
//
// Also here: the two pieces of output geometry that follow from the settings,
// the aspect viewport and the effective render scale.

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

namespace kelvra2::display {

inline constexpr std::uint32_t kGraphicsBackendAuto = 0;
inline constexpr std::uint32_t kGraphicsBackendD3d11 = 1;
inline constexpr std::uint32_t kGraphicsBackendVulkan = 2;

inline constexpr std::uint32_t kWindowModeWindowed = 0;
inline constexpr std::uint32_t kWindowModeBorderless = 1;
inline constexpr std::uint32_t kWindowModeFullscreen = 2;

inline constexpr std::uint32_t kAspectNative = 0;  // the PSP's 480:272
inline constexpr std::uint32_t kAspect16x9 = 1;
inline constexpr std::uint32_t kAspectStretch = 2;  // fills the output
inline constexpr std::uint32_t kAspect21x9 = 3;
inline constexpr std::uint32_t kAspect4x3 = 4;
inline constexpr std::uint32_t kAspect16x10 = 5;
inline constexpr std::uint32_t kAspect32x9 = 6;

inline constexpr std::uint32_t kFilterNearest = 0;
inline constexpr std::uint32_t kFilterLinear = 1;

inline constexpr std::uint32_t kHdrOff = 0;
inline constexpr std::uint32_t kHdrAuto = 1;
inline constexpr std::uint32_t kHdrOn = 2;

// The controls, handed as one block to the keyboard and mouse mapping and to
// the gamepads. Slots 0-11 are the PSP buttons Cross, Circle, Square,
// Triangle, L, R, Start, Select, Up, Down, Left, Right; key slots 12-15 are
// the analog stick up, down, left and right.
struct InputBindings {
    // Key codes: 0 (unbound), 32 (space), '0'-'9', 'A'-'Z', and 256-263 for
    // Enter, Backspace, Escape, Tab, Up, Down, Left, Right.
    std::array<std::uint32_t, 16> key = {'X', 'Z', 'A', 'S', 'Q', 'E', 256, 257,
                                         260, 261, 262, 263, 'I', 'K', 'J', 'L'};
    // Gamepad buttons, 0-14.
    std::array<std::uint32_t, 12> pad = {0, 1, 2, 3, 9, 10, 6, 4, 11, 12, 13, 14};
    std::uint32_t camera_threshold = 45;
    std::uint32_t mouse_sensitivity = 100;
    std::uint32_t mouse_pulse_ms = 80;
    std::uint32_t menu_repeat_ms = 0;  // 0: held D-pad directions pass unchanged
    std::uint32_t wheel_up = 8;        // button slot
    std::uint32_t wheel_down = 9;
    std::uint32_t controller_labels = 0;
    bool mouse_camera = true;
    bool invert_camera = false;
    bool input_hints = false;

    bool operator==(const InputBindings&) const = default;
};

struct HostSettings {
    std::uint32_t graphics_backend = kGraphicsBackendAuto;
    InputBindings input;
    std::uint32_t window_mode = kWindowModeWindowed;
    std::uint32_t width = 1920;  // width and height 0: the monitor's size
    std::uint32_t height = 1080;
    std::uint32_t aspect = kAspectNative;
    std::uint32_t filter = kFilterNearest;
    std::uint32_t render_scale = 4;    // multiple of 480 x 272
    std::uint32_t render_percent = 0;  // when not 0: the render height as a percentage of the output height
    std::uint32_t fps_cap = 0;         // 0: no cap
    std::uint32_t engine_fps = 0;      // 0: the PSP's 59.94 Hz; else 120 or 240
    std::uint32_t anisotropy = 0;
    std::uint32_t hdr = kHdrOff;
    std::uint32_t paper_white = 200;  // nits
    std::uint32_t peak_nits = 0;      // 0: the display's own
    bool match_camera_aspect = false;
    bool vsync = true;
    std::uint32_t stick_deadzone = 18;
    bool right_stick_camera = false;
    std::uint32_t system_language = 1;
    std::uint32_t volume = 100;
    bool muted = false;
    bool show_performance = false;

    // The render scale for an output of this height: render_scale, or the
    // scale that makes 272 rows render_percent of the output, within 0.5..16.
    float effective_render_scale(std::uint32_t output_height) const;

    bool operator==(const HostSettings&) const = default;
};

// The controls limited to their ranges; a key or pad slot out of range gets
// its own default.
InputBindings normalize_bindings(InputBindings bindings);

// Every field limited to its range.
HostSettings sanitize_settings(HostSettings settings);

// KELVRA2_SETTINGS_PATH when set; otherwise "Kelvra2Quennivar/settings.ini" in
// the user's configuration folder ($XDG_CONFIG_HOME, else $HOME/.config), or
// in the temporary folder when neither is known (throws
// std::filesystem::filesystem_error when that cannot be found either).
std::filesystem::path settings_path();

// Far above any file save_settings writes; a larger file is not read at all.
inline constexpr std::uint64_t kMaxSettingsFileSize = 0x10000;

// The sanitised settings of the file; the defaults for whatever it lacks.
// Never fails: a file that is there but cannot be used (no regular file, too
// large, unreadable) gives the defaults and one "[settings] " warning line on
// warnings (standard error in the first form); a missing one gives the
// defaults silently.
HostSettings load_settings(const std::filesystem::path& path);
HostSettings load_settings(const std::filesystem::path& path, std::ostream& warnings);

// Sanitises settings in place and writes them, creating missing folders.
// The file is replaced whole; a link to it keeps the link and replaces the
// file it leads to, and temporary files that earlier saves left behind when
// their process died are removed (platform::write_named_file). On failure
// returns false with the reason in error; the old file is untouched.
bool save_settings(const std::filesystem::path& path, HostSettings& settings, std::string& error);

// "native", "16:9", "stretch", "21:9", "4:3", "16:10" or "32:9"; "native" for
// unknown codes.
std::string_view aspect_name(std::uint32_t aspect);

struct Viewport {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const Viewport&) const = default;
};

// The centred area of a width x height output that shows the picture at the
// aspect's ratio (the whole output for "stretch").
Viewport aspect_viewport(std::uint32_t width, std::uint32_t height, std::uint32_t aspect);

}  // namespace kelvra2::display
