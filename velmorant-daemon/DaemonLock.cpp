// Lock and pid files of a named daemon; see DaemonLock.hpp.
#include "velmorant-daemon/DaemonLock.hpp"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Velmorant.Cli.Core/Services/DaemonLockPaths.hpp"
#include "platform/fs/AtomicFile.hpp"
#include "platform/fs/RandomId.hpp"
#include "platform/json/DateTimeOffset.hpp"
#include "platform/process/CurrentProcess.hpp"
#include "platform/text/Ascii.hpp"

namespace Velmorant::Cli::Daemon {

namespace {

std::optional<std::int32_t> ParseInt32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int32_t value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<DaemonLock> DaemonLock::TryAcquire(const Core::DaemonLockPaths& paths, std::string_view daemonName) {
    std::filesystem::create_directories(paths.DaemonsDirectory());
    auto lockPath = paths.LockPath(daemonName);
    auto pidPath = paths.PidPath(daemonName);

    std::optional<Platform::Fs::ExclusiveFile> file;
    try {
        file = Platform::Fs::ExclusiveFile::TryOpen(lockPath);
    } catch (const std::filesystem::filesystem_error& e) {
        // Missing permission is the caller's to report; other I/O failures read as "not ours".
        if (e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted) throw;
        return std::nullopt;
    }
    if (!file) return std::nullopt;

    auto instanceId = Platform::Fs::NewRandomId();
    try {
        std::string content = instanceId;
        content += '\n';
        file->ReplaceContent(content);
        WritePidFile(pidPath);
    } catch (...) {
        file->Release();
        throw;
    }
    return DaemonLock(std::move(*file), std::move(lockPath), std::move(pidPath), std::move(instanceId));
}

void DaemonLock::WritePidFile(const std::string& pidFilePath) {
    auto text = std::to_string(Platform::Process::CurrentProcessId());
    if (auto started = Platform::Process::TryGetCurrentProcessStartTime()) {
        const auto sinceEpoch =
            std::chrono::duration_cast<std::chrono::nanoseconds>(started->time_since_epoch()).count();
        const auto ticks = Platform::Json::DateTimeOffset::UnixEpochTicks + sinceEpoch / 100;
        text += '\n';
        text += std::to_string(ticks);
    }
    Platform::Fs::WriteFileAtomically(pidFilePath, text);
}

bool DaemonLock::PidFileMatchesCurrentProcess(const std::string& pidFilePath) noexcept {
    try {
        std::ifstream in(pidFilePath, std::ios::binary);
        if (!in) return false;
        std::stringstream content;
        content << in.rdbuf();
        std::string line;
        while (std::getline(content, line, '\n')) {
            const auto entry = Platform::Text::Trim(line);
            if (entry.empty()) continue;
            const auto pid = ParseInt32(entry);
            return pid && *pid == Platform::Process::CurrentProcessId();
        }
        return false;
    } catch (...) {
        return false;
    }
}

DaemonLock::DaemonLock(DaemonLock&& other) noexcept
    : file_(std::move(other.file_)),
      lockPath_(std::move(other.lockPath_)),
      pidPath_(std::move(other.pidPath_)),
      instanceId_(std::move(other.instanceId_)),
      released_(other.released_) {
    other.released_ = true;
}

DaemonLock& DaemonLock::operator=(DaemonLock&& other) noexcept {
    if (this != &other) {
        Dispose();
        file_ = std::move(other.file_);
        lockPath_ = std::move(other.lockPath_);
        pidPath_ = std::move(other.pidPath_);
        instanceId_ = std::move(other.instanceId_);
        released_ = other.released_;
        other.released_ = true;
    }
    return *this;
}

std::string DaemonLock::WorktreeJournalPath() const {
    constexpr std::string_view suffix = ".lock";
    std::string_view stem = lockPath_;
    if (stem.ends_with(suffix)) stem.remove_suffix(suffix.size());
    return std::string(stem) + ".worktrees";
}

void DaemonLock::Dispose() noexcept {
    if (released_ || !file_) return;
    released_ = true;
    file_->Release();
    if (PidFileMatchesCurrentProcess(pidPath_)) {
        std::error_code ignored;
        std::filesystem::remove(pidPath_, ignored);
    }
}

}  // namespace Velmorant::Cli::Daemon
