// Exclusive advisory locks through flock on close-on-exec descriptors.
// An ExclusiveFile is owned by one caller at a time.
#include "platform/fs/ExclusiveFile.hpp"

#include <cerrno>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace Platform::Fs {
namespace {

[[noreturn]] void Fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

std::optional<ExclusiveFile> ExclusiveFile::TryOpen(const std::filesystem::path& path, int openFlags, mode_t mode) {
    // flock, not fcntl locks: an fcntl lock drops when any descriptor of the file closes anywhere in
    // the process, and it is not tied to one open file description.
    const int fd = ::open(path.c_str(), openFlags | O_CLOEXEC, mode);
    if (fd < 0) Fail("cannot open lock file", path, errno);
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::nullopt;
        Fail("cannot lock file", path, error);
    }
    return ExclusiveFile(fd, path);
}

ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ExclusiveFile& ExclusiveFile::operator=(ExclusiveFile&& other) noexcept {
    if (this != &other) {
        Release();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

ExclusiveFile::~ExclusiveFile() { Release(); }

void ExclusiveFile::Release() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void ExclusiveFile::ReplaceContent(std::string_view content) {
    if (fd_ < 0) Fail("lock file is released", path_, EBADF);
    if (::ftruncate(fd_, 0) != 0) Fail("cannot truncate lock file", path_, errno);
    off_t offset = 0;
    while (!content.empty()) {
        const ssize_t n = ::pwrite(fd_, content.data(), content.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail("cannot write lock file", path_, errno);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
}

}  // namespace Platform::Fs
