// The snapshot copy of a folder that is not a git repository with commits; see WorktreeManager.hpp.
// Blocking and single-threaded per call; calls share nothing.
#include "velmorant-daemon/Services/Worktrees/WorktreeManager.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/async/TimeoutException.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace fs = std::filesystem;

namespace {

using FileIdentity = std::pair<dev_t, ino_t>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t CopyChunkBytes = 256 * 1024;

[[noreturn]] void Fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

std::string DescribeBytes(std::uintmax_t bytes) {
    constexpr std::uintmax_t KiB = 1024;
    for (const auto& [unit, size] :
         {std::pair{"GiB", KiB * KiB * KiB}, std::pair{"MiB", KiB * KiB}, std::pair{"KiB", KiB}})
        if (bytes >= size && bytes % size == 0) return std::to_string(bytes / size) + " " + unit;
    return std::to_string(bytes) + " bytes";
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
    // bind mount back up the tree, or into the copy itself, is met here instead of being entered.
    std::set<FileIdentity> Entered;
    fs::path Source;
    SnapshotLimits Limits;
    Clock::time_point Deadline;
    std::uintmax_t Copied = 0;
    Platform::Async::CancelToken Token;

    // Between entries and chunks: the command queue waits for this copy, so it has a time limit.
    void CheckTime() const {
        Token.ThrowIfCancellationRequested();
        if (Clock::now() >= Deadline)
            throw Platform::Async::TimeoutException(
                "Snapshot of " + Source.string() + " took longer than " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Limits.TimeLimit).count()) + "s");
    }

    void CheckRoomFor(std::uintmax_t bytes) const {
        if (bytes > Limits.MaxBytes - std::min(Copied, Limits.MaxBytes))
            throw std::length_error("Snapshot of " + Source.string() + " is larger than " +
                                    DescribeBytes(Limits.MaxBytes));
    }

    void Count(std::uintmax_t bytes) {
        CheckRoomFor(bytes);
        Copied += bytes;
    }
};

void CopyFile(const fs::path& source, const fs::path& destination, const struct stat& expected, CopyState& state) {
    // Non-blocking and not following a link, so that whatever replaced the file since it was looked
    // at (a FIFO, a link) cannot stall the open or lead out of the source; then it must still be
    // the very file that was looked at.
    Descriptor in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (in.Get() < 0) Fail("cannot open", source, errno);
    struct stat st {};
    if (::fstat(in.Get(), &st) != 0) Fail("cannot inspect", source, errno);
    if (!S_ISREG(st.st_mode) || st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) return;
    // A file too large for what is left fails before a byte of it is written.
    state.CheckRoomFor(static_cast<std::uintmax_t>(st.st_size));
    const mode_t mode = st.st_mode & 0777;
    Descriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.Get() < 0) Fail("cannot create", destination, errno);
    // The source was opened non-blocking, which a regular file ignores: reads never return EAGAIN.
    std::vector<char> buffer(CopyChunkBytes);
    for (;;) {
        state.CheckTime();
        const ssize_t got = ::read(in.Get(), buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            Fail("cannot read", source, errno);
        }
        // Counted as read, so a file that grows while it is copied is bounded too.
        state.Count(static_cast<std::uintmax_t>(got));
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

// The link itself, its target text unchanged: what it points to is never read, so a link to "/" or
// to a large tree elsewhere costs one entry.
void CopyLink(const fs::path& source, const fs::path& destination) {
    std::vector<char> target(4096);
    for (;;) {
        const ssize_t length = ::readlink(source.c_str(), target.data(), target.size());
        if (length < 0) Fail("cannot read the link", source, errno);
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            break;
        }
        target.resize(target.size() * 2);
    }
    target.push_back('\0');
    if (::symlink(target.data(), destination.c_str()) != 0) Fail("cannot create the link", destination, errno);
}

void CopyTree(const fs::path& source, const fs::path& destination, CopyState& state) {
    std::vector<fs::path> links;
    std::vector<std::pair<fs::path, struct stat>> files;
    std::vector<std::pair<fs::path, struct stat>> folders;
    for (const auto& entry : fs::directory_iterator(source)) {
        state.CheckTime();
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        // A ".git" link would make the snapshot's own "git init" and commit write into the
        // repository it points to.
        const bool isGit = entry.path().filename() == ".git";
        if (S_ISLNK(st.st_mode) && !isGit)
            links.push_back(entry.path());
        else if (S_ISREG(st.st_mode))
            files.emplace_back(entry.path(), st);
        else if (S_ISDIR(st.st_mode) && !isGit)
            folders.emplace_back(entry.path(), st);
        // FIFOs, sockets and devices are no part of a working copy.
    }
    for (const auto& path : links) {
        state.CheckTime();
        CopyLink(path, destination / path.filename());
    }
    for (const auto& [path, st] : files) {
        state.CheckTime();
        CopyFile(path, destination / path.filename(), st, state);
    }
    for (const auto& [path, st] : folders) {
        if (!state.Entered.insert({st.st_dev, st.st_ino}).second) continue;
        const fs::path target = destination / path.filename();
        fs::create_directory(target);
        CopyTree(path, target, state);
    }
}

}  // namespace

void WorktreeManager::CopyDirectory(const fs::path& source, const fs::path& destination, SnapshotLimits limits,
                                    Platform::Async::CancelToken token) {
    CopyState state{{}, source, limits, Clock::now() + limits.TimeLimit, 0, std::move(token)};
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) Fail("cannot inspect", source, errno);
    state.Entered.insert({st.st_dev, st.st_ino});
    if (::stat(destination.c_str(), &st) != 0) Fail("cannot inspect", destination, errno);
    state.Entered.insert({st.st_dev, st.st_ino});
    if (::lstat((source / ".tessarine").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        state.Entered.insert({st.st_dev, st.st_ino});
    CopyTree(source, destination, state);
}

}  // namespace Velmorant::Cli::Daemon::Services
