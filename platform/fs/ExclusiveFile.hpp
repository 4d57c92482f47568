// An open file held under the kernel's exclusive advisory lock (flock) for the life of the object.
// One owner at a time: not safe for concurrent use; move it between threads freely.
#pragma once

#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace Platform::Fs {

// The lock lives on the open file description, so it ends when this object closes the descriptor or
// the process ends, however it ends. The descriptor is close-on-exec and the process layer closes
// every inherited descriptor in a child, so no child keeps the lock alive after its parent lets go.
class ExclusiveFile {
public:
    // Opens (by default creating) path and takes LOCK_EX without waiting. Empty when another open
    // file holds the lock, in this process or any other. Any other failure (missing folder, no
    // permission, a file system without locks) raises std::filesystem::filesystem_error.
    static std::optional<ExclusiveFile> TryOpen(const std::filesystem::path& path, int openFlags = O_WRONLY | O_CREAT,
                                                mode_t mode = 0644);

    ExclusiveFile(ExclusiveFile&& other) noexcept;
    ExclusiveFile& operator=(ExclusiveFile&& other) noexcept;
    ExclusiveFile(const ExclusiveFile&) = delete;
    ExclusiveFile& operator=(const ExclusiveFile&) = delete;
    ~ExclusiveFile();

    // Cuts the file to length 0 and writes content from offset 0 (no forced write to disk).
    void ReplaceContent(std::string_view content);

    // Closes the descriptor, which releases the lock; safe to call more than once.
    void Release() noexcept;

    bool IsHeld() const noexcept { return fd_ >= 0; }
    int Descriptor() const noexcept { return fd_; }
    const std::filesystem::path& Path() const noexcept { return path_; }

private:
    ExclusiveFile(int fd, std::filesystem::path path) noexcept : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace Platform::Fs
