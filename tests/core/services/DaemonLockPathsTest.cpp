// Daemon name sanitising and the lock and pid paths.
#include <gtest/gtest.h>

#include "TempHome.hpp"
#include "Velmorant.Cli.Core/Services/DaemonLockPaths.hpp"

using Velmorant::Cli::Core::DaemonLockPaths;
using Velmorant::Cli::Core::PathHelpers;
using namespace Velmorant::Tests;

TEST(DaemonLockPaths, SanitizeMakesFileNameSafeNames) {
    struct Case {
        const char* name;
        const char* sanitized;
    };
    const Case cases[] = {
        {"", "daemon"},
        {"   \t\n", "daemon"},
        {"!!!", "daemon"},
        {"-", "daemon"},
        {"---", "daemon"},
        {"  My Laptop!!  ", "my-laptop"},
        {"build.box_2", "build.box_2"},
        {"\xC3\x9Cn\xC3\xAF"
         "code",
         "n-code"},  // Ünïcode
        {"a--b", "a-b"},
        {"-a-", "a"},
        {"UPPER", "upper"},
        {"tab\there", "tab-here"},
        {"nb\xC2\xA0sp", "nb-sp"},  // no-break space inside
        {"\xE2\x80\x83"
         "lead",
         "lead"},  // em space at the start
        {"\xE2\x84\xAA"
         "elvin",
         "kelvin"},                                     // Kelvin sign lower-cases to k
        {"\xC4\xB0stanbul", "stanbul"},                 // dotted capital I stays non-ASCII
        {"rocket\xF0\x9F\x9A\x80ship", "rocket-ship"},  // beyond the BMP
        {"bad\xFF"
         "byte",
         "bad-byte"},  // invalid UTF-8
        {"a/b\\c", "a-b-c"},
        {"..", ".."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DaemonLockPaths::Sanitize(c.name), c.sanitized) << c.name;
    }
}

TEST(DaemonLockPaths, LockAndPidLiveUnderTheUserProfileNotTheConfigurationFolder) {
    TempFolder home;
    const auto environment = EnvironmentAt(home.Path());
    environment->SetVariable("VELMORANT_CONFIG_DIR", home.Sub("elsewhere"));
    const DaemonLockPaths daemons{PathHelpers(environment)};
    EXPECT_EQ(daemons.DaemonsDirectory(), home.Sub(".config/velmorant/daemons"));
    EXPECT_EQ(daemons.LockPath(" My Laptop "), home.Sub(".config/velmorant/daemons/my-laptop.lock"));
    EXPECT_EQ(daemons.PidPath(""), home.Sub(".config/velmorant/daemons/daemon.pid"));
}

TEST(DaemonLockPaths, DaemonsDirectoryIsFixedAtConstruction) {
    TempFolder home;
    TempFolder later;
    const auto environment = EnvironmentAt(home.Path());
    const DaemonLockPaths daemons{PathHelpers(environment)};
    EXPECT_EQ(DaemonLockPaths::Sanitize("x"), "x");
    environment->SetVariable("HOME", later.Path());
    EXPECT_EQ(daemons.DaemonsDirectory(), home.Sub(".config/velmorant/daemons"));
}

TEST(DaemonLockPaths, RelativeHomeFollowsTheUserProfileFolder) {
    TempFolder work;
    std::filesystem::create_directory(work.Sub("rel"));
    WorkingDirectoryScope inWork(work.Path());
    const DaemonLockPaths daemons{PathHelpers(EnvironmentAt("rel"))};
    EXPECT_EQ(daemons.LockPath("a"), "rel/.config/velmorant/daemons/a.lock");
}
