// ConsoleLoggerProvider: log entries in the host's simple console format on standard output.
// Thread-safe: one lock around each entry's write, so entries from different threads never
// interleave.
#pragma once

#include "platform/log/ILogger.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

namespace Platform::Log {

struct ConsoleLoggerOptions {
    // A date pattern (see TimestampFormat.hpp); empty writes no timestamp.
    std::string TimestampFormat;
    bool UseUtcTimestamp = false;
    // Colour the level tag; unset means "when the descriptor is a terminal".
    std::optional<bool> Color;
    int FileDescriptor = STDOUT_FILENO;
};

// One entry in the simple format, ending with a line feed:
//     <timestamp><tag>: <category>[<event id>]
//           <message, every line indented by six blanks>
//           <the attached error's full text, indented alike>
// The tag ("trce" ... "crit") is coloured when `color` is set.
std::string FormatSimpleConsoleEntry(const LogEntry& entry, std::string_view timestamp, bool color);

class ConsoleLoggerProvider final : public ILoggerProvider {
public:
    explicit ConsoleLoggerProvider(ConsoleLoggerOptions options);

    std::shared_ptr<ILogger> CreateLogger(std::string_view category) override;

    // Formats and writes one entry (used by its loggers).
    void Write(const LogEntry& entry);

    // Shared with the loggers: one kept by work that ends after the provider (a queue's error
    // handler at shutdown) still writes through a live sink. Defined in the source.
    struct Sink;

private:
    std::shared_ptr<Sink> sink_;
};

}  // namespace Platform::Log
