// The rolling log file against real files in a temporary folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/log/LoggerFactory.hpp"
#include "support/TempFolder.hpp"
#include "velmorant-daemon/RollingFileLoggerProvider.hpp"

using Platform::Log::LogEntry;
using Platform::Log::LogLevel;
using Velmorant::Cli::Daemon::RollingFileLoggerProvider;
using Velmorant::Tests::Support::ReadWholeFile;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
}

// "yyyy-MM-dd HH:mm:ss.fff " then the rest.
std::string AfterTimestamp(const std::string& line) {
    EXPECT_GE(line.size(), 24u);
    const std::string stamp = line.substr(0, 23);
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        const char expected = std::string("dddd-dd-dd dd:dd:dd.ddd")[i];
        if (expected == 'd')
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << line;
        else
            EXPECT_EQ(stamp[i], expected) << line;
    }
    EXPECT_EQ(line[23], ' ');
    return line.substr(24);
}

class RollingFileLoggerTest : public ::testing::Test {
protected:
    void SetUp() override { path_ = dir_ / "logs" / "daemon.log"; }

    Velmorant::Tests::Support::TempFolder folder_;
    const fs::path dir_ = folder_.Path();
    fs::path path_;
};

TEST_F(RollingFileLoggerTest, WritesOneLinePerEntryFromInformationUp) {
    auto provider = std::make_shared<RollingFileLoggerProvider>(path_.string());
    Platform::Log::LoggerFactory factory(LogLevel::Trace);
    factory.AddProvider(provider);
    auto logger = factory.CreateLogger("Velmorant.Cli.Daemon.Test");

    logger.LogDebug("hidden {Value}", 1);
    logger.LogInformation("Connected to {Url}", std::string_view("http://127.0.0.1:1"));
    logger.LogWarning("careful");

    const auto lines = Lines(ReadWholeFile(path_));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(AfterTimestamp(lines[0]), "info: Velmorant.Cli.Daemon.Test  Connected to http://127.0.0.1:1");
    EXPECT_EQ(AfterTimestamp(lines[1]), "warn: Velmorant.Cli.Daemon.Test  careful");
}

TEST_F(RollingFileLoggerTest, LevelTagsAndErrors) {
    auto provider = std::make_shared<RollingFileLoggerProvider>(path_.string());
    auto logger = provider->CreateLogger("cat");
    struct Case {
        LogLevel level;
        std::string tag;
    };
    const Case cases[] = {{LogLevel::Information, "info:"},
                          {LogLevel::Warning, "warn:"},
                          {LogLevel::Error, "fail:"},
                          {LogLevel::Critical, "crit:"},
                          {static_cast<LogLevel>(9), "    :"}};
    for (const auto& c : cases) {
        LogEntry entry;
        entry.Category = "cat";
        entry.Level = c.level;
        entry.Message = "m";
        logger->Log(entry);
    }
    EXPECT_FALSE(logger->IsEnabled(LogLevel::Debug));
    EXPECT_FALSE(logger->IsEnabled(LogLevel::Trace));

    LogEntry failing;
    failing.Category = "cat";
    failing.Level = LogLevel::Error;
    failing.Message = "launch failed";
    failing.Error = std::make_exception_ptr(std::runtime_error("no such repo"));
    logger->Log(failing);

    const auto lines = Lines(ReadWholeFile(path_));
    ASSERT_GE(lines.size(), std::size(cases) + 2);
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(AfterTimestamp(lines[i]), cases[i].tag + " cat  m");
    EXPECT_EQ(AfterTimestamp(lines[std::size(cases)]), "fail: cat  launch failed");
    // The error's text follows on its own line, without a timestamp.
    EXPECT_NE(lines[std::size(cases) + 1].find("no such repo"), std::string::npos);
}

TEST_F(RollingFileLoggerTest, RotatesPastTheLimitAndReplacesTheOlderFile) {
    const std::string previous = path_.string() + ".1";
    fs::create_directories(path_.parent_path());
    std::ofstream(previous) << "oldest\n";
    { std::ofstream(path_) << std::string(90, 'x') << '\n'; }
    auto provider = std::make_shared<RollingFileLoggerProvider>(path_.string(), 100);
    provider->Write("c", LogLevel::Information, "crosses the limit");
    // The line that crossed the limit is the rotated file's last line.
    const auto rotated = ReadWholeFile(previous);
    EXPECT_EQ(rotated.substr(0, 91), std::string(90, 'x') + "\n");
    EXPECT_NE(rotated.find("crosses the limit\n"), std::string::npos);
    EXPECT_EQ(ReadWholeFile(path_), "");

    provider->Write("c", LogLevel::Information, "fresh");
    EXPECT_EQ(Lines(ReadWholeFile(path_)).size(), 1u);
    EXPECT_EQ(fs::directory_iterator(path_.parent_path()) == fs::directory_iterator(), false);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path_.parent_path())) ++files;
    EXPECT_EQ(files, 2u);
}

TEST_F(RollingFileLoggerTest, AppendsAcrossRestarts) {
    {
        auto first = std::make_shared<RollingFileLoggerProvider>(path_.string());
        first->Write("c", LogLevel::Information, "first run");
    }
    auto second = std::make_shared<RollingFileLoggerProvider>(path_.string());
    second->Write("c", LogLevel::Information, "second run");
    const auto lines = Lines(ReadWholeFile(path_));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("first run"), std::string::npos);
    EXPECT_NE(lines[1].find("second run"), std::string::npos);
}

TEST_F(RollingFileLoggerTest, PathWithoutFolderUsesTheCurrentFolder) {
    {
        Velmorant::Tests::Support::WorkingDirectoryScope inDir(dir_);
        auto provider = std::make_shared<RollingFileLoggerProvider>("plain.log");
        provider->Write("c", LogLevel::Information, "here");
    }
    EXPECT_TRUE(fs::exists(dir_ / "plain.log"));
}

TEST_F(RollingFileLoggerTest, DisposedProviderDropsSilently) {
    auto provider = std::make_shared<RollingFileLoggerProvider>(path_.string());
    provider->Dispose();
    provider->Write("c", LogLevel::Information, "dropped");
    EXPECT_EQ(ReadWholeFile(path_), "");
}

TEST_F(RollingFileLoggerTest, FolderInPlaceOfTheFileFailsConstruction) {
    fs::create_directories(path_);
    EXPECT_THROW(RollingFileLoggerProvider(path_.string()), fs::filesystem_error);
}

TEST_F(RollingFileLoggerTest, LinesFromManyThreadsNeverInterleave) {
    auto provider = std::make_shared<RollingFileLoggerProvider>(path_.string(), 4096);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                provider->Write("c", LogLevel::Information, std::string(50, static_cast<char>('a' + t)));
        });
    for (auto& th : threads) th.join();
    for (const auto& file : {path_.string(), path_.string() + ".1"})
        for (const auto& line : Lines(ReadWholeFile(file))) {
            const auto message = AfterTimestamp(line).substr(std::string("info: c  ").size());
            ASSERT_EQ(message.size(), 50u);
            EXPECT_EQ(message.find_first_not_of(message[0]), std::string::npos);
        }
}

}  // namespace
