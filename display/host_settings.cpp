/*
 * Loads, checks and saves the player's host settings as a text file of key=value lines, and works
 * out the render scale and the picture's rectangle from them. The list in visit_fields ties each
 * key to its field, and both the line reader and the line writer walk it, so one entry there
 * serves both directions. Loading starts from the defaults, lets valid lines override them and
 * ends in sanitize_settings; saving sanitizes first and then writes. The range rules therefore
 * live in one place, and formatting relies on them having run.
 */
#include "display/host_settings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/system/files.hpp"

namespace kelvra2::display {
namespace {

// Written for the look of the file only: the loader skips any line that starts with a bracket, so
// keys count under whatever section they stand.
constexpr std::string_view kSection = "[host]";
constexpr std::string_view kFolderAndFile = "Kelvra2Quennivar/settings.ini";

// A name's position is the number held in the settings, so the order must match the kAspect
// constants and the ratio table in aspect_viewport.
constexpr std::array<std::string_view, 7> kAspectNames = {"native", "16:9", "stretch", "21:9", "4:3", "16:10", "32:9"};
constexpr std::array<std::string_view, 3> kWindowModeNames = {"windowed", "borderless", "fullscreen"};
constexpr std::array<std::string_view, 3> kBackendNames = {"auto", "d3d11", "vulkan"};
constexpr std::array<std::string_view, 3> kHdrNames = {"off", "auto", "on"};
constexpr std::array<std::string_view, 2> kFilterNames = {"nearest", "linear"};

// How a field's value is written and read back.
enum class Kind { number, window_mode, aspect, filter, hdr, graphics_backend };

// Fixes the type, so that plain integer bounds can be passed; std::clamp itself would refuse to
// mix int and uint32_t arguments.
std::uint32_t clamp(std::uint32_t value, std::uint32_t low, std::uint32_t high) { return std::clamp(value, low, high); }

// Letters count in upper case only: 'A' (65) passes, 'a' (97) does not.
bool valid_key_code(std::uint32_t code) {
    return code == 0 || code == 32 || (code >= '0' && code <= '9') || (code >= 'A' && code <= 'Z') ||
           (code >= 256 && code <= 263);
}

std::string indexed(std::string_view prefix, std::size_t index) {
    std::string name(prefix);
    name += std::to_string(index);
    return name;
}

// Calls visit(key, kind, field) for every number or enumeration and
// visit(key, field) for every boolean, in the file's order.
template <typename Visitor>
void visit_fields(HostSettings& s, Visitor&& visit) {
    // The key strings are the file format. Renaming one makes the loader ignore that line in
    // existing files, and the field falls back to its default.
    visit("window_mode", Kind::window_mode, s.window_mode);
    visit("system_language", Kind::number, s.system_language);
    visit("render_scale", Kind::number, s.render_scale);
    visit("width", Kind::number, s.width);
    visit("height", Kind::number, s.height);
    visit("aspect", Kind::aspect, s.aspect);
    visit("render_percent", Kind::number, s.render_percent);
    visit("fps_cap", Kind::number, s.fps_cap);
    visit("engine_fps", Kind::number, s.engine_fps);
    visit("graphics_backend", Kind::graphics_backend, s.graphics_backend);
    visit("anisotropy", Kind::number, s.anisotropy);
    visit("hdr", Kind::hdr, s.hdr);
    visit("paper_white", Kind::number, s.paper_white);
    visit("peak_nits", Kind::number, s.peak_nits);
    visit("filter", Kind::filter, s.filter);
    visit("match_camera_aspect", s.match_camera_aspect);
    visit("stick_deadzone", Kind::number, s.stick_deadzone);
    visit("right_stick_camera", s.right_stick_camera);
    visit("vsync", s.vsync);
    visit("volume", Kind::number, s.volume);
    visit("muted", s.muted);
    visit("show_performance", s.show_performance);
    InputBindings& input = s.input;
    // The name is a temporary string that lives only until the visitor returns, so a visitor must
    // not keep the view it is given.
    for (std::size_t i = 0; i < input.key.size(); ++i) visit(indexed("key_", i), Kind::number, input.key[i]);
    for (std::size_t i = 0; i < input.pad.size(); ++i) visit(indexed("pad_", i), Kind::number, input.pad[i]);
    visit("controller_labels", Kind::number, input.controller_labels);
    visit("camera_threshold", Kind::number, input.camera_threshold);
    visit("mouse_sensitivity", Kind::number, input.mouse_sensitivity);
    visit("mouse_pulse_ms", Kind::number, input.mouse_pulse_ms);
    visit("menu_repeat_ms", Kind::number, input.menu_repeat_ms);
    visit("wheel_up", Kind::number, input.wheel_up);
    visit("wheel_down", Kind::number, input.wheel_down);
    visit("mouse_camera", input.mouse_camera);
    visit("invert_camera", input.invert_camera);
    visit("input_hints", input.input_hints);
}

template <std::size_t N>
std::optional<std::uint32_t> index_of(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<std::uint32_t>(i);
    return std::nullopt;
}

// Decimal digits making up the whole text, at most 2^32 - 1.
std::optional<std::uint32_t> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps the 64-bit sum from overflowing, however long the text:
        // value is at most 2^32 - 1 before the next multiplication. "4294967295" passes, and
        // "4294967296" is refused at its last digit.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<bool> parse_boolean(std::string_view text) {
    if (text == "1" || text == "true") return true;
    if (text == "0" || text == "false") return false;
    return std::nullopt;
}

// Enumerations are read by exact name, so "aspect=3" is refused and the field keeps its value;
// "aspect=21:9" stores 3.
std::optional<std::uint32_t> parse_value(Kind kind, std::string_view text) {
    switch (kind) {
        case Kind::number: return parse_number(text);
        case Kind::window_mode: return index_of(kWindowModeNames, text);
        case Kind::aspect: return index_of(kAspectNames, text);
        case Kind::filter: return index_of(kFilterNames, text);
        case Kind::hdr: return index_of(kHdrNames, text);
        // Unknown back ends fall back to automatic choice rather than keep a stale one.
        case Kind::graphics_backend:
            return text == "d3d11"    ? kGraphicsBackendD3d11
                   : text == "vulkan" ? kGraphicsBackendVulkan
                                      : kGraphicsBackendAuto;
    }
    return std::nullopt;
}

// The at() calls throw std::out_of_range for a number without a name, so the settings must be
// sanitized before they are formatted, as save_settings does. Numbers yield an empty name because
// LineWriter prints them itself.
std::string_view value_name(Kind kind, std::uint32_t value) {
    switch (kind) {
        case Kind::window_mode: return kWindowModeNames.at(value);
        case Kind::aspect: return aspect_name(value);
        case Kind::filter: return kFilterNames.at(value);
        case Kind::hdr: return kHdrNames.at(value);
        case Kind::graphics_backend: return kBackendNames.at(value);
        case Kind::number: break;
    }
    return {};
}

// Carriage returns count as blanks, so files with Windows line ends read the same.
std::string_view trim(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// "key_N" and "pad_N" with N in decimal digits only, below the slot count;
// nothing for any other key.
std::optional<std::size_t> slot_index(std::string_view key, std::string_view prefix, std::size_t slots) {
    if (!key.starts_with(prefix)) return std::nullopt;
    const std::optional<std::uint32_t> index = parse_number(key.substr(prefix.size()));
    if (!index || *index >= slots) return std::nullopt;
    return *index;
}

// Stores one key's value when the key names a field and the value is valid
// for it; anything else leaves the record as it was.
struct LineReader {
    std::string_view key;
    std::string_view value;

    void operator()(std::string_view name, Kind kind, std::uint32_t& field) const {
        if (name != key) return;
        if (const std::optional<std::uint32_t> parsed = parse_value(kind, value)) field = *parsed;
    }
    void operator()(std::string_view name, bool& field) const {
        if (name != key) return;
        if (const std::optional<bool> parsed = parse_boolean(value)) field = *parsed;
    }
};

// Slot keys are resolved here by their number instead of by comparing names, so "key_03" reaches
// slot 3 although the writer spells it "key_3". A bad slot or value drops the line; the return
// keeps it from going on to the general list.
void apply_line(HostSettings& settings, std::string_view key, std::string_view value) {
    InputBindings& input = settings.input;
    if (key.starts_with("key_")) {
        const auto slot = slot_index(key, "key_", input.key.size());
        const auto number = parse_number(value);
        if (slot && number) input.key[*slot] = *number;
        return;
    }
    if (key.starts_with("pad_")) {
        const auto slot = slot_index(key, "pad_", input.pad.size());
        const auto number = parse_number(value);
        if (slot && number) input.pad[*slot] = *number;
        return;
    }
    visit_fields(settings, LineReader{key, value});
}

// Holds a reference to the caller's string, which must outlive the writer.
struct LineWriter {
    std::string& text;

    void operator()(std::string_view name, Kind kind, std::uint32_t field) const {
        text.append(name).append(1, '=');
        if (kind == Kind::number)
            text += std::to_string(field);
        else
            text += value_name(kind, field);
        text += '\n';
    }
    void operator()(std::string_view name, bool field) const {
        text.append(name).append(1, '=').append(1, field ? '1' : '0').append(1, '\n');
    }
};

// Takes a copy because visit_fields needs fields it can modify, even though the writer only reads
// them.
std::string format_settings(HostSettings settings) {
    std::string text(kSection);
    text += '\n';
    visit_fields(settings, LineWriter{text});
    return text;
}

// The folder for per-user settings: the configuration folder, else the
// temporary folder.
std::filesystem::path user_settings_folder() {
    // Only an absolute XDG_CONFIG_HOME counts; an empty or relative one is passed over in favour
    // of .config under HOME.
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    if (config_home && config_home[0] == '/') return config_home;
    const char* home = std::getenv("HOME");
    if (home && home[0] != '\0') return std::filesystem::path(home) / ".config";
    return std::filesystem::temp_directory_path();
}

}  // namespace

float HostSettings::effective_render_scale(std::uint32_t output_height) const {
    if (render_percent == 0) return static_cast<float>(render_scale);
    // 27200 is 100 percent times the PSP's 272 lines, so 100 percent means one guest line scaled
    // to fill the output height. At 1088 lines that gives 100 * 1088 / 27200 = 4.0; 200 percent at
    // 4320 lines gives 31.8 and is cut to 16.
    const float scale = static_cast<float>(render_percent) * static_cast<float>(output_height) / 27200.0f;
    return std::clamp(scale, 0.5f, 16.0f);
}

// Codes and amounts are repaired differently. A bad key, pad or wheel code returns to the default
// of its own slot, since the nearest valid code would be an unrelated input, while an amount moves
// to the nearest end of its range: a camera_threshold of 99 becomes 95.
InputBindings normalize_bindings(InputBindings b) {
    const InputBindings defaults;
    for (std::size_t i = 0; i < b.key.size(); ++i)
        if (!valid_key_code(b.key[i])) b.key[i] = defaults.key[i];
    for (std::size_t i = 0; i < b.pad.size(); ++i)
        if (b.pad[i] > 14) b.pad[i] = defaults.pad[i];
    b.camera_threshold = clamp(b.camera_threshold, 5, 95);
    b.mouse_sensitivity = clamp(b.mouse_sensitivity, 10, 300);
    b.mouse_pulse_ms = clamp(b.mouse_pulse_ms, 20, 250);
    // Zero is kept as a value of its own; 1 to 79 rise to 80.
    if (b.menu_repeat_ms != 0) b.menu_repeat_ms = clamp(b.menu_repeat_ms, 80, 500);
    if (b.wheel_up > 11) b.wheel_up = defaults.wheel_up;
    if (b.wheel_down > 11) b.wheel_down = defaults.wheel_down;
    if (b.controller_labels > 3) b.controller_labels = 3;
    return b;
}

HostSettings sanitize_settings(HostSettings s) {
    // The language is fixed at 1 whatever the file holds, and the next save writes 1 back.
    s.system_language = 1;
    if (s.graphics_backend > kGraphicsBackendVulkan) s.graphics_backend = kGraphicsBackendAuto;
    s.input = normalize_bindings(s.input);
    // The size is valid only as a pair: 1920 by 0 becomes 0 by 0, while 100 by 100 is raised to
    // 480 by 272.
    if (s.width != 0 && s.height != 0) {
        s.width = clamp(s.width, 480, 7680);
        s.height = clamp(s.height, 272, 4320);
    } else {
        s.width = 0;
        s.height = 0;
    }
    s.fps_cap = std::min<std::uint32_t>(s.fps_cap, 1000);
    if (s.engine_fps != 120 && s.engine_fps != 240) s.engine_fps = 0;
    // Zero must escape the clamp, because it tells effective_render_scale to use the fixed
    // render_scale instead.
    if (s.render_percent != 0) s.render_percent = clamp(s.render_percent, 50, 200);
    // Other values are not rounded to a neighbour: 3 becomes 0, not 2 or 4.
    if (s.anisotropy != 2 && s.anisotropy != 4 && s.anisotropy != 8 && s.anisotropy != 16) s.anisotropy = 0;
    if (s.hdr > kHdrOn) s.hdr = kHdrOff;
    s.paper_white = clamp(s.paper_white, 80, 480);
    if (s.peak_nits != 0) s.peak_nits = clamp(s.peak_nits, 80, 10000);
    s.render_scale = clamp(s.render_scale, 1, 8);
    s.stick_deadzone = clamp(s.stick_deadzone, 5, 40);
    s.volume = std::min<std::uint32_t>(s.volume, 100);
    if (s.window_mode > kWindowModeFullscreen) s.window_mode = kWindowModeWindowed;
    if (s.aspect > kAspect32x9) s.aspect = kAspectNative;
    if (s.filter > kFilterLinear) s.filter = kFilterNearest;
    return s;
}

std::filesystem::path settings_path() {
    if (const char* path = std::getenv("KELVRA2_SETTINGS_PATH")) return path;
    return user_settings_folder() / kFolderAndFile;
}

HostSettings load_settings(const std::filesystem::path& path) { return load_settings(path, std::cerr); }

HostSettings load_settings(const std::filesystem::path& path, std::ostream& warnings) {
    HostSettings settings;
    std::vector<std::uint8_t> bytes;
    if (const std::error_code error = platform::read_file(path, bytes, kMaxSettingsFileSize)) {
        // A missing file is a first run; anything else the player should hear
        // of once, and then play with the defaults.
        if (error != std::errc::no_such_file_or_directory) {
            const std::string reason = error == std::errc::file_too_large
                                           ? "larger than " + std::to_string(kMaxSettingsFileSize) + " bytes"
                                           : error.message();
            warnings << "[settings] Ignoring " << path.string() << ": " << reason << "; using the default settings\n";
        }
        // The defaults pass through the same rules, so callers get sanitized settings on this path
        // too.
        return sanitize_settings(settings);
    }
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = trim(text.substr(0, end));
        // The last line may lack a newline. Then end equals the remaining size, and end + 1 would
        // step past the text, so the step is limited to what is left.
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        // The first equals sign splits the line and later ones belong to the value. When a key
        // appears twice the later valid value wins; a later invalid one leaves the earlier value
        // standing.
        apply_line(settings, trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
    }
    return sanitize_settings(settings);
}

// The caller's settings are replaced by their sanitized form even when the write then fails, so
// the values in use match what a save would store.
bool save_settings(const std::filesystem::path& path, HostSettings& settings, std::string& error) {
    settings = sanitize_settings(settings);
    try {
        // A bare file name has no parent folder to create.
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    } catch (const std::filesystem::filesystem_error& e) {
        error = e.what();
        return false;
    }
    const std::string text = format_settings(settings);
    // Receives the step that failed, which chooses the wording of the message below.
    platform::ReplaceStep step = platform::ReplaceStep::write;
    // A settings.ini that links into the user's own folder of settings keeps
    // linking there.
    const std::error_code failure = platform::write_named_file(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), &step);
    if (failure == platform::FileError::not_writable) {
        error = "Cannot replace settings file: " + path.string() + ": " + failure.message();
        return false;
    }
    if (failure) {
        error = step == platform::ReplaceStep::write ? "Cannot write settings file"
                                                     : "Cannot replace settings file: " + failure.message();
        return false;
    }
    error.clear();
    return true;
}

