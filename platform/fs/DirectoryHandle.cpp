// Resolution beneath one folder without links. The kernel's openat2 checks the whole walk at
// once; where it is missing (before Linux 5.6, or filtered out) each component is opened from its
// parent's descriptor with O_NOFOLLOW, which gives the same answer. Names are checked for "..",
// so both ways refuse the same names.
#include "platform/fs/DirectoryHandle.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fs/FileDescriptor.hpp"

namespace Platform::Fs {

namespace fs = std::filesystem;

namespace {

// Cleared at the first ENOSYS, so a kernel without openat2 costs one failed call per process.
std::atomic<bool> kernelHasOpenat2{true};

[[noreturn]] void Fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The name's components without "." and empty ones; none when the name may not be resolved here.
std::optional<std::vector<std::string>> Components(const fs::path& name) {
    if (name.has_root_path()) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : name) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        parts.push_back(part.string());
    }
    return parts;
}

bool IsLinkAt(int folder, const std::string& name) {
    struct stat status {};
    return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// An O_PATH|O_NOFOLLOW open gives a descriptor of the link itself; a link is never an answer here.
int RefuseLinkDescriptor(int fd) {
    struct stat status {};
    if (fd >= 0 && ::fstat(fd, &status) == 0 && S_ISLNK(status.st_mode)) {
        ::close(fd);
        errno = ELOOP;
        return -1;
    }
    return fd;
}

int OpenWithKernel(int root, const std::string& name, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 refuses a mode that open would ignore. O_TMPFILE includes O_DIRECTORY's bit.
    how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, root, name.empty() ? "." : name.c_str(), &how, sizeof how));
}

int OpenPerComponent(int root, const std::vector<std::string>& parts, int flags, mode_t mode) {
    if (parts.empty()) return ::openat(root, ".", flags | O_CLOEXEC, mode);
    int current = root;
    std::optional<FileDescriptor> held;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(current, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // O_DIRECTORY answers a link with ENOTDIR; say what it is.
            if (errno == ENOTDIR && IsLinkAt(current, parts[i])) errno = ELOOP;
            return -1;
        }
        held.emplace(next);
        current = next;
    }
    const int fd = ::openat(current, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == ENOTDIR && IsLinkAt(current, parts.back())) errno = ELOOP;
    return fd;
}

}  // namespace

struct DirectoryHandle::Parent {
    FileDescriptor Folder;
    std::string Name;
    fs::path FolderPath;
};

DirectoryHandle DirectoryHandle::Open(const fs::path& folder, Resolution resolution) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) Fail("cannot open folder", folder, errno);
    return DirectoryHandle(fd, folder, resolution);
}

DirectoryHandle::DirectoryHandle(DirectoryHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), resolution_(other.resolution_) {}

DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        resolution_ = other.resolution_;
    }
    return *this;
}

DirectoryHandle::~DirectoryHandle() {
    if (fd_ >= 0) ::close(fd_);
}

int DirectoryHandle::OpenBeneath(const fs::path& name, int flags, mode_t mode) const noexcept {
    const auto parts = Components(name);
    if (!parts) {
        errno = EXDEV;
        return -1;
    }
    if (resolution_ == Resolution::Kernel && kernelHasOpenat2.load(std::memory_order_relaxed)) {
        std::string joined;
        for (const auto& part : *parts) joined += (joined.empty() ? "" : "/") + part;
        const int fd = OpenWithKernel(fd_, joined, flags, mode);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return RefuseLinkDescriptor(fd);
        // EPERM is what some container filters answer for a system call they do not know.
        if (errno == ENOSYS) kernelHasOpenat2.store(false, std::memory_order_relaxed);
    }
    return RefuseLinkDescriptor(OpenPerComponent(fd_, *parts, flags, mode));
}

std::optional<std::string> DirectoryHandle::TryReadFile(const fs::path& name, std::size_t maxBytes) const {
    FileDescriptor file(OpenBeneath(name, O_RDONLY | O_NONBLOCK));
    if (file.Get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        Fail("cannot open file", path_ / name, errno);
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) Fail("cannot inspect file", path_ / name, errno);
    if (S_ISDIR(status.st_mode)) Fail("not a file", path_ / name, EISDIR);
    if (!S_ISREG(status.st_mode)) Fail("not a regular file", path_ / name, EINVAL);
    if (static_cast<std::size_t>(status.st_size) > maxBytes) Fail("file too large", path_ / name, EFBIG);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    if (const int error = ReadToEnd(file.Get(), bytes, maxBytes)) Fail("cannot read file", path_ / name, error);
    return bytes;
}

DirectoryHandle::Parent DirectoryHandle::OpenParent(const fs::path& name) const {
    const auto parts = Components(name);
    if (!parts) Fail("name leaves the folder", path_ / name, EXDEV);
    if (parts->empty()) Fail("name has no last component", path_ / name, EINVAL);
    fs::path folder;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) folder /= (*parts)[i];
    const int fd = OpenBeneath(folder, O_PATH | O_DIRECTORY);
    if (fd < 0) Fail("cannot open folder", path_ / folder, errno);
    return Parent{FileDescriptor(fd), parts->back(), path_ / folder};
}

std::optional<struct stat> DirectoryHandle::TryStatus(const fs::path& name) const {
    struct stat status {};
    const auto parts = Components(name);
    if (parts && parts->empty()) {
        if (::fstat(fd_, &status) != 0) Fail("cannot inspect folder", path_, errno);
        return status;
    }
    const Parent parent = OpenParent(name);
    if (::fstatat(parent.Folder.Get(), parent.Name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        Fail("cannot inspect", path_ / name, errno);
    }
    return status;
}

void DirectoryHandle::CreateDirectories(const fs::path& name) const {
    const auto parts = Components(name);
    if (!parts) Fail("name leaves the folder", path_ / name, EXDEV);
    // mkdirat never follows a link at the name, and each step opens what it made without following.
    int current = fd_;
    std::optional<FileDescriptor> held;
    fs::path done = path_;
    for (const auto& part : *parts) {
        done /= part;
        if (::mkdirat(current, part.c_str(), 0777) != 0 && errno != EEXIST) Fail("cannot create folder", done, errno);
        const int next = ::openat(current, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int error = errno == ENOTDIR && IsLinkAt(current, part) ? ELOOP : errno;
            Fail(error == ELOOP ? "a symbolic link is in the way" : "cannot open folder", done, error);
        }
        held.emplace(next);
        current = next;
    }
}

DirectoryHandle DirectoryHandle::OpenDirectory(const fs::path& name) const {
    const int fd = OpenBeneath(name, O_RDONLY | O_DIRECTORY);
    if (fd < 0) Fail("cannot open folder", path_ / name, errno);
    return DirectoryHandle(fd, path_ / name, resolution_);
}

bool DirectoryHandle::ReplaceFile(const fs::path& name, std::string_view content,
                                  const AtomicWriteOptions& options) const {
    const Parent parent = OpenParent(name);
    return WriteFileAtomicallyAt(parent.Folder.Get(), parent.FolderPath, parent.Name, content, options);
}

bool DirectoryHandle::RemoveLink(const fs::path& name) const {
    const Parent parent = OpenParent(name);
    if (!IsLinkAt(parent.Folder.Get(), parent.Name)) return false;
    if (::unlinkat(parent.Folder.Get(), parent.Name.c_str(), 0) != 0) Fail("cannot remove link", path_ / name, errno);
    return true;
}

}  // namespace Platform::Fs
