#include "platform/system/files.hpp"

#include "platform/system/posix_io.hpp"
#include "platform/system/unique_name.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

namespace kelvra2::platform {

using posix::FileDescriptor;
using posix::last_error;

namespace {

class FileErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "kelvra2.files"; }
    std::string message(int value) const override {
        switch (static_cast<FileError>(value)) {
            case FileError::not_regular: return "not a regular file";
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
        std::string name = path.filename().string();
        name.insert(0, 1, '.');
        name.append(".tmp-");
        name.append(random_name_suffix());
        temporary = folder_of(path) / name;
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 && errno != EEXIST) return last_error();
    }
    if (fd < 0) return std::make_error_code(std::errc::file_exists);

    FileDescriptor file(fd);
    std::error_code error = posix::write_all(file.get(), bytes);
    if (!error && durability == Durability::on_disk && ::fsync(file.get()) != 0) error = last_error();
    if (!error && file.close() != 0) error = last_error();
    if (error) ::unlink(temporary.c_str());
    return error;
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

}  // namespace kelvra2::platform
