// Recursive, add-only copy of a settings folder into a worktree.
// Stateless; every call works on its own descriptors.
#include "velmorant-daemon/Services/Launchers/FileSystemOverlay.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/fs/FileDescriptor.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace fs = std::filesystem;

namespace {

using Descriptor = Platform::Fs::FileDescriptor;

[[noreturn]] void Fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Copies one regular file to a name that must not exist yet. The source is opened without blocking
// and checked after opening, so a pipe swapped in after the listing can neither stall the copy nor
// be read; O_EXCL beneath the target means a link planted at the target name is never written through.
void CopyNewFile(const fs::path& source, const Platform::Fs::DirectoryHandle& target, const std::string& name) {
    Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (in.Get() < 0) return;  // gone or unreadable since the listing: skipped like any inaccessible entry
    struct stat status {};
    if (::fstat(in.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return;

    Descriptor out(target.OpenBeneath(name, O_WRONLY | O_CREAT | O_EXCL, status.st_mode & 0777));
    if (out.Get() < 0) {
        const int openError = errno;
        const fs::path shown = target.Path() / name;
        if (openError == EEXIST) {
            const auto existing = target.TryStatus(name);
            if (existing && S_ISDIR(existing->st_mode)) Fail("cannot copy a file over a folder", shown, EISDIR);
            // Anything else already under the name (a link included) is the target's and wins.
            return;
        }
        Fail("cannot create file", shown, openError);
    }
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(in.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail("cannot read file", source, errno);
        }
        if (n == 0) break;
        Platform::Fs::WriteAll(out.Get(), std::string_view(buffer, static_cast<std::size_t>(n)), target.Path() / name);
    }
}

}  // namespace

void FileSystemOverlay::OverlayDirectory(const std::string& source, const std::string& target) {
    fs::create_directories(target);
    OverlayDirectory(source, Platform::Fs::DirectoryHandle::Open(target));
}

void FileSystemOverlay::OverlayDirectory(const std::string& source, const Platform::Fs::DirectoryHandle& target) {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::error_code error;
    fs::directory_iterator it(source, error);
    if (error) return;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::error_code statusError;
        const fs::file_status status = it->symlink_status(statusError);
        if (statusError) continue;
        if (fs::is_regular_file(status)) {
            files.push_back(it->path().filename().string());
        } else if (fs::is_directory(status)) {
            folders.push_back(it->path().filename().string());
        }
    }

    const fs::path from(source);
    for (const auto& name : files) {
        CopyNewFile(from / name, target, name);
    }
    for (const auto& name : folders) {
        // A link where a folder goes would carry the copy outside the target tree: CreateDirectories refuses it.
        target.CreateDirectories(name);
        OverlayDirectory((from / name).string(), target.OpenDirectory(name));
    }
}

}  // namespace Velmorant::Cli::Daemon::Services
