// Log output to one file with one rotated predecessor (<path>.1), for --log-file.
// Safe from any thread: every write, rotation and the disposal go through one lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/log/ILogger.hpp"

namespace Velmorant::Cli::Daemon {

class RollingFileLoggerProvider final : public Platform::Log::ILoggerProvider,
                                        public std::enable_shared_from_this<RollingFileLoggerProvider> {
public:
    static constexpr std::int64_t DefaultMaxBytes = 10 * 1024 * 1024;

    // Creates the folder part of the path and opens the file for appending; raises
    // std::filesystem::filesystem_error when it cannot. Build it with std::make_shared.
    RollingFileLoggerProvider(std::string path, std::int64_t maxBytes = DefaultMaxBytes);
    ~RollingFileLoggerProvider() override;

    std::shared_ptr<Platform::Log::ILogger> CreateLogger(std::string_view category) override;

    // Closes the file; later entries are dropped silently.
    void Dispose() noexcept;

    // Appends "<local time> <tag> <category>  <message>\n" and rotates when the file passed the limit.
    void Write(std::string_view category, Platform::Log::LogLevel level, std::string_view message) noexcept;

private:
    class FileLogger;

    void RotateIfNeeded() noexcept;
    int OpenForAppend(bool truncate) const;  // -1 with errno on failure

    const std::string path_;
    const std::int64_t maxBytes_;
    std::mutex mutex_;  // guards fd_
    int fd_ = -1;
};

}  // namespace Velmorant::Cli::Daemon
