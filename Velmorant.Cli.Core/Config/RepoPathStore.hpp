// The known repositories: "repos.json" in the configuration folder, a compact array of
// {"path", "last_used"} kept newest first. Thread-safe: additions in this process are serialised
// by one process-wide semaphore and saves by a mutex; reads take no lock, since every writer
// replaces the file by a move.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "Velmorant.Cli.Core/Contracts/RepoEntry.hpp"

namespace Velmorant::Cli::Core::Config {

class RepoPathStore {
public:
    RepoPathStore() = delete;

    // <configuration folder>/repos.json, fixed at first use.
    static const std::string& ReposPath();

    // Absolute against the working folder, "." and ".." resolved textually (links not followed),
    // trailing "/" removed except for the root itself. Throws std::invalid_argument for an empty
    // path or one holding a NUL, std::filesystem::filesystem_error when the working folder is gone.
    static std::string NormalizePath(std::string_view path);

    // How the store tells two normalised paths apart: exactly on Linux, ignoring ASCII letter
    // case on other systems.
    static bool SamePath(std::string_view a, std::string_view b);

    // The entries in file order. Never fails: a missing, unreadable or malformed file gives none,
    // and an element that is not a whole entry (or has a null path) is passed over on its own.
    static boost::asio::awaitable<std::vector<RepoEntry>> LoadAsync();

    // Records a use of the repository now (UTC). Throws when the path cannot be normalised, when an
    // existing file cannot be read (it is then left as it is) and when the save fails.
    static boost::asio::awaitable<void> AddAsync(std::string path);

    // Sorts newest first (stable) and replaces the file through "repos.<process id>.tmp".
    static boost::asio::awaitable<void> SaveAsync(std::vector<RepoEntry> entries);

    // The paths, newest last use first.
    static boost::asio::awaitable<std::vector<std::string>> GetSortedPathsAsync();
};

}  // namespace Velmorant::Cli::Core::Config
