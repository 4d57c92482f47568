// Text-level access to the agent programs' own files: in the home folder (~/.claude.json,
// ~/.codex/config.toml) bounded reads and read-edit-replace updates that keep the file's mode and
// links and do not lose a change another program made meanwhile; in a worktree reads and
// replacements that never pass through a link.
// Stateless; blocks on the file system, so call it off the shared pool's threads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/fs/DirectoryHandle.hpp"

namespace Velmorant::Cli::Daemon::Services {

class AgentConfigFile {
public:
    AgentConfigFile() = delete;

    // Far above any real settings file; a bigger one (or a link to an endless device) is unreadable.
    static constexpr std::size_t MaxFileBytes = 64 * 1024 * 1024;
    // Rounds of re-reading a file that another program changed while the edit was being written.
    static constexpr int MaxUpdateAttempts = 5;

    // A failure to read the current text (as opposed to writing the new one).
    class ReadError : public std::system_error {
    public:
        using std::system_error::system_error;
    };
    // The file kept changing under every attempt of Update.
    class ContendedError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // The file's text (links followed) without a leading UTF-8 byte-order mark; none when nothing is
    // at the path. Throws ReadError when something there is not a regular file, is larger than
    // MaxFileBytes or cannot be read.
    static std::optional<std::string> ReadText(const std::string& path);

    // Returns the new text, or none when nothing needs writing; may throw to abandon the update.
    using Edit = std::function<std::optional<std::string>(const std::optional<std::string>& current)>;

    // For the user's own files in the home folder (a worktree's go through the functions below).
    // Reads the file, asks edit for the new text and replaces the file through
    // "<file>.tmp-<process id>-<32 hex digits>" beside it. A link is written through to its final
    // target and stays a link; the new file gets the old one's mode from its first byte (a new file
    // the usual 0666 less the umask); the target's folder is created when missing. When the file
    // changed (inode, size or modification time) between the read and the rename, the new text is
    // dropped and the whole round repeats with the changed text, at most MaxUpdateAttempts times
    // (then ContendedError). Returns whether the file was written. Read errors are ReadError, write
    // errors std::filesystem::filesystem_error; edit's own exceptions pass through.
    static bool Update(const std::string& path, const Edit& edit);

    // Inside a worktree, whose files a repository (or a pull request) chose: every name is reached
    // through the worktree's handle, beneath it and never through a link. A link where a file is
    // read counts as no file, since what it points at is not the worktree's; where a launcher
    // writes, the link itself is replaced by the worktree's own file or folder.

    // As ReadText, for the file at name in the worktree.
    static std::optional<std::string> ReadText(const Platform::Fs::DirectoryHandle& worktree,
                                               const std::filesystem::path& name);

    // Replaces the file at name through a temporary file beside it, keeping an existing regular
    // file's mode. Throws std::filesystem::filesystem_error.
    static void Replace(const Platform::Fs::DirectoryHandle& worktree, const std::filesystem::path& name,
                        std::string_view content);

    // Makes the folder at name with its parents; a link at name is replaced by a real folder.
    // Throws std::filesystem::filesystem_error.
    static void MakeFolder(const Platform::Fs::DirectoryHandle& worktree, const std::filesystem::path& name);
};

}  // namespace Velmorant::Cli::Daemon::Services
