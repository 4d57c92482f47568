// Descriptor ownership and complete writes.
// Stateless.
#include "platform/fs/FileDescriptor.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace Platform::Fs {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

void WriteAll(int fd, std::string_view content, const std::filesystem::path& path) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::filesystem::filesystem_error("cannot write file", path, std::error_code(errno, std::generic_category()));
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace Platform::Fs
