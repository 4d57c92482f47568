// Adds to one folder tree the files of another that it lacks; files already there always win.
// Stateless; blocks on the file system, so call it off the shared pool's threads.
#pragma once

#include <string>

#include "platform/fs/DirectoryHandle.hpp"

namespace Velmorant::Cli::Daemon::Services {

class FileSystemOverlay {
public:
    FileSystemOverlay() = delete;

    // Creates target with its parents, then copies every regular file of source (names starting
    // with "." included) whose name is free in target, and recurses into source's real subfolders.
    // Links, pipes, devices and entries that cannot be read are skipped; nothing in target is
    // replaced or written through. Throws std::filesystem::filesystem_error (or std::system_error)
    // on the first creation or copy error, such as a folder in target where source has a file.
    static void OverlayDirectory(const std::string& source, const std::string& target);

    // The same into a folder already open, which every name in it is reached beneath without
    // following a link: a link in the target where a folder goes raises, one where a file goes is
    // the target's own and wins.
    static void OverlayDirectory(const std::string& source, const Platform::Fs::DirectoryHandle& target);
};

}  // namespace Velmorant::Cli::Daemon::Services