// An unknown number is named as native, the same fallback that sanitize_settings and
// aspect_viewport use.
std::string_view aspect_name(std::uint32_t aspect) {
    return aspect < kAspectNames.size() ? kAspectNames[aspect] : kAspectNames[kAspectNative];
}

Viewport aspect_viewport(std::uint32_t width, std::uint32_t height, std::uint32_t aspect) {
    // An empty window gives an empty rectangle. The clamps below rely on this, as their upper
    // bound must not fall under 1.
    if (width == 0 || height == 0) return {};
    if (aspect == kAspectStretch) return {0, 0, width, height};
    // Indexed by the aspect number. The 0.0 stands in the slot of stretch, which has returned
    // already, so it is never used as a divisor.
    static constexpr double kRatios[] = {480.0 / 272.0, 16.0 / 9.0, 0.0, 7.0 / 3.0, 4.0 / 3.0, 1.6, 32.0 / 9.0};
    const double ratio = kRatios[aspect <= kAspect32x9 ? aspect : kAspectNative];
    Viewport view;
    // An output wider than the ratio keeps its full height and gets bars at the sides; otherwise
    // it keeps its full width. Native in 1920 by 1080 (1.778 against 1.765) gives a width of 1906;
    // in 1600 by 1200 it gives a height of 907.
    if (static_cast<double>(width) / height > ratio) {
        view.width = static_cast<std::uint32_t>(std::clamp<long>(std::lround(ratio * height), 1, width));
        view.height = height;
    } else {
        view.width = width;
        // The lower bound matters for tiny outputs: a width of 1 at 32:9 would round to a height
        // of 0.
        view.height = static_cast<std::uint32_t>(std::clamp<long>(std::lround(width / ratio), 1, height));
    }
    // Centres the picture; an odd leftover puts the extra pixel on the right or at the bottom. For
    // 907 of 1200 lines, y is 293 / 2 = 146.
    view.x = (width - view.width) / 2;
    view.y = (height - view.height) / 2;
    return view;
}

}  // namespace kelvra2::display
