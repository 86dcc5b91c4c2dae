#pragma once
// Decoded GE textures by the 64-bit key of their parameters and guest bytes.
// A key is only ever looked up, never re-checked: a changed texture gets a
// new key. The cache never evicts single entries; it is emptied whole before
// an insertion once it holds more than kTextureCacheLimit entries, or when
// the new texture would take its decoded texels past kTextureCacheBytes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

namespace kelvra2::gpu {

inline constexpr std::size_t kTextureCacheLimit = 2048;
// All of the PSP's memory as 4-bit textures decodes to about this much, so a
// game's textures in use fit many times over; without it 2,049 textures of
// 4 MiB each would hold 8 GiB.
inline constexpr std::uint64_t kTextureCacheBytes = std::uint64_t{256} << 20;

template <typename View>
class TextureCache {
public:
    const View* find(std::uint64_t key) const {
        const auto found = entries_.find(key);
        return found == entries_.end() ? nullptr : &found->second.view;
    }

    // bytes: what the view's texels take.
    const View& insert(std::uint64_t key, View view, std::uint64_t bytes) {
        if (entries_.size() > kTextureCacheLimit || bytes_ + bytes > kTextureCacheBytes) clear();
        auto found = entries_.find(key);
        if (found == entries_.end()) {
            found = entries_.emplace(key, Entry{std::move(view), bytes}).first;
        } else {
            bytes_ -= found->second.bytes;
            found->second = Entry{std::move(view), bytes};
        }
        bytes_ += bytes;
        return found->second.view;
    }

    std::size_t size() const { return entries_.size(); }
    std::uint64_t bytes() const { return bytes_; }
    void clear() {
        entries_.clear();
        bytes_ = 0;
    }

private:
    struct Entry {
        View view;
        std::uint64_t bytes = 0;
    };
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t bytes_ = 0;
};

}  // namespace kelvra2::gpu
