// Whole-file replacement through a temporary file and rename.
// Stateless; every call works on its own descriptor.
#include "platform/fs/AtomicFile.hpp"

#include "platform/fs/RandomId.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Platform::Fs {
namespace {

[[noreturn]] void Fail(const char* what, const std::filesystem::path& p1, const std::filesystem::path& p2, int error) {
    throw std::filesystem::filesystem_error(what, p1, p2, std::error_code(error, std::generic_category()));
}

int CreateExclusive(int folder, const std::filesystem::path& temp, mode_t mode) {
    return ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

void WriteAll(int fd, std::string_view content, const std::filesystem::path& temp) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail("cannot write temporary file", temp, {}, errno);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::filesystem::path UniqueTemporaryPathFor(const std::filesystem::path& target) {
    std::string name = target.native();
    name += ".tmp-";
    name += std::to_string(::getpid());
    name += '-';
    name += NewRandomId();
    return name;
}

bool WriteFileAtomically(const std::filesystem::path& target, std::string_view content,
                         const AtomicWriteOptions& options) {
    return WriteFileAtomicallyAt(AT_FDCWD, {}, target, content, options);
}

bool WriteFileAtomicallyAt(int folder, const std::filesystem::path& folderPath, const std::filesystem::path& name,
                           std::string_view content, const AtomicWriteOptions& options) {
    const std::filesystem::path temp = options.TemporaryPath ? *options.TemporaryPath : UniqueTemporaryPathFor(name);
    const std::filesystem::path shownTemp = folderPath / temp;
    const std::filesystem::path shownTarget = folderPath / name;

    const mode_t createMode = options.Mode.value_or(0666);
    int fd = CreateExclusive(folder, temp, createMode);
    if (fd < 0 && errno == EEXIST && options.TemporaryPath) {
        // A fixed name is shared by every run; a leftover of a crashed one (or anything planted
        // there) is dropped rather than reused, so its old mode or link target never applies.
        if (::unlinkat(folder, temp.c_str(), 0) != 0 && errno != ENOENT)
            Fail("cannot remove stale temporary file", shownTemp, {}, errno);
        fd = CreateExclusive(folder, temp, createMode);
    }
    if (fd < 0) Fail("cannot create temporary file", shownTemp, {}, errno);

    try {
        // The umask narrowed the mode given to open; set it exactly before any byte goes in.
        if (options.Mode && ::fchmod(fd, *options.Mode) != 0)
            Fail("cannot set mode of temporary file", shownTemp, {}, errno);
        WriteAll(fd, content, shownTemp);
        if (::fsync(fd) != 0) Fail("cannot flush temporary file", shownTemp, {}, errno);
        const int closeResult = ::close(fd);
        fd = -1;
        if (closeResult != 0 && errno != EINTR) Fail("cannot close temporary file", shownTemp, {}, errno);
        if (options.BeforeRename && !options.BeforeRename()) {
            ::unlinkat(folder, temp.c_str(), 0);
            return false;
        }
        if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0)
            Fail("cannot move temporary file over target", shownTemp, shownTarget, errno);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlinkat(folder, temp.c_str(), 0);
        throw;
    }
    return true;
}

}  // namespace Platform::Fs
