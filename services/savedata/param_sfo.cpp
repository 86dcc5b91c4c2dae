/*
 * Turns the bytes of a PARAM.SFO image into a map of typed entries and lays such a map out as
 * bytes again. Parsing copies keys and values out of the image, so the result does not depend on
 * the caller's buffer. Setters replace whole entries, and getters give nothing unless the stored
 * format matches. Serializing and the offset lookup share one layout calculation, so a reported
 * offset fits an image made from the same entries; changing the entries in between can move it.
 */
#include "services/savedata/param_sfo.hpp"

#include <algorithm>
#include <cstring>

#include "runtime/bytes.hpp"

namespace kelvra2::utility {
namespace {

// Next multiple of four: 5 becomes 8, 8 stays 8. The mask is 64 bits wide, since a 32-bit one
// would clear the upper half of the value.
std::uint64_t round_up4(std::uint64_t value) { return (value + 3) & ~std::uint64_t{3}; }

// The table sizes the writer lays out for a map.
struct Layout {
    // Both fields are offsets from the start of the image, not lengths.
    std::uint64_t key_table = 0;
    std::uint64_t data_table = 0;
};

// Each key counts with its NUL, and the key table is padded so that the data starts on a multiple
// of four. With the keys CATEGORY and TITLE, the key table is at 20 + 2 * 16 = 52; the keys take 9
// + 6 = 15 bytes, padded to 16, so the data table is at 68.
Layout layout_of(const std::map<std::string, ParamSfo::Entry>& entries) {
    std::uint64_t key_bytes = 0;
    for (const auto& [key, entry] : entries) key_bytes += key.size() + 1;
    Layout layout;
    layout.key_table = ParamSfo::kHeaderSize + ParamSfo::kIndexRecordSize * entries.size();
    layout.data_table = layout.key_table + round_up4(key_bytes);
    return layout;
}

}  // namespace

std::optional<ParamSfo> ParamSfo::parse(std::span<const std::uint8_t> image) {
    const std::uint64_t size = image.size();
    // Makes the fixed header reads below, which reach up to byte 19, stay inside the image.
    if (size < kHeaderSize) return std::nullopt;
    if (quennivar::load_le32(image.data()) != kMagic) return std::nullopt;
    const std::uint32_t key_table = quennivar::load_le32(image.data() + 8);
    const std::uint32_t data_table = quennivar::load_le32(image.data() + 12);
    const std::uint64_t count = quennivar::load_le32(image.data() + 16);
    // In 64 bits, so a huge count cannot wrap past the check.
    if (kIndexRecordSize * count + kHeaderSize > size) return std::nullopt;

    ParamSfo sfo;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t record = kHeaderSize + kIndexRecordSize * i;
        const std::uint16_t key_offset = quennivar::load_le16(image.data() + record);
        const std::uint16_t format = quennivar::load_le16(image.data() + record + 2);
        const std::uint32_t used = quennivar::load_le32(image.data() + record + 4);
        const std::uint32_t max_length = quennivar::load_le32(image.data() + record + 8);
        const std::uint32_t data_offset = quennivar::load_le32(image.data() + record + 12);

        const std::uint32_t key_at = key_table + key_offset;  // wraps as the format's 32-bit sum does
        // Checks the sum after any wrap, so the subspan below starts inside the image whatever the
        // header says.
        if (key_at >= size) return std::nullopt;
        const std::uint64_t data_at = std::uint64_t{data_table} + data_offset;
        // The sum is 64 bits wide and cannot wrap. An empty value may sit exactly at the end of
        // the image. The second test keeps the rule that an entry's data never exceeds its
        // max_length.
        if (data_at + used > size || used > max_length) return std::nullopt;

        const auto key_bytes = image.subspan(key_at);
        // Without a NUL the key runs to the end of the image.
        const auto key_end = std::find(key_bytes.begin(), key_bytes.end(), std::uint8_t{0});
        std::string key(key_bytes.begin(), key_end);
        const auto value = image.subspan(static_cast<std::size_t>(data_at), used);
        // When a key occurs twice, the later record replaces the earlier one.
        sfo.entries_[std::move(key)] = Entry{format, max_length, {value.begin(), value.end()}};
    }
    return sfo;
}

