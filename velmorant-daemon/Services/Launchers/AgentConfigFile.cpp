// Reads and replacements of the agents' files. The identity check before the rename narrows the
// window in which a running agent's own write could be overwritten to the rename itself.
#include "velmorant-daemon/Services/Launchers/AgentConfigFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/fs/AtomicFile.hpp"
#include "platform/fs/FileDescriptor.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace fs = std::filesystem;

namespace {

using Descriptor = Platform::Fs::FileDescriptor;

// What tells one version of a file from the next; absent when no file is there.
struct Identity {
    bool Present = false;
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    timespec Modified{};
    mode_t Mode = 0;

    bool SameVersion(const Identity& other) const noexcept {
        if (Present != other.Present) return false;
        if (!Present) return true;
        return Device == other.Device && Inode == other.Inode && Size == other.Size &&
               Modified.tv_sec == other.Modified.tv_sec && Modified.tv_nsec == other.Modified.tv_nsec;
    }
};

Identity IdentityOf(const struct stat& status) {
    return Identity{true, status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_mode};
}

Identity CurrentIdentity(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {};
    return IdentityOf(status);
}

[[noreturn]] void FailRead(const std::string& path, int error) {
    throw AgentConfigFile::ReadError(error, std::generic_category(), path);
}

struct Snapshot {
    std::optional<std::string> Text;
    Identity Version;
};

Snapshot ReadSnapshot(const std::string& path) {
    // Non-blocking, so a pipe under the name cannot stall the launch; it is refused below.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.Get() < 0) {
        if (errno == ENOENT) return {};
        FailRead(path, errno);
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) FailRead(path, errno);
    if (S_ISDIR(status.st_mode)) FailRead(path, EISDIR);
    if (!S_ISREG(status.st_mode)) FailRead(path, EINVAL);
    if (static_cast<std::size_t>(status.st_size) > AgentConfigFile::MaxFileBytes) FailRead(path, EFBIG);

    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    if (const int error = Platform::Fs::ReadToEnd(file.Get(), bytes, AgentConfigFile::MaxFileBytes)) {
        FailRead(path, error);
    }
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
    return Snapshot{std::move(bytes), IdentityOf(status)};
}

// The file a chain of links ends at, so the replacement lands there and the links stay links.
fs::path FinalTarget(const fs::path& path) {
    fs::path current = path;
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(current, error))) return current;
        const fs::path next = fs::read_symlink(current);
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    throw fs::filesystem_error("too many levels of symbolic links", path,
                               std::error_code(ELOOP, std::generic_category()));
}

}  // namespace

std::optional<std::string> AgentConfigFile::ReadText(const std::string& path) { return ReadSnapshot(path).Text; }

bool AgentConfigFile::Update(const std::string& path, const Edit& edit) {
    const fs::path target = FinalTarget(path);
    for (int attempt = 0; attempt < MaxUpdateAttempts; ++attempt) {
        const Snapshot before = ReadSnapshot(target.string());
        const std::optional<std::string> text = edit(before.Text);
        if (!text) return false;

        if (target.has_parent_path()) fs::create_directories(target.parent_path());
        Platform::Fs::AtomicWriteOptions options;
        if (before.Version.Present) options.Mode = before.Version.Mode & 07777;
        options.BeforeRename = [&] { return CurrentIdentity(target).SameVersion(before.Version); };
        if (Platform::Fs::WriteFileAtomically(target, *text, options)) return true;
    }
    throw ContendedError("'" + path + "' kept changing while it was being updated");
}

std::optional<std::string> AgentConfigFile::ReadText(const Platform::Fs::DirectoryHandle& worktree,
                                                     const fs::path& name) {
    try {
        auto bytes = worktree.TryReadFile(name, MaxFileBytes);
        if (bytes && bytes->starts_with("\xEF\xBB\xBF")) bytes->erase(0, 3);
        return bytes;
    } catch (const fs::filesystem_error& error) {
        if (error.code() == std::errc::too_many_symbolic_link_levels) return std::nullopt;
        throw ReadError(error.code(), error.path1().string());
    }
}

void AgentConfigFile::Replace(const Platform::Fs::DirectoryHandle& worktree, const fs::path& name,
                              std::string_view content) {
    Platform::Fs::AtomicWriteOptions options;
    if (const auto status = worktree.TryStatus(name); status && S_ISREG(status->st_mode)) {
        options.Mode = status->st_mode & 07777;
    }
    worktree.ReplaceFile(name, content, options);
}

void AgentConfigFile::MakeFolder(const Platform::Fs::DirectoryHandle& worktree, const fs::path& name) {
    try {
        worktree.RemoveLink(name);
    } catch (const fs::filesystem_error& error) {
        // A missing folder above the name holds no link; CreateDirectories makes it.
        if (error.code() != std::errc::no_such_file_or_directory) throw;
    }
    worktree.CreateDirectories(name);
}

}  // namespace Velmorant::Cli::Daemon::Services
