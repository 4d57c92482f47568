// Logger factory, providers, definitions, the console format and its writer on real descriptors.
#include "support/RecordingLoggerProvider.hpp"

#include "platform/log/ConsoleLoggerProvider.hpp"
#include "platform/log/ExceptionText.hpp"
#include "platform/log/LogDefinition.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "platform/log/TimestampFormat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <pty.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

using namespace Platform::Log;
using Velmorant::Tests::Support::RecordingLoggerProvider;

namespace {

constexpr LogDefinition<std::string_view, std::string_view, std::optional<std::string_view>,
                        std::optional<std::string_view>>
    LogLaunching{"LogLaunching", LogLevel::Information,
                 "Launching agent {AgentId} for {Repo} (effort={Effort}, model={Model})"};
constexpr LogDefinition<std::string_view> LogLaunchFailed{"LogLaunchFailed", LogLevel::Error,
                                                          "Failed to launch agent {AgentId}"};
constexpr LogDefinition<> LogRepoPathUpdateFailed{"LogRepoPathUpdateFailed", LogLevel::Debug,
                                                  "Failed to update repo paths on server"};

// Counts renderings, to show that a filtered entry is never rendered.
struct Expensive {
    std::atomic<int>* Renders;
};
void AppendLogValue(std::string& out, const Expensive& value, std::string_view) {
    ++*value.Renders;
    out += "expensive";
}

}  // namespace

TEST(LogDefinition, RendersItsTemplateWithIdNameLevelAndError) {
    LoggerFactory factory;
    auto recorder = std::make_shared<RecordingLoggerProvider>();
    factory.AddProvider(recorder);
    auto logger = factory.CreateLogger("Velmorant.Cli.Daemon.Services.AgentOrchestrator");

    std::optional<std::string_view> effort = "high";
    std::optional<std::string_view> model;
    LogLaunching(logger, "a1", "/src/app", effort, model);
    try {
        throw std::runtime_error("worktree add failed");
    } catch (...) {
        LogLaunchFailed(logger, std::current_exception(), "a1");
    }

    auto entries = recorder->Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Category, "Velmorant.Cli.Daemon.Services.AgentOrchestrator");
    EXPECT_EQ(entries[0].EventId, 342709894);
    EXPECT_EQ(entries[0].EventName, "LogLaunching");
    EXPECT_EQ(entries[0].Message, "Launching agent a1 for /src/app (effort=high, model=(null))");
    EXPECT_EQ(entries[0].Error, "");
    EXPECT_EQ(entries[1].Level, LogLevel::Error);
    EXPECT_EQ(entries[1].Message, "Failed to launch agent a1");
    EXPECT_EQ(entries[1].Error, "std::runtime_error: worktree add failed");
}

TEST(LoggerFactory, MinimumLevelFiltersBeforeAnythingIsRendered) {
    struct Case {
        LogLevel minimum;
        LogLevel level;
        bool written;
    };
    const Case cases[] = {
        {LogLevel::Information, LogLevel::Debug, false},   {LogLevel::Information, LogLevel::Information, true},
        {LogLevel::Information, LogLevel::Critical, true}, {LogLevel::Trace, LogLevel::Trace, true},
        {LogLevel::Warning, LogLevel::Information, false}, {LogLevel::None, LogLevel::Critical, false},
        {LogLevel::Trace, LogLevel::None, false},
    };
    for (const auto& c : cases) {
        LoggerFactory factory(c.minimum);
        auto recorder = std::make_shared<RecordingLoggerProvider>();
        factory.AddProvider(recorder);
        auto logger = factory.CreateLogger("Test");
        std::atomic<int> renders{0};
        Expensive value{&renders};
        logger.Log(c.level, "value {Value}", value);
        EXPECT_EQ(recorder->Entries().size(), c.written ? 1u : 0u);
        EXPECT_EQ(renders.load(), c.written ? 1 : 0);
        EXPECT_EQ(logger.IsEnabled(c.level), c.written);
    }
}

