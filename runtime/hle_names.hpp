#pragma once
// PSP names of the system functions that messages name instead of their NID.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quennivar {

struct HleNameEntry {
    std::string module;
    std::uint32_t nid;
    std::string name;
};

// "Module:0xNNNNNNNN" (one colon; the function registry's names use two).
std::string hle_key(std::string_view module, std::uint32_t nid);

class HleNameTable {
public:
    // The table with every known name.
    HleNameTable();

    // Stores the entry under its key, replacing one already there.
    void insert(std::string module, std::uint32_t nid, std::string name);
    // The function's name; module names are compared exactly, case included.
    std::optional<std::string> find_name(std::string_view module, std::uint32_t nid) const;
    std::size_t size() const { return entries_.size(); }

private:
    std::unordered_map<std::string, HleNameEntry> entries_;
};

}  // namespace quennivar
