/*
 * Works on the file system relative to an open folder descriptor, one name at a time, so that
 * renaming a folder higher up the path does not redirect work already under way. Names of children
 * are checked to be a single component, and a link found in a child's place is not followed. New
 * file content is written under a temporary name and renamed once it is complete. Copying and
 * removing a tree keep a handle on the current folder instead of one per level, and climb back
 * through the parent entry, compared with the identity recorded on the way down. Output handles
 * change only on success.
 */
#include "platform/system/directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "platform/system/posix_io.hpp"
#include "platform/system/unique_name.hpp"

namespace kelvra2::platform {
namespace {

using posix::last_error;
using posix::make_error;
using posix::read_all;
using posix::write_all;
using Fd = posix::FileDescriptor;

// A name below a handle must be exactly one component.
bool single_component(std::string_view name) {
    // A slash would let the name reach into other folders. A NUL would cut it short at the system
    // call: the five characters of "ab", NUL, "cd" would act on "ab".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

EntryKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::regular;
    if (S_ISDIR(mode)) return EntryKind::directory;
    if (S_ISLNK(mode)) return EntryKind::symlink;
    return EntryKind::other;
}

// Opens `name` below dir as a regular file for reading, never following a
// link and never blocking on a device or pipe.
std::error_code open_regular(int dir, std::string_view name, Fd& file, struct stat& info) {
    if (!single_component(name)) return make_error(EINVAL);
    const std::string component(name);
    Fd opened(::openat(dir, component.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!opened.valid()) return last_error();
    // The checks look at the opened descriptor, not at the name again, so the file that was
    // checked is the one that will be read even if the name is replaced meanwhile.
    if (::fstat(opened.get(), &info) != 0) return last_error();
    if (S_ISDIR(info.st_mode)) return make_error(EISDIR);
    if (!S_ISREG(info.st_mode)) return make_error(EINVAL);
    // The caller's descriptor is set only here; on the error paths above, opened closes the file
    // itself.
    file.reset(opened.release());
    return {};
}

// Creates an exclusive temporary file beside `name` in dir.
std::error_code create_temporary(int dir, std::string_view name, std::string& temporary, Fd& file) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        temporary = temporary_name(name);
        // O_EXCL makes the call fail when the name exists, so the file is new and belongs to this
        // call. EEXIST therefore just means another name is drawn, up to 16 times; other errors
        // end the loop at once.
        const int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            file.reset(fd);
            return {};
        }
        if (errno != EEXIST) return last_error();
    }
    return make_error(EEXIST);
}

// Flushes and closes a written temporary file and renames it over name;
// removes it on any failure.
std::error_code commit_temporary(int dir, Fd& file, const std::string& temporary, std::string_view name) {
    std::error_code error;
    // The content has to reach the disk before the rename does. The other way round, a crash could
    // leave the final name pointing at a file whose data was never written.
    if (::fsync(file.get()) != 0) error = last_error();
    // The file is closed even when the flush failed, and the first error is the one kept. Closing
    // can itself report a failed write, which also has to stop the rename.
    if (file.close() != 0 && !error) error = last_error();
    const std::string target(name);
    // Both names are in the same folder, so the rename replaces an existing target in one step: a
    // reader opens either the old file or the complete new one.
    if (!error && ::renameat(dir, temporary.c_str(), dir, target.c_str()) != 0) error = last_error();
    if (error) {
        ::unlinkat(dir, temporary.c_str(), 0);
        return error;
    }
    // Makes the new directory entry itself durable. An error from here on comes after the rename,
    // so the new content is already visible under the name and there is no temporary file left to
    // remove.
    if (::fsync(dir) != 0) return last_error();
    return {};
}

}  // namespace

Directory::~Directory() { reset(); }

// A descriptor of -1 marks a handle that owns nothing; the moved-from object is left that way, so
// the descriptor is closed once.
Directory::Directory(Directory&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Directory::reset() {
    // Closing also gives up a lock taken with lock_exclusive, as long as no duplicate of the
    // descriptor is open elsewhere.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::error_code Directory::open(const std::string& path, Directory& out) {
    // Links in the path are followed here, unlike in open_child: the path comes from the caller as
    // a whole, and only what lies below the handle is held to single names.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    out = Directory(fd);
    return {};
}

std::error_code Directory::open_or_create(const std::string& path, Directory& out) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return error;
    return open(path, out);
}