TEST(LoggerFactory, ProvidersCanBeReplacedUnderExistingLoggers) {
    LoggerFactory factory;
    auto logger = factory.CreateLogger("Velmorant.Daemon");
    logger.LogInformation("before any provider");
    auto first = std::make_shared<RecordingLoggerProvider>();
    factory.AddProvider(first);
    logger.LogInformation("to the first");
    factory.ClearProviders();
    auto second = std::make_shared<RecordingLoggerProvider>();
    factory.AddProvider(second);
    logger.LogWarning("to the second {N}", 2);
    ASSERT_EQ(first->Entries().size(), 1u);
    EXPECT_EQ(first->Entries()[0].Message, "to the first");
    ASSERT_EQ(second->Entries().size(), 1u);
    EXPECT_EQ(second->Entries()[0].Message, "to the second 2");
    EXPECT_EQ(second->Entries()[0].EventId, 0);
    EXPECT_EQ(factory.CreateLogger("Velmorant.Daemon").Category(), "Velmorant.Daemon");
    LogRepoPathUpdateFailed(logger);
    EXPECT_EQ(second->Entries().size(), 1u) << "Debug is below the default minimum";
    Logger silent;
    silent.LogError("nothing happens");
}

TEST(ConsoleFormat, WritesHeaderThenIndentedMessageAndError) {
    std::exception_ptr error;
    try {
        try {
            throw std::logic_error("inner cause");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("outer\nsecond line"));
        }
    } catch (...) {
        error = std::current_exception();
    }
    struct Case {
        LogEntry entry;
        std::string expected;
    };
    const Case cases[] = {
        {LogEntry{"Velmorant.Daemon", LogLevel::Information, 1234, "", "velmorant daemon 'x' starting", {}},
         "2026-12-16 10:00:00.123 info: Velmorant.Daemon[1234]\n"
         "      velmorant daemon 'x' starting\n"},
        {LogEntry{"Cat", LogLevel::Warning, 0, "", "two\nlines", {}},
         "2026-12-16 10:00:00.123 warn: Cat[0]\n"
         "      two\n"
         "      lines\n"},
        {LogEntry{"Cat", LogLevel::Error, 7, "", "Failed", error},
         "2026-12-16 10:00:00.123 fail: Cat[7]\n"
         "      Failed\n"
         "      std::runtime_error: outer\n"
         "      second line\n"
         "       ---> std::logic_error: inner cause\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatSimpleConsoleEntry(c.entry, "2026-12-16 10:00:00.123 ", false), c.expected);
    }
    const std::pair<LogLevel, std::string_view> tags[] = {
        {LogLevel::Trace, "trce"},   {LogLevel::Debug, "dbug"}, {LogLevel::Information, "info"},
        {LogLevel::Warning, "warn"}, {LogLevel::Error, "fail"}, {LogLevel::Critical, "crit"},
    };
    for (const auto& [level, tag] : tags) {
        auto text = FormatSimpleConsoleEntry(LogEntry{"C", level, 1, "", "m", {}}, "", false);
        EXPECT_EQ(text, std::string(tag) + ": C[1]\n      m\n");
    }
}

TEST(ConsoleFormat, ColoursOnlyTheTag) {
    auto text = FormatSimpleConsoleEntry(LogEntry{"C", LogLevel::Information, 1, "", "m", {}}, "", true);
    EXPECT_EQ(text, "\x1B[40m\x1B[32minfo\x1B[39m\x1B[22m\x1B[49m: C[1]\n      m\n");
}

TEST(TimestampFormat, RendersTheConsolePatternInUtcAndLocalTime) {
    using namespace std::chrono;
    // 2026-12-16 09:05:03.007 UTC
    auto when = sys_days{year{2026} / 12 / 16} + 9h + 5min + 3s + 7ms + 900us;
    EXPECT_EQ(FormatTimestamp("yyyy-MM-dd HH:mm:ss.fff ", when, true), "2026-12-16 09:05:03.007 ");
    EXPECT_EQ(FormatTimestamp("yy/M/d h:mm tt 'at' \\f", when, true), "26/12/16 9:05 AM at f");

    std::time_t raw = system_clock::to_time_t(time_point_cast<seconds>(when));
    std::tm local{};
    localtime_r(&raw, &local);
    char expected[64];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);
    EXPECT_EQ(FormatTimestamp("yyyy-MM-dd HH:mm:ss.fff ", when), std::string(expected) + ".007 ");
}

