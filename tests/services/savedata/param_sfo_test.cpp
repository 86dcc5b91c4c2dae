/*
 * Checks the PARAM.SFO reader and writer byte by byte, in both directions. Images written by the
 * class are inspected at fixed offsets, and images put together by hand from header and record are
 * given to the parser to show what it accepts and refuses. An image is a 20-byte header, 16-byte
 * index records, a key table and a data table, and the records hold offsets relative to the two
 * tables.
 */
#include "services/savedata/param_sfo.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using kelvra2::utility::ParamSfo;
using Bytes = std::vector<std::uint8_t>;

// Copies through memcpy because the offset need not be aligned for a 32-bit read. The value is in
// host byte order, which agrees with the file's order on a little-endian machine. The caller keeps
// the offset within the image.
std::uint32_t load32(const Bytes& bytes, std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

void store32(Bytes& bytes, std::size_t at, std::uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }
void store16(Bytes& bytes, std::size_t at, std::uint16_t value) { std::memcpy(bytes.data() + at, &value, 2); }

// A hand-made image: header, then records written by the test.
Bytes header(std::uint32_t key_table, std::uint32_t data_table, std::uint32_t count, std::size_t size) {
    // Zero filled, so the version at offset 4 stays 0 and parts that a test does not write are
    // well defined.
    Bytes image(size, 0);
    store32(image, 0, ParamSfo::kMagic);
    store32(image, 8, key_table);
    store32(image, 12, data_table);
    store32(image, 16, count);
    return image;
}

void record(Bytes& image, std::size_t index, std::uint16_t key_offset, std::uint16_t format, std::uint32_t used,
            std::uint32_t max_length, std::uint32_t data_offset) {
    // Record 0 starts at 20 and record 1 at 36. The image must already be large enough, as nothing
    // here grows it.
    const std::size_t at = 20 + 16 * index;
    store16(image, at, key_offset);
    store16(image, at + 2, format);
    store32(image, at + 4, used);
    store32(image, at + 8, max_length);
    store32(image, at + 12, data_offset);
}

// Builds the eight entries of a save with their usual maximum lengths, which fix the offsets
// checked below.
ParamSfo save_param_sfo() {
    ParamSfo sfo;
    sfo.set_string("CATEGORY", "MS", 4);
    sfo.set_u32("PARENTAL_LEVEL", 5);
    sfo.set_string("SAVEDATA_DETAIL", "detail", 1024);
    sfo.set_string("SAVEDATA_DIRECTORY", "ABCD12345DATA01", 64);
    sfo.set_bytes("SAVEDATA_FILE_LIST", Bytes(3168, 0), 3168);
    sfo.set_bytes("SAVEDATA_PARAMS", Bytes(128, 0), 128);
    sfo.set_string("SAVEDATA_TITLE", "save title", 128);
    sfo.set_string("TITLE", "title", 128);
    return sfo;
}

TEST(ParamSfo, SaveLayoutOfEightKeys) {
    const ParamSfo sfo = save_param_sfo();
    const Bytes image = sfo.serialize();
    // The data table starts at 264 and the slots take their maximum lengths: 4 + 4 + 1024 + 64 +
    // 3168 + 128 + 128 + 128 = 4648, and 264 + 4648 = 4912.
    ASSERT_EQ(image.size(), 4912u);
    EXPECT_EQ(load32(image, 0), 0x46535000u);
    EXPECT_EQ(load32(image, 4), 0x00000101u);
    // 20 header bytes and eight records of 16 put the key table at 148. The keys with their NULs
    // take 115 bytes, ending at 263, and the data table starts at the next multiple of 4, 264.
    EXPECT_EQ(load32(image, 8), 148u);
    EXPECT_EQ(load32(image, 12), 264u);
    EXPECT_EQ(load32(image, 16), 8u);
    // The five slots before it take 4 + 4 + 1024 + 64 + 3168 = 4264 bytes after 264.
    EXPECT_EQ(sfo.data_offset("SAVEDATA_PARAMS"), 4528u);
    EXPECT_EQ(sfo.data_offset("CATEGORY"), 264u);
    EXPECT_FALSE(sfo.data_offset("MISSING"));
    // Keys in map order, each with its NUL, from the key table on.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + 148)), "CATEGORY");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + 148 + 9)), "PARENTAL_LEVEL");
    // The index record of SAVEDATA_PARAMS (sixth) points at its slot.
    EXPECT_EQ(load32(image, 20 + 16 * 5 + 12), 4528u - 264u);
}

TEST(ParamSfo, RoundTripKeepsEveryEntry) {
    ParamSfo sfo = save_param_sfo();
    // Uses 2 of 8 bytes, so the comparison of data shows that parsing returns the used length and
    // not the padded slot.
    sfo.set_bytes("SHORT", Bytes{1, 2}, 8);
    const auto parsed = ParamSfo::parse(sfo.serialize());
    ASSERT_TRUE(parsed);
    // Equal counts, together with the lookup of each key below, rule out extra entries in the
    // parsed copy.
    ASSERT_EQ(parsed->entries().size(), sfo.entries().size());
    for (const auto& [key, entry] : sfo.entries()) {
        const auto& other = parsed->entries().at(key);
        EXPECT_EQ(other.format, entry.format) << key;
        EXPECT_EQ(other.max_length, entry.max_length) << key;
        EXPECT_EQ(other.data, entry.data) << key;
    }
    EXPECT_EQ(parsed->get_string("TITLE"), "title");
    EXPECT_EQ(parsed->get_u32("PARENTAL_LEVEL"), 5u);
}

TEST(ParamSfo, SettersCutAndGettersSeeOnlyTheirFormat) {
    ParamSfo sfo;
    sfo.set_string("TITLE", std::string(200, 'x'), 128);
    // 200 characters are cut to the 128-byte maximum with the last byte kept for the NUL, which
    // leaves 127 of text.
    EXPECT_EQ(sfo.entries().at("TITLE").data.size(), 128u);
    EXPECT_EQ(sfo.get_string("TITLE"), std::string(127, 'x'));

    sfo.set_bytes("LONG", Bytes(10, 7), 4);
    EXPECT_EQ(sfo.entries().at("LONG").data, Bytes(4, 7));
    sfo.set_bytes("SHORT", Bytes{1, 2}, 8);
    // A short value is not padded in memory; the zeros appear when the entry is serialized.
    EXPECT_EQ(sfo.entries().at("SHORT").data, (Bytes{1, 2}));

    sfo.set_u32("NUMBER", 0x12345678);
    // Asking for the wrong format gives an empty optional, not a reinterpretation of the bytes.
    EXPECT_FALSE(sfo.get_u32("TITLE"));
    EXPECT_FALSE(sfo.get_string("NUMBER"));
    EXPECT_FALSE(sfo.get_bytes("NUMBER"));
    EXPECT_EQ(sfo.get_u32("NUMBER"), 0x12345678u);

    // A setter replaces an entry of another format.
    sfo.set_string("NUMBER", "now text", 16);
    EXPECT_FALSE(sfo.get_u32("NUMBER"));
    EXPECT_EQ(sfo.get_string("NUMBER"), "now text");

    // Slot of the short binary entry: used 2, maximum 8, six zero bytes after.
    ParamSfo single;
    single.set_bytes("K", Bytes{0xAA, 0xBB}, 8);
    const Bytes image = single.serialize();
    // Header, one record, the key "K" with its NUL padded from 2 to 4 bytes, and the full 8-byte
    // slot.
    ASSERT_EQ(image.size(), 20u + 16 + 4 + 8);
    EXPECT_EQ(load32(image, 24), 2u);
    EXPECT_EQ(load32(image, 28), 8u);
    EXPECT_EQ(Bytes(image.end() - 8, image.end()), (Bytes{0xAA, 0xBB, 0, 0, 0, 0, 0, 0}));
}

TEST(ParamSfo, EmptyMap) {
    const Bytes image = ParamSfo().serialize();
    ASSERT_EQ(image.size(), 20u);
    // With no records and no keys, both tables start right after the header.
    EXPECT_EQ(load32(image, 8), 20u);
    EXPECT_EQ(load32(image, 12), 20u);
    EXPECT_EQ(load32(image, 16), 0u);

    // Any offsets and version with a count of 0 parse to nothing at all.
    Bytes odd = header(0xFFFFFFFF, 0x12345678, 0, 20);
    // Changes the low byte of the version, which the parser must not object to.
    odd[4] = 0x99;
    const auto parsed = ParamSfo::parse(odd);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->entries().empty());
}

