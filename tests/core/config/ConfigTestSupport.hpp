// Test helpers for the configuration tests: a temporary HOME and configuration folder in a user
// environment of the test's own, whole-file reads and writes, the written file of a default profile, and running a step
// as an unprivileged user so that file permissions apply even when the tests run as root.
// Single-threaded use within one test process.
#pragma once

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>
#include <string>

#include "Velmorant.Cli.Core/Config/AppConfig.hpp"
#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"
#include "core/services/TempHome.hpp"
#include "support/Await.hpp"

namespace Velmorant::Tests {

// HOME and VELMORANT_CONFIG_DIR under one temporary folder; the configuration folder is not created.
class ConfigSandbox {
public:
    ConfigSandbox() {
        home_ = root_.Sub("home");
        config_ = root_.Sub("config");
        std::filesystem::create_directory(home_);
        environment_ = EnvironmentAt(home_);
        environment_->SetVariable("VELMORANT_CONFIG_DIR", config_);
        appConfig_ = std::make_shared<Cli::Core::Config::AppConfig>(Paths());
    }
    // The variables the code under test reads. The folders are fixed when the sandbox is made;
    // the other variables are read at every use.
    Cli::Core::UserEnvironment& Environment() const { return *environment_; }
    Cli::Core::PathHelpers Paths() const { return Cli::Core::PathHelpers(environment_); }
    // The configuration file of this sandbox, one for the whole test.
    Cli::Core::Config::AppConfig& Config() const { return *appConfig_; }
    const std::shared_ptr<Cli::Core::Config::AppConfig>& SharedConfig() const { return appConfig_; }
    std::string Root() const { return root_.Path().string(); }
    const std::string& ConfigDir() const { return config_; }
    std::string File(const std::string& name) const { return config_ + "/" + name; }
    void CreateConfigDir() const { std::filesystem::create_directories(config_); }

private:
    TempFolder root_;
    std::string home_;
    std::string config_;
    std::shared_ptr<Cli::Core::UserEnvironment> environment_;
    std::shared_ptr<Cli::Core::Config::AppConfig> appConfig_;
};

// The written file of one "default" profile with every member at its default but the server URL
// (a JSON value: a quoted text or null).
inline std::string OneDefaultProfileFile(const std::string& serverUrlJson) {
    return "{\n"
           "  \"version\": 2,\n"
           "  \"active_profile\": \"default\",\n"
           "  \"profiles\": {\n"
           "    \"default\": {\n"
           "      \"server_url\": " +
           serverUrlJson +
           ",\n"
           "      \"daemon\": null,\n"
           "      \"default_visibility\": \"org_public\",\n"
           "      \"disable_session_guidelines\": null,\n"
           "      \"update_check\": true,\n"
           "      \"excluded_repos\": [],\n"
           "      \"excluded_paths\": [],\n"
           "      \"remotes\": []\n"
           "    }\n"
           "  },\n"
           "  \"profile_bindings\": {}\n"
           "}";
}

inline mode_t ModeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Configuration steps run to their end on the calling thread, on a context of their own: the
// child of RunUnprivileged below has no pool threads.
template <class T>
T Await(boost::asio::awaitable<T> work) {
    boost::asio::io_context context;
    return Support::Await(context, std::move(work));
}

// Runs step in a child process under the unprivileged uid/gid 65534 (when this process is root)
// and returns what it returned. The folders it touches must be reachable by that user.
inline std::string RunUnprivileged(const std::function<std::string()>& step) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        std::string result;
        try {
            result = step();
        } catch (const std::exception& error) {
            result = std::string("exception: ") + error.what();
        }
        const char* data = result.data();
        std::size_t left = result.size();
        while (left > 0) {
            const ssize_t n = ::write(fds[1], data, left);
            if (n <= 0) break;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return result;
}

}  // namespace Velmorant::Tests
