// Descriptor ownership, complete writes and bounded reads.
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
            throw std::filesystem::filesystem_error("cannot write file", path,
                                                    std::error_code(errno, std::generic_category()));
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
}

int ReadToEnd(int fd, std::string& bytes, std::size_t maxBytes) {
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > maxBytes) return EFBIG;
    }
}

}  // namespace Platform::Fs
