// Whole-file replacement: write a temporary file beside the target, then rename it over the target.
// Stateless free functions; safe to call from any thread. They block on the file system.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace Platform::Fs {

struct AtomicWriteOptions {
    // Mode of the new file, given when the temporary file is created and set again with fchmod
    // before any byte goes in, so the umask cannot change it: the file never has any other mode.
    // Empty: a new file's usual mode, 0666 less the umask.
    std::optional<mode_t> Mode{};
    // Name of the temporary file; by default "<target>.tmp-<process id>-<32 hexadecimal digits>".
    // A fixed name left behind by a crashed writer is removed and created afresh.
    std::optional<std::filesystem::path> TemporaryPath{};
    // Asked once the temporary file is complete, right before the rename: false abandons the write
    // (the temporary file is removed, the target left as it is), so a caller can give up when the
    // target changed under it since it was read.
    std::function<bool()> BeforeRename{};
};

// Replaces target with content: the temporary file is created exclusively (never through a link
// planted under its name), written, flushed to disk and renamed over target. On any failure the
// temporary file is removed and a std::filesystem::filesystem_error naming the paths is raised; the
// target is then unchanged. Returns false only when BeforeRename abandoned the write.
bool WriteFileAtomically(const std::filesystem::path& target, std::string_view content,
                         const AtomicWriteOptions& options = {});

// The same inside an open folder: name and TemporaryPath are taken relative to the folder's
// descriptor (openat, renameat), so nothing above the folder is looked up again between the steps.
// folderPath only names the folder in error messages.
bool WriteFileAtomicallyAt(int folder, const std::filesystem::path& folderPath, const std::filesystem::path& name,
                           std::string_view content, const AtomicWriteOptions& options = {});

// The default temporary name for target: "<target>.tmp-<process id>-<32 hexadecimal digits>".
std::filesystem::path UniqueTemporaryPathFor(const std::filesystem::path& target);

}  // namespace Platform::Fs
