// An owned POSIX file descriptor, closed once at the end of its owner, and a complete write to one.
// A descriptor belongs to one thread at a time.
#pragma once

#include <filesystem>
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

}  // namespace Platform::Fs
