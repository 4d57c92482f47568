// Rolling log file; see RollingFileLoggerProvider.hpp.
#include "velmorant-daemon/RollingFileLoggerProvider.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/log/ExceptionText.hpp"
#include "platform/log/TimestampFormat.hpp"

namespace Velmorant::Cli::Daemon {

using Platform::Log::LogLevel;

namespace {

std::string_view FileLevelTag(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::Trace:
            return "trce:";
        case LogLevel::Debug:
            return "dbug:";
        case LogLevel::Information:
            return "info:";
        case LogLevel::Warning:
            return "warn:";
        case LogLevel::Error:
            return "fail:";
        case LogLevel::Critical:
            return "crit:";
        default:
            return "    :";
    }
}

bool WriteAll(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        const auto n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

class RollingFileLoggerProvider::FileLogger final : public Platform::Log::ILogger {
public:
    FileLogger(std::shared_ptr<RollingFileLoggerProvider> provider, std::string category)
        : provider_(std::move(provider)), category_(std::move(category)) {}

    bool IsEnabled(LogLevel level) const override { return level >= LogLevel::Information; }

    void Log(const Platform::Log::LogEntry& entry) override {
        if (!IsEnabled(entry.Level)) return;
        if (!entry.Error) {
            provider_->Write(category_, entry.Level, entry.Message);
            return;
        }
        std::string message(entry.Message);
        message += '\n';
        message += Platform::Log::DescribeException(entry.Error);
        provider_->Write(category_, entry.Level, message);
    }

private:
    std::shared_ptr<RollingFileLoggerProvider> provider_;
    std::string category_;
};

RollingFileLoggerProvider::RollingFileLoggerProvider(std::string path, std::int64_t maxBytes)
    : path_(std::move(path)), maxBytes_(maxBytes) {
    const auto folder = std::filesystem::path(path_).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder);
    fd_ = OpenForAppend(false);
    if (fd_ < 0)
        throw std::filesystem::filesystem_error("cannot open the log file", path_,
                                                std::error_code(errno, std::generic_category()));
}

RollingFileLoggerProvider::~RollingFileLoggerProvider() { Dispose(); }

int RollingFileLoggerProvider::OpenForAppend(bool truncate) const {
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    if (truncate) flags |= O_TRUNC;
    int fd;
    do {
        fd = ::open(path_.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        struct stat st {};
        // A folder at the path opens read-only at best; refuse anything but a regular file.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            errno = EISDIR;
            return -1;
        }
    }
    return fd;
}

std::shared_ptr<Platform::Log::ILogger> RollingFileLoggerProvider::CreateLogger(std::string_view category) {
    return std::make_shared<FileLogger>(shared_from_this(), std::string(category));
}

void RollingFileLoggerProvider::Dispose() noexcept {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void RollingFileLoggerProvider::Write(std::string_view category, LogLevel level, std::string_view message) noexcept {
    try {
        std::lock_guard lock(mutex_);
        if (fd_ < 0) return;
        std::string line = Platform::Log::FormatTimestamp("yyyy-MM-dd HH:mm:ss.fff", std::chrono::system_clock::now());
        line += ' ';
        line += FileLevelTag(level);
        line += ' ';
        line += category;
        line += "  ";
        line += message;
        line += '\n';
        WriteAll(fd_, line);
        RotateIfNeeded();
    } catch (...) {
        // Logging never takes the daemon down; an entry that cannot be built is dropped.
    }
}

void RollingFileLoggerProvider::RotateIfNeeded() noexcept {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size <= maxBytes_) return;

    ::close(fd_);
    fd_ = -1;
    const std::string previous = path_ + ".1";
    const bool moved = ::rename(path_.c_str(), previous.c_str()) == 0;  // replaces an older .1
    // After a failed move the same file keeps growing and the next line tries again.
    fd_ = OpenForAppend(moved);
    if (fd_ < 0 && moved) fd_ = OpenForAppend(false);
}

}  // namespace Velmorant::Cli::Daemon
