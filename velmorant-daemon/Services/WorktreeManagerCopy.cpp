// The snapshot copy of a folder that is not a git repository with commits; see WorktreeManager.hpp.
// Blocking and single-threaded per call; calls share nothing.
#include "velmorant-daemon/Services/WorktreeManager.hpp"

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Velmorant::Cli::Daemon::Services {

namespace fs = std::filesystem;

namespace {

using FileIdentity = std::pair<dev_t, ino_t>;

constexpr std::size_t CopyChunkBytes = 256 * 1024;

[[noreturn]] void Fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

struct CopyState {
    // Every folder entered so far, the destination and the source's own ".tessarine" among them: a
    // link back up the tree, or into the copy itself, is met here instead of being followed.
    std::set<FileIdentity> Entered;
    Platform::Async::CancelToken Token;
};

void CopyFile(const fs::path& source, const fs::path& destination, const struct stat& expected) {
    // Non-blocking, so that whatever replaced the file since it was looked at (a FIFO) cannot stall
    // the open; then it must still be the very file that was looked at.
    Descriptor in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.Get() < 0) Fail("cannot open", source, errno);
    struct stat st {};
    if (::fstat(in.Get(), &st) != 0) Fail("cannot inspect", source, errno);
    if (!S_ISREG(st.st_mode) || st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) return;
    const mode_t mode = st.st_mode & 0777;
    Descriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.Get() < 0) Fail("cannot create", destination, errno);
    // The source was opened non-blocking, which a regular file ignores: reads never return EAGAIN.
    std::vector<char> buffer(CopyChunkBytes);
    for (;;) {
        const ssize_t got = ::read(in.Get(), buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            Fail("cannot read", source, errno);
        }
        for (ssize_t written = 0; written < got;) {
            const ssize_t n = ::write(out.Get(), buffer.data() + written, static_cast<std::size_t>(got - written));
            if (n < 0) {
                if (errno == EINTR) continue;
                Fail("cannot write", destination, errno);
            }
            written += n;
        }
    }
    // The umask must not narrow what the source allows (an executable script stays executable).
    if (::fchmod(out.Get(), mode) != 0) Fail("cannot set the mode of", destination, errno);
}

void CopyTree(const fs::path& source, const fs::path& destination, CopyState& state) {
    std::vector<std::pair<fs::path, struct stat>> files;
    std::vector<std::pair<fs::path, struct stat>> folders;
    for (const auto& entry : fs::directory_iterator(source)) {
        state.Token.ThrowIfCancellationRequested();
        struct stat st {};
        // Followed: a link counts as what it points to; a dangling one as nothing.
        if (::stat(entry.path().c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode))
            files.emplace_back(entry.path(), st);
        else if (S_ISDIR(st.st_mode) && entry.path().filename() != ".git")
            folders.emplace_back(entry.path(), st);
        // FIFOs, sockets and devices are no part of a working copy.
    }
    for (const auto& [path, st] : files) {
        state.Token.ThrowIfCancellationRequested();
        CopyFile(path, destination / path.filename(), st);
    }
    for (const auto& [path, st] : folders) {
        if (!state.Entered.insert({st.st_dev, st.st_ino}).second) continue;
        const fs::path target = destination / path.filename();
        fs::create_directory(target);
        CopyTree(path, target, state);
    }
}

}  // namespace

void WorktreeManager::CopyDirectory(const fs::path& source, const fs::path& destination,
                                    Platform::Async::CancelToken token) {
    CopyState state{{}, std::move(token)};
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) Fail("cannot inspect", source, errno);
    state.Entered.insert({st.st_dev, st.st_ino});
    if (::stat(destination.c_str(), &st) != 0) Fail("cannot inspect", destination, errno);
    state.Entered.insert({st.st_dev, st.st_ino});
    if (::stat((source / ".tessarine").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        state.Entered.insert({st.st_dev, st.st_ino});
    CopyTree(source, destination, state);
}

}  // namespace Velmorant::Cli::Daemon::Services
