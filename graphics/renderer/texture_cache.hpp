#pragma once
// Decoded GE textures by the 64-bit key of their parameters and guest bytes.
// A key is only ever looked up, never re-checked: a changed texture gets a
// new key. The cache never evicts single entries; once it holds more than
// kTextureCacheLimit entries it is emptied whole before the next insertion.

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

namespace kelvra2::gpu {

inline constexpr std::size_t kTextureCacheLimit = 2048;

template <typename View>
class TextureCache {
public:
    const View* find(std::uint64_t key) const {
        const auto found = entries_.find(key);
        return found == entries_.end() ? nullptr : &found->second;
    }

    const View& insert(std::uint64_t key, View view) {
        if (entries_.size() > kTextureCacheLimit) entries_.clear();
        return entries_.insert_or_assign(key, std::move(view)).first->second;
    }

    std::size_t size() const { return entries_.size(); }
    void clear() { entries_.clear(); }

private:
    std::map<std::uint64_t, View> entries_;
};

}  // namespace kelvra2::gpu
