#pragma once
// PARAM.SFO: the key/value file that describes a save folder. Parsing is
// strict about bounds and silent about the reason; serializing lays the image
// out from the entries alone.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra2::utility {

class ParamSfo {
public:
    static constexpr std::uint16_t kFormatBinary = 0x0004;
    static constexpr std::uint16_t kFormatText = 0x0204;
    static constexpr std::uint16_t kFormatU32 = 0x0404;
    static constexpr std::uint32_t kMagic = 0x46535000;  // "\0PSF"
    static constexpr std::size_t kHeaderSize = 20;
    static constexpr std::size_t kIndexRecordSize = 16;

    struct Entry {
        std::uint16_t format = kFormatBinary;
        std::uint32_t max_length = 0;
        std::vector<std::uint8_t> data;  // never longer than max_length
    };

    // Nothing when the image is malformed.
    static std::optional<ParamSfo> parse(std::span<const std::uint8_t> image);
    std::vector<std::uint8_t> serialize() const;

    // Binary: the first min(max_length, size) bytes, not padded.
    void set_bytes(const std::string& key, std::span<const std::uint8_t> bytes, std::uint32_t max_length);
    void set_u32(const std::string& key, std::uint32_t value);
    // Text cut bytewise to max_length - 1 bytes, then one NUL.
    void set_string(const std::string& key, std::string_view text, std::uint32_t max_length);

    // Getters see only entries of their own format.
    std::optional<std::string> get_string(const std::string& key) const;
    std::optional<std::span<const std::uint8_t>> get_bytes(const std::string& key) const;
    std::optional<std::uint32_t> get_u32(const std::string& key) const;

    // Absolute offset of the key's data slot in the image serialize() would
    // produce now.
    std::optional<std::uint64_t> data_offset(const std::string& key) const;

    // Keys in bytewise order.
    const std::map<std::string, Entry>& entries() const { return entries_; }

private:
    const Entry* find(const std::string& key, std::uint16_t format) const;

    std::map<std::string, Entry> entries_;
};

}  // namespace kelvra2::utility
