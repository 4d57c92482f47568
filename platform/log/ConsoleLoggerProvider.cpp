// Simple console format and its writer.
#include "platform/log/ConsoleLoggerProvider.hpp"

#include "platform/log/ExceptionText.hpp"
#include "platform/log/TimestampFormat.hpp"

#include <cerrno>
#include <fmt/format.h>

namespace Platform::Log {

namespace {

constexpr std::string_view Indent = "      ";

// Foreground and background of each tag, as ANSI sequences; reset afterwards.
struct TagColors {
    std::string_view Foreground;
    std::string_view Background;
};

TagColors ColorsOf(LogLevel level) {
    switch (level) {
        case LogLevel::Trace:
        case LogLevel::Debug:
            return {"\x1B[37m", "\x1B[40m"};
        case LogLevel::Information:
            return {"\x1B[32m", "\x1B[40m"};
        case LogLevel::Warning:
            return {"\x1B[1m\x1B[33m", "\x1B[40m"};
        case LogLevel::Error:
            return {"\x1B[30m", "\x1B[41m"};
        case LogLevel::Critical:
            return {"\x1B[1m\x1B[37m", "\x1B[41m"};
        case LogLevel::None:
            break;
    }
    return {};
}

void AppendIndented(std::string& out, std::string_view text) {
    out += Indent;
    for (char c : text) {
        out += c;
        if (c == '\n') {
            out += Indent;
        }
    }
    out += '\n';
}

}  // namespace

struct ConsoleLoggerProvider::Sink {
    explicit Sink(ConsoleLoggerOptions options)
        : Options(std::move(options)), Color(Options.Color.value_or(::isatty(Options.FileDescriptor) == 1)) {}
    void Write(const LogEntry& entry);

    const ConsoleLoggerOptions Options;
    const bool Color;
    std::mutex WriteMutex;
};

namespace {

class ConsoleLogger final : public ILogger {
public:
    explicit ConsoleLogger(std::shared_ptr<ConsoleLoggerProvider::Sink> sink) : sink_(std::move(sink)) {}
    bool IsEnabled(LogLevel level) const override { return level != LogLevel::None; }
    void Log(const LogEntry& entry) override { sink_->Write(entry); }

private:
    std::shared_ptr<ConsoleLoggerProvider::Sink> sink_;
};

}  // namespace

std::string FormatSimpleConsoleEntry(const LogEntry& entry, std::string_view timestamp, bool color) {
    std::string out;
    out.reserve(timestamp.size() + entry.Category.size() + entry.Message.size() + 48);
    out += timestamp;
    auto tag = LevelTag(entry.Level);
    if (color && !tag.empty()) {
        auto colors = ColorsOf(entry.Level);
        out += colors.Background;
        out += colors.Foreground;
        out += tag;
        out += "\x1B[39m\x1B[22m\x1B[49m";
    } else {
        out += tag;
    }
    out += ": ";
    out += entry.Category;
    out += fmt::format("[{}]\n", entry.EventId);
    if (!entry.Message.empty()) {
        AppendIndented(out, entry.Message);
    }
    if (entry.Error) {
        AppendIndented(out, DescribeException(entry.Error));
    }
    return out;
}

ConsoleLoggerProvider::ConsoleLoggerProvider(ConsoleLoggerOptions options)
    : sink_(std::make_shared<Sink>(std::move(options))) {}

std::shared_ptr<ILogger> ConsoleLoggerProvider::CreateLogger(std::string_view) {
    return std::make_shared<ConsoleLogger>(sink_);
}

void ConsoleLoggerProvider::Write(const LogEntry& entry) { sink_->Write(entry); }

void ConsoleLoggerProvider::Sink::Write(const LogEntry& entry) {
    auto timestamp =
        Options.TimestampFormat.empty()
            ? std::string()
            : FormatTimestamp(Options.TimestampFormat, std::chrono::system_clock::now(), Options.UseUtcTimestamp);
    auto text = FormatSimpleConsoleEntry(entry, timestamp, Color);
    std::lock_guard lock(WriteMutex);
    std::string_view rest = text;
    while (!rest.empty()) {
        auto written = ::write(Options.FileDescriptor, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A closed or broken output: the entry is lost, the caller's work goes on.
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace Platform::Log
