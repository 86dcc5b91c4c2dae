#include "platform/system/files.hpp"

#include "platform/system/posix_io.hpp"
#include "platform/system/unique_name.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvra2::platform {

using posix::FileDescriptor;
using posix::last_error;
using posix::write_all;

namespace {

class FileErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "kelvra2.files"; }
    std::string message(int value) const override {
        switch (static_cast<FileError>(value)) {
            case FileError::not_regular: return "not a regular file";
            case FileError::not_writable: return "not a regular file, FIFO or character device";
        }
        return "unknown file error";
    }
};

std::filesystem::path folder_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// A new file beside path, holding bytes (flushed to disk when asked).
std::error_code write_temporary(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                Durability durability, std::filesystem::path& temporary) {
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = folder_of(path) / temporary_name(path.filename().string());
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 && errno != EEXIST) return last_error();
    }
    if (fd < 0) return std::make_error_code(std::errc::file_exists);

    FileDescriptor file(fd);
    std::error_code error = write_all(file.get(), bytes);
    if (!error && durability == Durability::on_disk && ::fsync(file.get()) != 0) error = last_error();
    if (!error && file.close() != 0) error = last_error();
    if (error) ::unlink(temporary.c_str());
    return error;
}

// Writes everything to a pipe or device without the signal a pipe whose
// reader has gone raises: the write fails with EPIPE instead. A SIGPIPE that
// was already pending for the thread stays pending.
std::error_code write_all_without_sigpipe(int fd, std::span<const std::uint8_t> bytes) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous;
    if (::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous) != 0) return write_all(fd, bytes);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    const std::error_code error = write_all(fd, bytes);
    if (error == std::errc::broken_pipe && !was_pending) {
        const timespec no_wait{};
        while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error;
}

// Opens a FIFO, a device or a file for writing without waiting for a FIFO's
// reader, then makes the writes block as usual, so that a slow reader slows
// the writer instead of failing it.
std::error_code open_for_writing(const std::filesystem::path& path, int flags, FileDescriptor& file) {
    file.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags, 0644));
    if (!file.valid()) return last_error();
    const int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return last_error();
    return {};
}

bool streams_in_place(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode); }

// A FIFO or character device written where it is.
std::error_code write_in_place(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    FileDescriptor file;
    if (auto error = open_for_writing(path, 0, file)) return error;
    // What the path named when it was looked at may have been swapped since.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return last_error();
    if (!streams_in_place(info.st_mode)) return FileError::not_writable;
    if (auto error = write_all_without_sigpipe(file.get(), bytes)) return error;
    if (file.close() != 0) return last_error();
    return {};
}

// Swaps the two names in one step.
int exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

}  // namespace

const std::error_category& file_error_category() {
    static const FileErrorCategory category;
    return category;
}

std::error_code make_error_code(FileError error) { return {static_cast<int>(error), file_error_category()}; }

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

std::error_code RegularFile::open(const std::filesystem::path& path, RegularFile& out) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
    // come; the kind is checked on the open descriptor, so it cannot change
    // after the check.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) return last_error();
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return last_error();
    if (!S_ISREG(info.st_mode)) return FileError::not_regular;
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return last_error();
    out = RegularFile();
    out.fd_ = file.release();
    out.size_ = static_cast<std::uint64_t>(info.st_size);
    return {};
}

std::error_code RegularFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer, std::size_t& got) const {
    got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::pread(fd_, buffer.data() + got, buffer.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes, std::uint64_t max_size) {
    bytes.clear();
    RegularFile file;
    if (auto error = RegularFile::open(path, file)) return error;
    if (file.size() > max_size) return posix::make_error(EFBIG);

    std::vector<std::uint8_t> content(static_cast<std::size_t>(file.size()));
    std::size_t got = 0;
    if (auto error = file.read_at(0, content, got)) return error;
    // A file that shrank while it was read must not pass for a whole one;
    // one that grew is read as it was when opened.
    if (got != content.size()) return posix::make_error(EIO);
    bytes = std::move(content);
    return {};
}

std::error_code replace_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                        ReplaceStep* failed_step, Durability durability) {
    auto failed_at = [&](ReplaceStep step, std::error_code error) {
        if (failed_step) *failed_step = step;
        return error;
    };
    std::filesystem::path temporary;
    if (auto error = write_temporary(path, bytes, durability, temporary)) return failed_at(ReplaceStep::write, error);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::error_code error = last_error();
        ::unlink(temporary.c_str());
        return failed_at(ReplaceStep::replace, error);
    }
    if (durability == Durability::rename_only) return {};

    FileDescriptor directory(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return failed_at(ReplaceStep::replace, last_error());
    if (::fsync(directory.get()) != 0) return failed_at(ReplaceStep::replace, last_error());
    return {};
}