std::vector<std::uint8_t> ParamSfo::serialize() const {
    const Layout layout = layout_of(entries_);
    std::uint64_t data_bytes = 0;
    for (const auto& [key, entry] : entries_) data_bytes += round_up4(entry.max_length);

    // The zero fill supplies the NUL after each key and the padding of each data slot, so the loop
    // copies only real bytes.
    std::vector<std::uint8_t> image(static_cast<std::size_t>(layout.data_table + data_bytes), 0);
    quennivar::store_le32(image.data() + 0, kMagic);
    image[4] = 0x01;
    image[5] = 0x01;
    quennivar::store_le32(image.data() + 8, static_cast<std::uint32_t>(layout.key_table));
    quennivar::store_le32(image.data() + 12, static_cast<std::uint32_t>(layout.data_table));
    quennivar::store_le32(image.data() + 16, static_cast<std::uint32_t>(entries_.size()));

    std::size_t record = kHeaderSize;
    std::uint64_t key_offset = 0;
    std::uint64_t data_offset = 0;
    for (const auto& [key, entry] : entries_) {
        quennivar::store_le16(image.data() + record, static_cast<std::uint16_t>(key_offset));
        quennivar::store_le16(image.data() + record + 2, entry.format);
        quennivar::store_le32(image.data() + record + 4, static_cast<std::uint32_t>(entry.data.size()));
        quennivar::store_le32(image.data() + record + 8, entry.max_length);
        quennivar::store_le32(image.data() + record + 12, static_cast<std::uint32_t>(data_offset));
        std::memcpy(image.data() + layout.key_table + key_offset, key.data(), key.size());
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!entry.data.empty()) {
            std::memcpy(image.data() + layout.data_table + data_offset, entry.data.data(), entry.data.size());
        }
        record += kIndexRecordSize;
        key_offset += key.size() + 1;
        // The slot advances by the reserved length, not the used one: 3 bytes used with a
        // max_length of 4 take 4, and 10 used of 16 take 16.
        data_offset += round_up4(entry.max_length);
    }
    return image;
}

void ParamSfo::set_bytes(const std::string& key, std::span<const std::uint8_t> bytes, std::uint32_t max_length) {
    const auto kept = bytes.first(std::min<std::size_t>(bytes.size(), max_length));
    entries_[key] = Entry{kFormatBinary, max_length, {kept.begin(), kept.end()}};
}

void ParamSfo::set_u32(const std::string& key, std::uint32_t value) {
    Entry entry{kFormatU32, 4, std::vector<std::uint8_t>(4)};
    quennivar::store_le32(entry.data.data() + 0, value);
    entries_[key] = std::move(entry);
}

void ParamSfo::set_string(const std::string& key, std::string_view text, std::uint32_t max_length) {
    Entry entry{kFormatText, max_length, {}};
    // With no room even for the NUL the entry stays empty; this also keeps max_length - 1 from
    // wrapping. With a max_length of 4, "ABCD" is stored as "ABC" and a NUL.
    if (max_length > 0) {
        const std::size_t kept = std::min<std::size_t>(text.size(), max_length - 1);
        entry.data.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(kept));
        entry.data.push_back(0);
    }
    entries_[key] = std::move(entry);
}

const ParamSfo::Entry* ParamSfo::find(const std::string& key, std::uint16_t format) const {
    const auto it = entries_.find(key);
    if (it == entries_.end() || it->second.format != format) return nullptr;
    return &it->second;
}

std::optional<std::string> ParamSfo::get_string(const std::string& key) const {
    const Entry* entry = find(key, kFormatText);
    if (entry == nullptr) return std::nullopt;
    const auto end = std::find(entry->data.begin(), entry->data.end(), std::uint8_t{0});
    return std::string(entry->data.begin(), end);
}

// The span views the entry's own storage, so it ends when that key is set again or the object goes
// away.
std::optional<std::span<const std::uint8_t>> ParamSfo::get_bytes(const std::string& key) const {
    const Entry* entry = find(key, kFormatBinary);
    if (entry == nullptr) return std::nullopt;
    return std::span<const std::uint8_t>(entry->data);
}

std::optional<std::uint32_t> ParamSfo::get_u32(const std::string& key) const {
    const Entry* entry = find(key, kFormatU32);
    // A parsed image may hold an entry of this format with fewer than four bytes.
    if (entry == nullptr || entry->data.size() < 4) return std::nullopt;
    return quennivar::load_le32(entry->data.data());
}

// Adds up the slots ahead of the key in map order, the order serialize() writes. With CATEGORY
// reserving 4 bytes and the data table at 68, TITLE's slot is at 72.
std::optional<std::uint64_t> ParamSfo::data_offset(const std::string& key) const {
    const auto target = entries_.find(key);
    if (target == entries_.end()) return std::nullopt;
    std::uint64_t offset = layout_of(entries_).data_table;
    for (auto it = entries_.begin(); it != target; ++it) offset += round_up4(it->second.max_length);
    return offset;
}

}  // namespace kelvra2::utility
