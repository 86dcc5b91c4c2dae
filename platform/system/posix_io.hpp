#pragma once
// Small POSIX pieces shared by the file and folder layers: an owned file
// descriptor, errno as an error code, and whole reads and writes that retry
// interrupted calls. Internal to platform/system.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

namespace kelvra2::platform::posix {

inline std::error_code last_error() { return {errno, std::generic_category()}; }
inline std::error_code make_error(int code) { return {code, std::generic_category()}; }

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and reports the result, which can carry a delayed write error.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

inline std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Appends everything up to end of file; more than max_size bytes in all is EFBIG.
inline std::error_code read_all(int fd, std::uint64_t max_size, std::vector<std::uint8_t>& bytes) {
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return {};
        if (bytes.size() + static_cast<std::uint64_t>(n) > max_size) return make_error(EFBIG);
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

}  // namespace kelvra2::platform::posix