TEST(ParamSfo, AcceptedOddities) {
    // A key that runs to the end of the image without a NUL.
    Bytes image = header(40, 36, 1, 44);
    // The data sits at 36 to 39, ahead of the keys at 40 to 43, so the end of the image is what
    // ends the key.
    record(image, 0, 0, ParamSfo::kFormatBinary, 4, 4, 0);
    std::memcpy(image.data() + 36, "\1\2\3\4", 4);
    std::memcpy(image.data() + 40, "KEYS", 4);
    auto parsed = ParamSfo::parse(image);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->get_bytes("KEYS")->size(), 4u);

    // The later of two records with the same key wins, whole.
    image = header(52, 60, 2, 72);
    // Both records point at the same key. The first has its data at 60, the second at 60 + 4 = 64,
    // and format, maximum and value must all come from the second.
    record(image, 0, 0, ParamSfo::kFormatBinary, 2, 4, 0);
    record(image, 1, 0, ParamSfo::kFormatU32, 4, 8, 4);
    std::memcpy(image.data() + 52, "DUP", 4);
    store32(image, 64, 77);
    parsed = ParamSfo::parse(image);
    ASSERT_TRUE(parsed);
    const auto& entry = parsed->entries().at("DUP");
    EXPECT_EQ(entry.format, ParamSfo::kFormatU32);
    EXPECT_EQ(entry.max_length, 8u);
    EXPECT_EQ(parsed->get_u32("DUP"), 77u);

    // The key offset wraps modulo 2^32 as the format's 32-bit sum does.
    image = header(0xFFFFFFF0, 40, 1, 48);
    record(image, 0, 0x0034, ParamSfo::kFormatBinary, 0, 0, 0);  // 0xFFFFFFF0 + 0x34 = 0x24
    // 36 is the first byte after the header and one record; the three bytes include the NUL.
    std::memcpy(image.data() + 36, "WR", 3);
    parsed = ParamSfo::parse(image);
    ASSERT_TRUE(parsed);
    // The entry has no data, yet it exists, so the getter must return an empty value and not a
    // missing one.
    EXPECT_TRUE(parsed->get_bytes("WR"));
}