std::error_code replace_file_if_unchanged(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                          const ContentCheck& unchanged, ConditionalReplace& outcome) {
    outcome = ConditionalReplace::kept;
    std::filesystem::path temporary;
    if (auto error = write_temporary(path, bytes, Durability::rename_only, temporary)) return error;
    auto fail = [&](std::error_code error) {
        ::unlink(temporary.c_str());
        return error;
    };

    // A file created between the attempts is swapped like any other; the
    // attempts only run out when the file keeps appearing and vanishing.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (exchange(temporary, path) != 0) {
            if (errno != ENOENT) return fail(last_error());
            if (!unchanged(nullptr)) return fail({});
            if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
                outcome = ConditionalReplace::replaced;
                return {};
            }
            if (errno != EEXIST) return fail(last_error());
            continue;
        }
        // The old file now has the temporary name.
        std::vector<std::uint8_t> old;
        if (auto error = read_file(temporary, old)) {
            exchange(temporary, path);
            return fail(error);
        }
        if (unchanged(&old)) {
            outcome = ConditionalReplace::replaced;
            ::unlink(temporary.c_str());
            return {};
        }
        // Put the other program's file back. Should it have replaced the
        // file once more in between, the swap brings back its older file
        // and takes its newer one: swap again, so the newest stays.
        if (exchange(temporary, path) != 0) return fail(last_error());
        std::vector<std::uint8_t> swapped_out;
        if (!read_file(temporary, swapped_out) &&
            !std::equal(swapped_out.begin(), swapped_out.end(), bytes.begin(), bytes.end())) {
            exchange(temporary, path);
        }
        return fail({});
    }
    return fail(std::make_error_code(std::errc::resource_unavailable_try_again));
}

std::size_t remove_stale_temporaries(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const std::filesystem::path folder = folder_of(path);
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return 0;
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing)) {
        const std::optional<pid_t> owner = temporary_owner(entry->d_name, name);
        // No signal is sent: kill with 0 only asks whether the process
        // exists (EPERM: it does, under another user).
        if (owner && *owner != ::getpid() && ::kill(*owner, 0) != 0 && errno == ESRCH) stale.push_back(entry->d_name);
    }
    ::closedir(listing);
    std::size_t removed = 0;
    for (const std::string& entry : stale) {
        if (::unlink((folder / entry).c_str()) == 0) ++removed;
    }
    return removed;
}

std::error_code write_named_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                 ReplaceStep* failed_step, Durability durability) {
    auto replace = [&](const std::filesystem::path& file) {
        remove_stale_temporaries(file);
        return replace_file_atomically(file, bytes, failed_step, durability);
    };
    auto failed_at = [&](ReplaceStep step, std::error_code error) {
        if (error && failed_step) *failed_step = step;
        return error;
    };
    auto refuse = [&](std::error_code error) { return failed_at(ReplaceStep::replace, error); };
    auto stream = [&] { return failed_at(ReplaceStep::write, write_in_place(path, bytes)); };

    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) {
        if (errno == ENOENT) return replace(path);
        return refuse(last_error());
    }
    if (S_ISREG(own.st_mode)) return replace(path);
    if (streams_in_place(own.st_mode)) return stream();
    if (!S_ISLNK(own.st_mode)) return refuse(FileError::not_writable);

    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) return refuse(errno == ENOENT ? FileError::not_writable : last_error());
    if (streams_in_place(target.st_mode)) return stream();
    if (!S_ISREG(target.st_mode)) return refuse(FileError::not_writable);
    std::error_code error;
    const std::filesystem::path file = std::filesystem::canonical(path, error);
    if (error) return refuse(error);
    return replace(file);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

std::error_code OutputFile::create(const std::filesystem::path& path, OutputFile& out) {
    FileDescriptor file;
    if (auto error = open_for_writing(path, O_CREAT | O_TRUNC, file)) return error;
    out = OutputFile();
    out.fd_ = file.release();
    return {};
}

std::error_code OutputFile::write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return posix::make_error(EBADF);
    return write_all_without_sigpipe(fd_, bytes);
}

std::error_code OutputFile::write(std::string_view text) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace kelvra2::platform
