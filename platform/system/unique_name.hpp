#pragma once
// Random name suffixes for temporary files and folders that are then created
// exclusively; a clash only costs another attempt. A temporary file that
// stands in for a file until it is renamed over it carries its process id,
// so that one left behind by a process that died can be told from one that
// a live process is still writing.

#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace kelvra2::platform {

inline constexpr std::size_t kRandomSuffixLength = 12;

inline std::string random_name_suffix() {
    static std::random_device device;
    static constexpr char digits[] = "0123456789abcdef";
    std::string suffix;
    for (std::size_t i = 0; i < kRandomSuffixLength; ++i) suffix.push_back(digits[device() & 0xF]);
    return suffix;
}

// What every temporary name of the file `name` begins with: hidden, so that
// one left behind does not clutter a listing.
inline std::string temporary_prefix(std::string_view name) {
    std::string prefix(1, '.');
    prefix.append(name);
    prefix.append(".tmp-");
    return prefix;
}

// ".<name>.tmp-<process id>-<random suffix>".
inline std::string temporary_name(std::string_view name) {
    std::string temporary = temporary_prefix(name);
    temporary.append(std::to_string(::getpid()));
    temporary.push_back('-');
    temporary.append(random_name_suffix());
    return temporary;
}

// The process that made entry as a temporary name of the file `name`;
// nothing when entry is no such name.
inline std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view name) {
    const std::string prefix = temporary_prefix(name);
    if (!entry.starts_with(prefix)) return std::nullopt;
    entry.remove_prefix(prefix.size());
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
    if (error != std::errc() || pid <= 0 || end == entry.data() || *entry.data() == '0') return std::nullopt;
    const std::string_view suffix(end, static_cast<std::size_t>(entry.data() + entry.size() - end));
    if (suffix.size() != kRandomSuffixLength + 1 || suffix[0] != '-') return std::nullopt;
    for (const char c : suffix.substr(1)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return pid;
}

}  // namespace kelvra2::platform