namespace {

std::string ReadAll(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

TEST(ConsoleLoggerProvider, EntriesFromManyThreadsNeverInterleaveOnAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string captured;
    std::thread reader([&] { captured = ReadAll(fds[0]); });
    {
        LoggerFactory factory;
        auto provider = std::make_shared<ConsoleLoggerProvider>(ConsoleLoggerOptions{"", false, std::nullopt, fds[1]});
        factory.AddProvider(provider);
        auto logger = factory.CreateLogger("Cat");
        constexpr int Threads = 6;
        constexpr int PerThread = 40;
        std::vector<std::thread> writers;
        for (int t = 0; t < Threads; ++t) {
            writers.emplace_back([&, t] {
                // Larger than a pipe's atomic write size, so only the lock keeps entries whole.
                auto body = std::string(20000, static_cast<char>('a' + t));
                for (int i = 0; i < PerThread; ++i) {
                    logger.LogInformation("{Body}", body);
                }
            });
        }
        for (auto& writer : writers) {
            writer.join();
        }
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    std::size_t entries = 0;
    std::size_t position = 0;
    const std::string header = "info: Cat[0]\n      ";
    while (position < captured.size()) {
        ASSERT_EQ(captured.compare(position, header.size(), header), 0) << "entry " << entries;
        position += header.size();
        char fill = captured[position];
        auto end = captured.find('\n', position);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(captured.substr(position, end - position), std::string(20000, fill)) << "entry " << entries;
        position = end + 1;
        ++entries;
    }
    EXPECT_EQ(entries, 6u * 40u);
}

// A writer that took the factory's sinks just before the factory (and with it the provider) was
// destroyed still holds the provider's logger: a queue's error handler at the daemon's shutdown.
TEST(ConsoleLoggerProvider, ALoggerThatOutlivesItsProviderStillWrites) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::shared_ptr<ILogger> kept;
    {
        auto provider = std::make_shared<ConsoleLoggerProvider>(ConsoleLoggerOptions{"", false, std::nullopt, fds[1]});
        kept = provider->CreateLogger("Late");
    }
    kept->Log(LogEntry{"Late", LogLevel::Warning, 3, "", "after shutdown", {}});
    kept.reset();
    ::close(fds[1]);
    EXPECT_EQ(ReadAll(fds[0]), "warn: Late[3]\n      after shutdown\n");
    ::close(fds[0]);
}

TEST(ConsoleLoggerProvider, ColoursTheTagOnATerminalButNotOnAPipe) {
    int master = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    termios settings{};
    ::tcgetattr(terminal, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(terminal, TCSANOW, &settings);
    ConsoleLoggerProvider onTerminal(ConsoleLoggerOptions{"", false, std::nullopt, terminal});
    onTerminal.Write(LogEntry{"C", LogLevel::Warning, 3, "", "m", {}});
    char buffer[256];
    auto n = ::read(master, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buffer, static_cast<std::size_t>(n)).find("\x1B[33mwarn"), std::string::npos);
    ::close(terminal);
    ::close(master);

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ConsoleLoggerProvider onPipe(ConsoleLoggerOptions{"", false, std::nullopt, fds[1]});
    onPipe.Write(LogEntry{"C", LogLevel::Warning, 3, "", "m", {}});
    ::close(fds[1]);
    EXPECT_EQ(ReadAll(fds[0]), "warn: C[3]\n      m\n");
    ::close(fds[0]);
}

TEST(ExceptionText, EscapesControlCharactersButKeepsLineBreaks) {
    auto error = std::make_exception_ptr(std::runtime_error("server said \x1B[2Jhi\nnext"));
    EXPECT_EQ(DescribeException(error), "std::runtime_error: server said \\u001B[2Jhi\nnext");
    EXPECT_EQ(DescribeException(std::make_exception_ptr(42)), "unknown error");
    EXPECT_EQ(DescribeException({}), "");
}
