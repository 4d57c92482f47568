// A folder held by an open descriptor, through which names beneath it are opened, read, made,
// replaced and removed without ever passing through a symbolic link or leaving the folder, so a
// link that whoever writes inside the folder planted there redirects nothing.
// One owner; the methods leave the handle unchanged, so several threads may call them at once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/AtomicFile.hpp"

namespace Platform::Fs {

class DirectoryHandle {
public:
    enum class Resolution {
        // openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; PerComponent where the kernel lacks it.
        Kernel,
        // Each component opened with O_NOFOLLOW from the descriptor of the one before.
        PerComponent,
    };

    // Opens the folder itself; links in its own path are followed, since that path is the
    // caller's. Throws std::filesystem::filesystem_error.
    static DirectoryHandle Open(const std::filesystem::path& folder, Resolution resolution = Resolution::Kernel);

    DirectoryHandle(DirectoryHandle&& other) noexcept;
    DirectoryHandle& operator=(DirectoryHandle&& other) noexcept;
    DirectoryHandle(const DirectoryHandle&) = delete;
    DirectoryHandle& operator=(const DirectoryHandle&) = delete;
    ~DirectoryHandle();

    // The path the folder was opened by, exactly as given.
    const std::filesystem::path& Path() const noexcept { return path_; }
    int Descriptor() const noexcept { return fd_; }

    // Opens name, relative to the folder ("" or "." is the folder itself), with open's flags and
    // mode; O_CLOEXEC is added. Returns the new descriptor, or -1 with errno: ELOOP when a
    // symbolic link is anywhere on the way or at the name itself (O_PATH included), EXDEV when
    // the name is absolute or holds "..".
    int OpenBeneath(const std::filesystem::path& name, int flags, mode_t mode = 0) const noexcept;

    // The bytes of the regular file at name; none when nothing is there. It is opened without
    // blocking and read only when it is a regular file of at most maxBytes, so a pipe or a device
    // can neither stall nor flood the read. Throws std::filesystem::filesystem_error: ELOOP for a
    // link, EISDIR for a folder, EINVAL for anything else that is not a regular file, EFBIG.
    std::optional<std::string> TryReadFile(const std::filesystem::path& name, std::size_t maxBytes) const;

    // What is at name itself, a link not followed; none when nothing is there. Throws
    // std::filesystem::filesystem_error when the way to it is blocked (a link on it is ELOOP).
    std::optional<struct stat> TryStatus(const std::filesystem::path& name) const;

    // Makes name and its missing parents as folders (0777 less the umask), keeping those that
    // exist. Throws std::filesystem::filesystem_error when a link (ELOOP) or something that is not
    // a folder (ENOTDIR) is in the way.
    void CreateDirectories(const std::filesystem::path& name) const;

    // A handle to the folder at name, reached as OpenBeneath reaches it. Throws
    // std::filesystem::filesystem_error.
    DirectoryHandle OpenDirectory(const std::filesystem::path& name) const;

    // Replaces whatever is at name with a regular file holding content, by WriteFileAtomicallyAt
    // in the folder above it: a link at the name is itself replaced, and what it pointed at stays
    // as it was. The folder above must exist. Returns false only when options.BeforeRename
    // abandoned the write. Throws std::filesystem::filesystem_error.
    bool ReplaceFile(const std::filesystem::path& name, std::string_view content,
                     const AtomicWriteOptions& options = {}) const;

    // Removes name when it is a symbolic link (never what it points at); returns whether it did.
    // Throws std::filesystem::filesystem_error.
    bool RemoveLink(const std::filesystem::path& name) const;

private:
    DirectoryHandle(int fd, std::filesystem::path path, Resolution resolution) noexcept
        : fd_(fd), path_(std::move(path)), resolution_(resolution) {}

    // The folder above name and name's last component; throws for a name with none.
    struct Parent;
    Parent OpenParent(const std::filesystem::path& name) const;

    int fd_ = -1;
    std::filesystem::path path_;
    Resolution resolution_ = Resolution::Kernel;
};

}  // namespace Platform::Fs
