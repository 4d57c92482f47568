// The known repositories: "repos.json" in the configuration folder, a compact array of
// {"path", "last_used"} kept newest first. Thread-safe: additions through one store are serialised
// by its semaphore and its saves by a mutex; reads take no lock, since every writer replaces the
// file by a move. The daemon makes one store, so one process never has two writers of the file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>

#include "Velmorant.Cli.Core/Contracts/RepoEntry.hpp"
#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"
#include "platform/async/AsyncSemaphore.hpp"

namespace Velmorant::Cli::Core::Config {

class RepoPathStore {
public:
    // The file in the configuration folder `paths` fixed.
    explicit RepoPathStore(const PathHelpers& paths);
    RepoPathStore(const RepoPathStore&) = delete;
    RepoPathStore& operator=(const RepoPathStore&) = delete;

    // <configuration folder>/repos.json.
    const std::string& ReposPath() const { return reposPath_; }

    // Absolute against the working folder, "." and ".." resolved textually (links not followed),
    // trailing "/" removed except for the root itself. Throws std::invalid_argument for an empty
    // path or one holding a NUL, std::filesystem::filesystem_error when the working folder is gone.
    static std::string NormalizePath(std::string_view path);

    // How the store tells two normalised paths apart: exactly on Linux, ignoring ASCII letter
    // case on other systems.
    static bool SamePath(std::string_view a, std::string_view b);

    // The entries in file order. Never fails: a missing, unreadable or malformed file gives none,
    // and an element that is not a whole entry (or has a null path) is passed over on its own.
    boost::asio::awaitable<std::vector<RepoEntry>> LoadAsync() const;

    // Records a use of the repository now (UTC). Throws when the path cannot be normalised, when an
    // existing file cannot be read (it is then left as it is) and when the save fails.
    boost::asio::awaitable<void> AddAsync(std::string path) const;

    // Sorts newest first (stable) and replaces the file through "repos.<process id>.tmp".
    boost::asio::awaitable<void> SaveAsync(std::vector<RepoEntry> entries) const;

    // The paths, newest last use first.
    boost::asio::awaitable<std::vector<std::string>> GetSortedPathsAsync() const;

private:
    // Throws std::system_error when the file exists but cannot be read.
    std::vector<RepoEntry> LoadOrThrow() const;
    void Save(std::vector<RepoEntry> entries) const;

    std::string reposPath_;
    mutable Platform::Async::AsyncSemaphore additionGate_{1};
    // The temporary file's name is fixed per process: two saves must never overlap, or the second
    // would remove the first one's temporary file while it is being written.
    mutable std::mutex saveMutex_;
};

}  // namespace Velmorant::Cli::Core::Config
