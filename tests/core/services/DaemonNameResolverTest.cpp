// Daemon name resolution: option, environment, profile setting, login name, host name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TempHome.hpp"
#include "Velmorant.Cli.Core/Services/DaemonNameResolver.hpp"
#include "platform/text/Ascii.hpp"

using Velmorant::Cli::Core::DaemonNameResolver;
using namespace Velmorant::Tests;

namespace {

std::string ExpectedLoginName() { return Platform::Text::ToLower(OwnPasswordEntry()->pw_name); }

}  // namespace

TEST(DaemonNameResolver, TakesTheFirstNameOptionUnchanged) {
    SetEnv("VELMORANT_DAEMON_NAME", "from-env");
    struct Case {
        std::vector<std::string> args;
        const char* name;
    };
    const Case cases[] = {
        {{"--name", "Laptop"}, "Laptop"},
        {{"--max-agents", "3", "--name", " Spaced Name "}, " Spaced Name "},
        {{"--name", "first", "--name", "second"}, "first"},
        {{"--name", "ok", "--name"}, "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DaemonNameResolver::Resolve(c.args, "configured"), c.name);
    }
}

TEST(DaemonNameResolver, NameOptionWithoutUsableValueFails) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--name", "-x"},
         "--name requires a value (got '-x'). Pass a value (e.g. --name laptop) or omit the flag entirely."},
        {{"--name"},
         "--name requires a value (got <end of args>). Pass a value (e.g. --name laptop) or omit the flag entirely."},
        {{"--name", ""},
         "--name requires a value (got ''). Pass a value (e.g. --name laptop) or omit the flag entirely."},
        // Only the first option counts: a good later one does not rescue it.
        {{"--name", "--log-file", "--name", "good"},
         "--name requires a value (got '--log-file'). Pass a value (e.g. --name laptop) or omit the flag entirely."},
    };
    for (const auto& c : cases) {
        try {
            DaemonNameResolver::Resolve(c.args, std::nullopt);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(DaemonNameResolver, JoinedAndOtherSpellingsAreNotTheOption) {
    UnsetEnv("VELMORANT_DAEMON_NAME");
    const std::vector<std::string> args{"--name=laptop", "--NAME", "x", "-name", "y"};
    EXPECT_EQ(DaemonNameResolver::Resolve(args, "configured"), "configured");
}

TEST(DaemonNameResolver, EnvironmentThenConfiguredName) {
    const std::vector<std::string> none;
    SetEnv("VELMORANT_DAEMON_NAME", "Env Name");
    EXPECT_EQ(DaemonNameResolver::Resolve(none, "configured"), "Env Name");
    SetEnv("VELMORANT_DAEMON_NAME", "");
    EXPECT_EQ(DaemonNameResolver::Resolve(none, "Configured"), "Configured");
    UnsetEnv("VELMORANT_DAEMON_NAME");
    EXPECT_EQ(DaemonNameResolver::Resolve(none, "Configured"), "Configured");
}

TEST(DaemonNameResolver, FallsBackToTheLowerCasedLoginName) {
    UnsetEnv("VELMORANT_DAEMON_NAME");
    const std::vector<std::string> none;
    const std::string expected = ExpectedLoginName();
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(DaemonNameResolver::Resolve(none, std::nullopt), expected);
    EXPECT_EQ(DaemonNameResolver::Resolve(none, std::string()), expected);
}
