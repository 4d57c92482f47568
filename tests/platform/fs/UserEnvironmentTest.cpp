// The password database's home, temporary folder, login and machine names against the environment and the system's own
// answers.
#include "platform/fs/RandomId.hpp"
#include "platform/fs/UserEnvironment.hpp"
#include "support/EnvScope.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <pwd.h>
#include <set>
#include <unistd.h>

namespace Platform::Fs {
namespace {

using Velmorant::Tests::Support::EnvScope;

std::string PasswdHome() { return ::getpwuid(::geteuid())->pw_dir; }

TEST(UserEnvironment, PasswordDatabaseHomeIsTheAccountsWhateverHomeSays) {
    EnvScope scope("HOME", "/srv/somebody");
    EXPECT_EQ(TryGetPasswordDatabaseHome().value_or("").string(), PasswdHome());
}

TEST(UserEnvironment, TemporaryDirectoryFollowsTmpdir) {
    struct Case {
        const char* Tmpdir;
        std::string Expected;
    };
    const Case cases[] = {{"/var/tmp", "/var/tmp"}, {"/var/tmp/", "/var/tmp"}, {"", "/tmp"}, {nullptr, "/tmp"}};
    for (const auto& c : cases) {
        EnvScope scope("TMPDIR", c.Tmpdir);
        EXPECT_EQ(TemporaryDirectory().string(), c.Expected) << (c.Tmpdir ? c.Tmpdir : "(unset)");
    }
}

TEST(UserEnvironment, UserAndMachineNamesComeFromTheSystem) {
    EXPECT_EQ(TryGetEffectiveUserName().value_or(""), ::getpwuid(::geteuid())->pw_name);
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host), 0);
    EXPECT_EQ(MachineName(), host);
}

TEST(RandomId, ThirtyTwoLowerCaseHexDigitsAndNoRepeats) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const auto id = NewRandomId();
        ASSERT_EQ(id.size(), 32u);
        ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace Platform::Fs
