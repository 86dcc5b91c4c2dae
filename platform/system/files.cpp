#include "platform/system/files.hpp"

#include "platform/system/posix_io.hpp"
#include "platform/system/unique_name.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kelvra2::platform {

using posix::FileDescriptor;
using posix::last_error;

std::error_code read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return last_error();
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return last_error();
    if (S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::is_a_directory);

    std::vector<std::uint8_t> content;
    if (S_ISREG(info.st_mode)) content.reserve(static_cast<std::size_t>(info.st_size));
    if (auto error = posix::read_all(file.get(), UINT64_MAX, content)) return error;
    bytes = std::move(content);
    return {};
}

std::error_code replace_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                        ReplaceStep* failed_step) {
    auto failed_at = [&](ReplaceStep step, std::error_code error) {
        if (failed_step) *failed_step = step;
        return error;
    };
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        std::string name = path.filename().string();
        name.insert(0, 1, '.');
        name.append(".tmp-");
        name.append(random_name_suffix());
        temporary = folder / name;
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 && errno != EEXIST) return failed_at(ReplaceStep::write, last_error());
    }
    if (fd < 0) return failed_at(ReplaceStep::write, std::make_error_code(std::errc::file_exists));

    FileDescriptor file(fd);
    auto fail = [&](ReplaceStep step, std::error_code error) {
        ::unlink(temporary.c_str());
        return failed_at(step, error);
    };
    if (auto error = posix::write_all(file.get(), bytes)) return fail(ReplaceStep::write, error);
    if (::fsync(file.get()) != 0) return fail(ReplaceStep::write, last_error());
    if (file.close() != 0) return fail(ReplaceStep::write, last_error());
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(ReplaceStep::replace, last_error());

    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return failed_at(ReplaceStep::replace, last_error());
    if (::fsync(directory.get()) != 0) return failed_at(ReplaceStep::replace, last_error());
    return {};
}

}  // namespace kelvra2::platform
