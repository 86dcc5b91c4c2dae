#pragma once
// Folders reached through open handles. Every name below a handle is one path
// component, opened relative to that handle without following symbolic links,
// so a link planted or swapped in after a check can never lead elsewhere:
// opening a link fails, and removal unlinks the link itself.
//
// Trees are walked one folder at a time: however deep a tree is, a walk holds
// two or three folders open per side and no host stack per level. Going back
// up, a walk checks that the parent it reaches is the folder it came from, so
// a folder moved away during the walk never leads it out of its tree.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kelvra2::platform {

enum class EntryKind { missing, regular, directory, symlink, other };

struct EntryInfo {
    EntryKind kind = EntryKind::missing;
    std::uint64_t size = 0;
    // Last modification, seconds since the epoch (UTC).
    std::int64_t modified_seconds = 0;
};

class Directory {
public:
    Directory() = default;
    ~Directory();
    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&& other) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    // Opens a folder by host path. Links in this path are followed: it is the
    // user's own choice of location.
    static std::error_code open(const std::string& path, Directory& out);
    // As open, creating the folder and its missing parents first.
    static std::error_code open_or_create(const std::string& path, Directory& out);

    bool valid() const { return fd_ >= 0; }

    // Opens the child folder `name`; a link there fails with ELOOP (or
    // ENOTDIR), a non-folder with ENOTDIR.
    std::error_code open_child(std::string_view name, Directory& out) const;
    // Creates the child folder when it is missing (mkdir is exclusive, so a
    // planted link is never followed), then opens it as open_child does.
    std::error_code create_child(std::string_view name, Directory& out) const;
    // Creates a new, uniquely named child folder whose name starts with
    // prefix, and returns its name.
    std::error_code create_unique_child(std::string_view prefix, std::string& name, Directory& out) const;

    // What the child is, without following a link.
    EntryInfo stat_child(std::string_view name) const;
    // The names of every entry except "." and "..", in no particular order.
    std::error_code list(std::vector<std::string>& names) const;

    // Reads the regular file `name` whole. A link fails with ELOOP, a larger
    // file than max_size with EFBIG before anything is allocated for it.
    std::error_code read_file(std::string_view name, std::uint64_t max_size, std::vector<std::uint8_t>& bytes) const;
    // Writes bytes to an exclusively created temporary file in this folder,
    // flushes it, renames it over `name` and flushes the folder. On failure
    // `name` is untouched and the temporary file removed.
    std::error_code replace_file(std::string_view name, std::span<const std::uint8_t> bytes) const;
    // Gives the regular file `name` of source a second name in this folder
    // (same file system); falls back to a flushed copy where the file system
    // has no hard links.
    std::error_code link_file_from(const Directory& source, std::string_view name) const;
    // Recreates the child `name` of source here without following links:
    // regular files as in link_file_from, folders with everything below them
    // (flushed to disk), links as links with the same target text. Other
    // kinds of entry are skipped.
    std::error_code link_tree_from(const Directory& source, std::string_view name) const;

    // Swaps the two children atomically when both exist; renames from onto
    // to when `to` is missing. Fails with ENOTSUP where the file system
    // cannot swap.
    std::error_code exchange_children(std::string_view from, std::string_view to) const;
    // Renames from to `to` without replacing; EEXIST when `to` exists.
    std::error_code rename_child(std::string_view from, std::string_view to) const;
    // Renames the child to a new unique name that starts with prefix.
    std::error_code move_aside(std::string_view name, std::string_view prefix, std::string& new_name) const;

    // Removes the child and, for a folder, everything below it, never
    // following a link. removed counts the objects removed (also on failure).
    std::error_code remove_tree(std::string_view name, std::uint64_t& removed) const;

    // Flushes the folder's entries to disk.
    std::error_code sync() const;

    // Takes the advisory lock on this folder that cooperating processes take
    // before they change it, waiting at most `wait` for another holder to let
    // go (EWOULDBLOCK then). The lock belongs to this handle and ends when it
    // closes, or when its process ends in any way. A file system without such
    // locks gives ENOLCK or ENOTSUP.
    std::error_code lock_exclusive(std::chrono::milliseconds wait) const;

private:
    // Which folder a handle reaches, to recognise it again.
    struct FolderId {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool operator==(const FolderId&) const = default;
    };

    explicit Directory(int fd) : fd_(fd) {}
    void reset();
    std::error_code id(FolderId& out) const;
    // Opens this folder's parent and checks that it is the folder `expected`.
    std::error_code open_parent(const FolderId& expected, Directory& out) const;
    // Copies a regular file or a link of source here, as link_tree_from does.
    std::error_code link_leaf_from(const Directory& source, std::string_view name, EntryKind kind) const;
    // Removes everything below this folder; the folder itself stays.
    std::error_code remove_contents(std::uint64_t& removed) const;

    int fd_ = -1;
};

}  // namespace kelvra2::platform
