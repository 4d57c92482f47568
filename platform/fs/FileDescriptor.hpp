// An owned POSIX file descriptor, closed once at the end of its owner, and a complete write to one
// and a bounded read from one.
// A descriptor belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace Platform::Fs {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const noexcept { return fd_; }
    bool IsOpen() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

// Writes all of content, retrying short and interrupted writes. Throws
// std::filesystem::filesystem_error naming path.
void WriteAll(int fd, std::string_view content, const std::filesystem::path& path);

// Appends what the descriptor holds up to its end to `bytes`, retrying interrupted reads. Returns
// 0, the read's errno, or EFBIG as soon as `bytes` holds more than maxBytes (a file that grows
// while it is read), so each caller reports the system's own error in its own way.
[[nodiscard]] int ReadToEnd(int fd, std::string& bytes, std::size_t maxBytes);

}  // namespace Platform::Fs
