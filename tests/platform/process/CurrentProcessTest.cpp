// Facts about the running process, its environment, PATH lookup and the SIGPIPE set-up.
#include "platform/process/CurrentProcess.hpp"
#include "platform/process/Environment.hpp"
#include "platform/process/FindExecutable.hpp"

#include "support/TempFolder.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::Process {
namespace {

using Velmorant::Tests::Support::TempFolder;
using namespace std::chrono_literals;

TEST(CurrentProcess, IdExecutableAndStartTime) {
    EXPECT_EQ(CurrentProcessId(), ::getpid());

    const auto exe = CurrentExecutablePath();
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_EQ(exe.filename(), "platform_process_tests");

    const auto start = TryGetCurrentProcessStartTime();
    ASSERT_TRUE(start);
    const auto now = std::chrono::system_clock::now();
    // Kernel ticks and a boot time in whole seconds: within a second or so of the truth.
    EXPECT_LE(*start, now + 2s);
    EXPECT_GE(*start, now - 10min);
    EXPECT_EQ(TryGetCurrentProcessStartTime(), start) << "the value must be stable between reads";
}

TEST(CurrentProcess, IgnoredSigpipeTurnsIntoEpipe) {
    IgnoreBrokenPipeSignal();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
}

class FindExecutableTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* path = std::getenv("PATH")) oldPath_ = path;
        for (const char* name : {"first", "second"}) std::filesystem::create_directory(folder_.Path() / name);
    }
    void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

    std::filesystem::path Make(const std::string& relative, mode_t mode) {
        const auto path = folder_.Path() / relative;
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), mode);
        return path;
    }

    TempFolder folder_;
    std::string oldPath_;
};

TEST_F(FindExecutableTest, FirstExecutableRegularFileOnPathWins) {
    Make("first/tool", 0644);  // not executable: skipped
    const auto second = Make("second/tool", 0755);
    Make("second/other", 0755);
    std::filesystem::create_directory(folder_.Path() / "first" / "other");  // a folder: skipped
    ::setenv("PATH", ((folder_.Path() / "first").string() + ":" + (folder_.Path() / "second").string()).c_str(), 1);

    EXPECT_EQ(FindExecutable("tool"), second);
    EXPECT_EQ(FindExecutable("other"), folder_.Path() / "second" / "other");
    EXPECT_EQ(FindExecutable("missing"), std::nullopt);
    EXPECT_EQ(FindExecutable(""), std::nullopt);
    EXPECT_EQ(FindExecutable((folder_.Path() / "second" / "tool").string()), second) << "a path is taken as it is";
    EXPECT_EQ(FindExecutable((folder_.Path() / "first" / "tool").string()), std::nullopt);
}

}  // namespace
}  // namespace Platform::Process

TEST(GetEnvironment, TellsAnEmptyValueFromAnUnsetVariable) {
    const std::string name = "VELMORANT_TEST_ENVIRONMENT_" + std::to_string(::getpid());
    ::unsetenv(name.c_str());
    EXPECT_EQ(Platform::Process::GetEnvironment(name), std::nullopt);
    ::setenv(name.c_str(), "", 1);
    EXPECT_EQ(Platform::Process::GetEnvironment(name), std::string());
    ::setenv(name.c_str(), "a value", 1);
    // A view that is not NUL-terminated where the name ends.
    const std::string longer = name + "_AND_MORE";
    EXPECT_EQ(Platform::Process::GetEnvironment(std::string_view(longer).substr(0, name.size())), "a value");
    ::unsetenv(name.c_str());
}