std::error_code Directory::open_child(std::string_view name, Directory& out) const {
    if (!single_component(name)) return make_error(EINVAL);
    const std::string component(name);
    const int fd = ::openat(fd_, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return last_error();
    out = Directory(fd);
    return {};
}

std::error_code Directory::create_child(std::string_view name, Directory& out) const {
    if (!single_component(name)) return make_error(EINVAL);
    const std::string component(name);
    // A folder that already exists is accepted. If the name belongs to a file or a link instead,
    // open_child refuses it, so success still means a real folder.
    if (::mkdirat(fd_, component.c_str(), 0755) != 0 && errno != EEXIST) return last_error();
    return open_child(name, out);
}

std::error_code Directory::create_unique_child(std::string_view prefix, std::string& name, Directory& out) const {
    for (int attempt = 0; attempt < 16; ++attempt) {
        name = std::string(prefix) + random_name_suffix();
        if (!single_component(name)) return make_error(EINVAL);
        // Unlike create_child, this takes EEXIST as a reason to draw another suffix, so the folder
        // returned was made by this call. The name is checked after the suffix is added, which
        // also covers a prefix holding a slash.
        if (::mkdirat(fd_, name.c_str(), 0755) == 0) return open_child(name, out);
        if (errno != EEXIST) return last_error();
    }
    return make_error(EEXIST);
}

EntryInfo Directory::stat_child(std::string_view name) const {
    EntryInfo info;
    if (!single_component(name)) return info;
    const std::string component(name);
    struct stat st {};
    // Any failure, not just an absent entry, returns the untouched default info. Callers that need
    // the cause have to get it from the operation that follows.
    if (::fstatat(fd_, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return info;
    info.kind = kind_of(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.modified_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    return info;
}

std::error_code Directory::list(std::vector<std::string>& names) const {
    names.clear();
    // A fresh open file description, so listing never moves this handle.
    const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        // The error is taken before close, which may overwrite errno. Once fdopendir has succeeded
        // the stream owns the descriptor, and closedir closes it.
        const std::error_code error = last_error();
        ::close(fd);
        return error;
    }
    std::error_code error;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Clearing it before each call is what tells the two apart. After an error, names keeps
        // the entries read so far.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) error = last_error();
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(stream);
    return error;
}

std::error_code Directory::read_file(std::string_view name, std::uint64_t max_size,
                                     std::vector<std::uint8_t>& bytes) const {
    bytes.clear();
    Fd file(-1);
    struct stat info {};
    if (auto error = open_regular(fd_, name, file, info)) return error;
    // The size is tested before the reserve, so an oversized file costs no memory. The limit is
    // passed to read_all as well, because the file can grow after it was measured.
    if (static_cast<std::uint64_t>(info.st_size) > max_size) return make_error(EFBIG);
    std::vector<std::uint8_t> content;
    content.reserve(static_cast<std::size_t>(info.st_size));
    if (auto error = read_all(file.get(), max_size, content)) return error;
    // The caller's buffer is filled only after the whole read has succeeded; after any error it is
    // empty.
    bytes = std::move(content);
    return {};
}

std::error_code Directory::replace_file(std::string_view name, std::span<const std::uint8_t> bytes) const {
    if (!single_component(name)) return make_error(EINVAL);
    std::string temporary;
    Fd file(-1);
    if (auto error = create_temporary(fd_, name, temporary, file)) return error;
    if (auto error = write_all(file.get(), bytes)) {
        ::unlinkat(fd_, temporary.c_str(), 0);
        return error;
    }
    return commit_temporary(fd_, file, temporary, name);
}

std::error_code Directory::link_file_from(const Directory& source, std::string_view name) const {
    if (!single_component(name)) return make_error(EINVAL);
    // Only regular files are linked; a link, folder, device or absent name gives EINVAL.
    if (source.stat_child(name).kind != EntryKind::regular) return make_error(EINVAL);
    const std::string component(name);
    // Without AT_SYMLINK_FOLLOW linkat never follows a link.
    if (::linkat(source.fd_, component.c_str(), fd_, component.c_str(), 0) == 0) return {};
    // These errors mean that a hard link cannot be made here, for example across file systems or
    // past the link limit, and the content is copied instead. Others, such as EEXIST for a taken
    // name, are final. A hard link shares its content with the source, so writing in place through
    // one name changes both, whereas replace_file gives its name a new file.
    if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != ENOTSUP) return last_error();

    Fd input(-1);
    struct stat info {};
    if (auto error = open_regular(source.fd_, name, input, info)) return error;
    std::string temporary;
    Fd output(-1);
    if (auto error = create_temporary(fd_, name, temporary, output)) return error;
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(input.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        std::error_code error;
        if (n < 0)
            error = last_error();
        else if (n > 0)
            error = write_all(output.get(), {chunk, static_cast<std::size_t>(n)});
        if (error) {
            ::unlinkat(fd_, temporary.c_str(), 0);
            return error;
        }
        // A read of 0 bytes is the end of the file. The copy then goes through the same flush and
        // rename as replace_file, so a partial copy does not appear under the final name.
        if (n == 0) break;
    }
    return commit_temporary(fd_, output, temporary, name);
}

std::error_code Directory::link_leaf_from(const Directory& source, std::string_view name, EntryKind kind) const {
    switch (kind) {
        case EntryKind::regular: return link_file_from(source, name);
        case EntryKind::symlink: {
            const std::string component(name);
            std::string target(4096, '\0');
            const ssize_t length = ::readlinkat(source.fd_, component.c_str(), target.data(), target.size());
            if (length < 0) return last_error();
            // readlinkat cuts a long target without an error, so a result that fills the buffer
            // may be incomplete and is refused. The longest target accepted is 4095 bytes.
            if (static_cast<std::size_t>(length) >= target.size()) return make_error(ENAMETOOLONG);
            target.resize(static_cast<std::size_t>(length));
            if (::symlinkat(target.c_str(), fd_, component.c_str()) != 0) return last_error();
            return {};
        }
        // Devices, pipes, sockets and entries that have vanished are passed over and count as
        // success. Folders are handled by link_tree_from before it gets here.
        default: return {};
    }
}

std::error_code Directory::link_tree_from(const Directory& source, std::string_view name) const {
    if (!single_component(name)) return make_error(EINVAL);
    const EntryKind kind = source.stat_child(name).kind;
    if (kind != EntryKind::directory) return link_leaf_from(source, name, kind);

    // One level of the walk: the folders it goes back up to, and the
    // subfolders still to copy.
    struct Level {
        FolderId source_parent;
        FolderId target_parent;
        std::vector<std::string> folders;
    };
    // Copies the files and links of one folder and lists its subfolders.
    const auto copy_level = [](const Directory& from, const Directory& to, std::vector<std::string>& folders) {
        std::vector<std::string> names;
        if (auto error = from.list(names)) return error;
        for (const std::string& entry : names) {
            const EntryKind entry_kind = from.stat_child(entry).kind;
            if (entry_kind == EntryKind::directory) {
                folders.push_back(entry);
            } else if (auto error = to.link_leaf_from(from, entry, entry_kind)) {
                return error;
            }
        }
        return std::error_code();
    };

    Directory from, to;
    if (auto error = source.open_child(name, from)) return error;
    if (auto error = create_child(name, to)) return error;
    // The first level stands for the top folder and is not popped; its parent identities stay
    // unset because the walk does not climb above it.
    std::vector<Level> levels(1);
    if (auto error = copy_level(from, to, levels.back().folders)) return error;
    bool nested = false;
    for (;;) {
        if (!levels.back().folders.empty()) {
            // The name is moved out before levels grows, since push_back may relocate the
            // elements. Subfolders are taken from the back, so the last one listed is copied
            // first.
            const std::string next = std::move(levels.back().folders.back());
            levels.back().folders.pop_back();
            Level level;
            // Records where to return to while from and to still refer to the parents. With a/b,
            // the identities of both copies of a are stored in the level of b, and from and to
            // then move on to b.
            if (auto error = from.id(level.source_parent)) return error;
            if (auto error = to.id(level.target_parent)) return error;
            Directory from_child, to_child;
            if (auto error = from.open_child(next, from_child)) return error;
            if (auto error = to.create_child(next, to_child)) return error;
            from = std::move(from_child);
            to = std::move(to_child);
            levels.push_back(std::move(level));
            nested = true;
            if (auto error = copy_level(from, to, levels.back().folders)) return error;
            continue;
        }
        if (levels.size() == 1) {
            // One flush of the file system covers a whole nested tree, where a
            // flush per folder would cost a disk round trip per level.
            if (!nested) return to.sync();
            if (::syncfs(to.fd_) != 0) return last_error();
            return {};
        }
        const Level done = std::move(levels.back());
        levels.pop_back();
        Directory from_parent, to_parent;
        // A parent that is no longer the recorded one ends the copy with ESTALE, so nothing more
        // is written in the wrong place. As with the other errors, what has been copied so far
        // stays.
        if (auto error = from.open_parent(done.source_parent, from_parent)) return error;
        if (auto error = to.open_parent(done.target_parent, to_parent)) return error;
        from = std::move(from_parent);
        to = std::move(to_parent);
    }
}

std::error_code Directory::exchange_children(std::string_view from, std::string_view to) const {
    if (!single_component(from) || !single_component(to)) return make_error(EINVAL);
    // An exchange needs both names to exist. With nothing under the target name, the plain rename
    // gives the same end result.
    if (stat_child(to).kind == EntryKind::missing) return rename_child(from, to);
    const std::string a(from), b(to);
    if (::renameat2(fd_, a.c_str(), fd_, b.c_str(), RENAME_EXCHANGE) == 0) return {};
    // The kernel or the file system does not know the exchange flag. There is no substitute by
    // several renames, so the caller gets ENOTSUP with both entries unchanged.
    if (errno == EINVAL || errno == ENOSYS) return make_error(ENOTSUP);
    return last_error();
}

std::error_code Directory::rename_child(std::string_view from, std::string_view to) const {
    if (!single_component(from) || !single_component(to)) return make_error(EINVAL);
    const std::string a(from), b(to);
    // With this flag the kernel tests for an existing target and renames in one step, and EEXIST
    // comes back instead of a replacement.
    if (::renameat2(fd_, a.c_str(), fd_, b.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return last_error();
    // The file system cannot refuse a replacement itself: check first.
    if (stat_child(to).kind != EntryKind::missing) return make_error(EEXIST);
    if (::renameat(fd_, a.c_str(), fd_, b.c_str()) != 0) return last_error();
    return {};
}

std::error_code Directory::move_aside(std::string_view name, std::string_view prefix, std::string& new_name) const {
    for (int attempt = 0; attempt < 16; ++attempt) {
        new_name = std::string(prefix) + random_name_suffix();
        const std::error_code error = rename_child(name, new_name);
        // Success has the value 0 and leaves here too; only a taken name leads to another attempt.
        // new_name is then the name now in use.
        if (error.value() != EEXIST) return error;
    }
    return make_error(EEXIST);
}

std::error_code Directory::remove_tree(std::string_view name, std::uint64_t& removed) const {
    if (!single_component(name)) return make_error(EINVAL);
    const std::string component(name);
    const EntryInfo info = stat_child(name);
    if (info.kind == EntryKind::missing) return make_error(ENOENT);
    if (info.kind == EntryKind::directory) {
        Directory child;
        const std::error_code opened = open_child(name, child);
        // Swapped for something else since the check: remove that instead.
        if (opened && opened.value() != ELOOP && opened.value() != ENOTDIR) return opened;
        if (!opened) {
            // The contents go first, because a folder can be removed only when empty. On an error
            // the folder stays, and removed still counts what went before it: the count is added
            // to, not reset, and a folder with two files adds 3.
            if (auto error = child.remove_contents(removed)) return error;
            if (::unlinkat(fd_, component.c_str(), AT_REMOVEDIR) != 0) return last_error();
            ++removed;
            return {};
        }
    }
    if (::unlinkat(fd_, component.c_str(), 0) != 0) return last_error();
    ++removed;
    return {};
}

std::error_code Directory::remove_contents(std::uint64_t& removed) const {
    // One folder of the walk: its name in its parent, the parent it goes back
    // up to, and what in it could not be removed (skipped from then on).
    struct Level {
        std::string name;
        FolderId parent;
        // Without this set the walk would not end: an entry that cannot be removed turns up in
        // each new listing and would be tried again.
        std::set<std::string> stuck;
        // Set when a listing failed, so unseen entries may remain and removing the folder is not
        // attempted.
        bool unlisted = false;
    };
    // The walk moves its handle down and up, so it starts from a descriptor of its own and leaves
    // this object's alone.
    const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    Directory current(fd);
    std::vector<Level> levels(1);  // this folder, which stays
    std::error_code first_error;
    const auto note = [&](std::error_code error) {
        // Failures do not stop the removal of other entries; the first one is kept, as later ones
        // are often its consequence.
        if (!first_error) first_error = error;
    };
    const auto unlink_entry = [&](const std::string& entry, int flags) {
        if (::unlinkat(current.fd_, entry.c_str(), flags) == 0) {
            ++removed;
        } else {
            note(last_error());
            levels.back().stuck.insert(entry);
        }
    };

    for (;;) {
        // Files go at once; the first subfolder is entered, and this folder
        // is listed again when the walk comes back to it.
        std::vector<std::string> names;
        if (auto error = current.list(names)) {
            note(error);
            levels.back().unlisted = true;
        }
        std::optional<std::string> folder;
        for (const std::string& entry : names) {
            if (levels.back().stuck.contains(entry)) continue;
            const EntryKind kind = current.stat_child(entry).kind;
            if (kind == EntryKind::directory) {
                // Just one subfolder is entered per listing. A folder with three removable
                // subfolders and no failures is therefore listed four times, the last time to find
                // nothing left.
                if (!folder) folder = entry;
            } else if (kind != EntryKind::missing) {
                unlink_entry(entry, 0);
            }
        }
        if (folder) {
            Directory child;
            const std::error_code opened = current.open_child(*folder, child);
            if (opened.value() == ELOOP || opened.value() == ENOTDIR) {
                unlink_entry(*folder, 0);  // swapped for something else since the listing
            } else if (opened) {
                note(opened);
                levels.back().stuck.insert(*folder);
            } else {
                Level level{*folder, {}, {}, false};
                // Without the parent's identity the way back could not be checked, so this ends
                // the whole walk instead of being noted and skipped.
                if (auto error = current.id(level.parent)) return error;
                levels.push_back(std::move(level));
                current = std::move(child);
            }
            continue;
        }
        // Back at the starting folder with no subfolder left to enter: the result is the first
        // failure noted, or success.
        if (levels.size() == 1) return first_error;

        const Level done = std::move(levels.back());
        levels.pop_back();
        Directory parent;
        // The walk has lost its place if this fails, and going on could delete entries in an
        // unrelated folder.
        if (auto error = current.open_parent(done.parent, parent)) return error;
        current = std::move(parent);
        if (done.stuck.empty() && !done.unlisted) {
            unlink_entry(done.name, AT_REMOVEDIR);
        } else {
            // A folder that still holds something cannot be removed, so it is marked in its parent
            // without a further error. If x in a/b cannot be deleted, b is stuck in a, then a in
            // the top folder, and the error returned is the one from x, if it came first.
            levels.back().stuck.insert(done.name);
        }
    }
}

std::error_code Directory::sync() const {
    if (::fsync(fd_) != 0) return last_error();
    return {};
}

std::error_code Directory::lock_exclusive(std::chrono::milliseconds wait) const {
    using Clock = std::chrono::steady_clock;
    // The steady clock keeps the deadline unaffected by changes to the system time.
    const Clock::time_point give_up = Clock::now() + wait;
    std::chrono::milliseconds pause(1);
    for (;;) {
        // The lock belongs to the open descriptor and lasts until that is closed, so this object
        // has to be kept for as long as the lock is needed; moving it keeps the lock.
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return {};
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return last_error();
        // The deadline is tested after an attempt, so a wait of 0 still tries once. Ignoring
        // overhead, a wait of 10 ms tries at 0, 1, 3, 7 and 15 ms and then gives up: the pause
        // doubles up to 16 ms and is not shortened to fit the deadline.
        if (Clock::now() >= give_up) return make_error(EWOULDBLOCK);
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
}

std::error_code Directory::id(FolderId& out) const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return last_error();
    // Device and inode number together identify a folder whatever its name or path, so a rename
    // does not change the result.
    out = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    return {};
}

std::error_code Directory::open_parent(const FolderId& expected, Directory& out) const {
    // The parent entry leads to wherever the folder is now, not where it was when the walk entered
    // it, hence the comparison below before the handle is passed on.
    const int fd = ::openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    Directory parent(fd);
    FolderId found;
    if (auto error = parent.id(found)) return error;
    // Moved elsewhere while the walk was below it.
    if (!(found == expected)) return make_error(ESTALE);
    out = std::move(parent);
    return {};
}

}  // namespace kelvra2::platform