TEST(ParamSfo, MalformedImagesAreRejected) {
    struct Case {
        const char* name;
        Bytes image;
    };
    // Makes a 48-byte image with one record, the key at 36 and room for data from 40 to 47, so
    // that a row can push one field out of range.
    auto with_record = [](std::uint32_t key_table, std::uint32_t data_table, std::uint16_t key_offset,
                          std::uint32_t used, std::uint32_t max_length, std::uint32_t data_offset) {
        Bytes image = header(key_table, data_table, 1, 48);
        record(image, 0, key_offset, ParamSfo::kFormatBinary, used, max_length, data_offset);
        std::memcpy(image.data() + 36, "KEY", 4);
        return image;
    };
    Bytes bad_magic = header(20, 20, 0, 20);
    bad_magic[1] = 'X';
    // Two records would end at 20 + 32 = 52, past 48. 0x10000000 records of 16 bytes are 2^32
    // bytes, which is 0 in 32 bits. A key at 36 + 12 = 48 starts at the end, and data at 40 + 8
    // with 4 bytes ends at 52. 0xFFFFFFF0 + 0x20 would wrap to 0x10, inside the image, so that sum
    // needs more than 32 bits.
    const Case cases[] = {
        {"shorter than the header", Bytes(19, 0)},
        {"wrong magic", bad_magic},
        {"count beyond the image", header(20, 20, 2, 48)},
        {"huge count that wraps in 32 bits", header(20, 20, 0x10000000, 48)},
        {"largest count", header(20, 20, 0xFFFFFFFF, 48)},
        {"key beyond the end", with_record(36, 40, 12, 0, 0, 0)},
        {"data beyond the end", with_record(36, 40, 0, 4, 4, 8)},
        {"data offset that would wrap in 32 bits", with_record(36, 0xFFFFFFF0, 0, 4, 4, 0x20)},
        {"used length above the maximum", with_record(36, 40, 0, 5, 4, 0)},
    };
    for (const Case& c : cases) EXPECT_FALSE(ParamSfo::parse(c.image)) << c.name;

    // The boundary cases next to them are fine.
    EXPECT_TRUE(ParamSfo::parse(with_record(36, 40, 0, 8, 8, 0)));
    // 40 + 4 + 4 = 48, and the row before gives 40 + 8 = 48: data may end exactly where the image
    // ends.
    EXPECT_TRUE(ParamSfo::parse(with_record(36, 40, 0, 4, 4, 4)));
}

}  // namespace
