// Git remote normalisation and profile glob patterns.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Velmorant.Cli.Core/Config/RemoteMatcher.hpp"

using Velmorant::Cli::Core::Config::RemoteMatcher;

namespace {

struct NormalizeCase {
    std::string url;
    std::optional<std::string> normalized;
};

// Readable test names: control characters shown as "?".
void PrintTo(const NormalizeCase& c, std::ostream* out) {
    for (const char ch : c.url) {
        *out << (static_cast<unsigned char>(ch) < 0x20 ? '?' : ch);
    }
}

class NormalizeRemoteUrl : public testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeRemoteUrl, GivesHostSlashPathOrNone) {
    const auto& c = GetParam();
    EXPECT_EQ(RemoteMatcher::NormalizeRemoteUrl(c.url), c.normalized) << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    RemoteForms, NormalizeRemoteUrl,
    testing::Values(
        // scp-style addresses of the user git
        NormalizeCase{"git@github.com:acme/api.git", "github.com/acme/api"},
        NormalizeCase{"git@HOST:OWNER/REPO", "HOST/OWNER/REPO"},
        NormalizeCase{"git@host:path:with:colons", "host/path:with:colons"}, NormalizeCase{"git@host:", std::nullopt},
        NormalizeCase{"git@:owner/repo", std::nullopt}, NormalizeCase{"git@ho st:owner/repo", std::nullopt},
        NormalizeCase{"HOST:OWNER/REPO.git", std::nullopt}, NormalizeCase{"GIT@HOST:OWNER/REPO", std::nullopt},
        NormalizeCase{"alice@host:owner/repo", std::nullopt},
        // ssh URLs
        NormalizeCase{"ssh://git@HOST/OWNER/REPO.git", "HOST/OWNER/REPO"},
        NormalizeCase{"ssh://HOST/OWNER/REPO", "HOST/OWNER/REPO"},
        NormalizeCase{"ssh://git@HOST:2222/OWNER/REPO.git", std::nullopt},
        NormalizeCase{"ssh://HOST:2222/OWNER/REPO.git", std::nullopt}, NormalizeCase{"ssh://git@host", std::nullopt},
        NormalizeCase{"ssh://git@host/", std::nullopt}, NormalizeCase{"SSH://git@host/o/r", std::nullopt},
        // A user part runs to the first "@"; when that reading fails the text is read without one.
        NormalizeCase{"ssh://host/owner/repo@v2", "host/owner/repo@v2"},
        NormalizeCase{"ssh://a@b@host/o/r", std::nullopt},
        // http and https URLs
        NormalizeCase{"https://USER@HOST/OWNER/REPO.GIT", "HOST/OWNER/REPO"},
        NormalizeCase{"https://user:secret@host/o/r.git", "host/o/r"},
        NormalizeCase{"http://HOST/OWNER/REPO/", "HOST/OWNER/REPO/"},
        NormalizeCase{"https://git.example-host.org/group/sub/repo.git", "git.example-host.org/group/sub/repo"},
        NormalizeCase{"https://host:443/o/r", std::nullopt}, NormalizeCase{"HTTPS://host/o/r", std::nullopt},
        NormalizeCase{"ftp://host/o/r", std::nullopt}, NormalizeCase{"https:/host/o/r", std::nullopt},
        // Unicode word characters in the host, kept as they are
        NormalizeCase{"https://b\xC3\xBC"
                      "cher.example/o/r",
                      "b\xC3\xBC"
                      "cher.example/o/r"},
        NormalizeCase{"git@under_score:o/r", "under_score/o/r"},
        NormalizeCase{"https://emoji\xF0\x9F\x98\x80.example/o/r", std::nullopt},
        // One final line feed is allowed and dropped; any other line feed fails.
        NormalizeCase{"git@host:o/r.git\n", "host/o/r"}, NormalizeCase{"git@host:o/r\n\n", std::nullopt},
        NormalizeCase{"git@host:o\nr", std::nullopt}, NormalizeCase{"git@host:\n", std::nullopt},
        NormalizeCase{"git@host:o/r\r", "host/o/r\r"},
        // Suffix handling
        NormalizeCase{"git@host:.git", "host/"}, NormalizeCase{"git@host:o/r.git.git", "host/o/r.git"},
        NormalizeCase{"git@host:o/r.gitx", "host/o/r.gitx"},
        // Not remotes at all
        NormalizeCase{"/home/ann/repo", std::nullopt}, NormalizeCase{"file:///home/ann/repo", std::nullopt},
        NormalizeCase{"../other", std::nullopt}, NormalizeCase{"   ", std::nullopt}, NormalizeCase{"", std::nullopt}));

TEST(RemoteMatcher, StripGitSuffixIgnoresAsciiCaseOnly) {
    struct Case {
        const char* path;
        const char* stripped;
    };
    const Case cases[] = {
        {"o/r.git", "o/r"}, {"o/r.GiT", "o/r"},   {".git", ""},
        {"git", "git"},     {"o/r.gi", "o/r.gi"}, {"o/r.g\xC4\xB1t", "o/r.g\xC4\xB1t"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RemoteMatcher::StripGitSuffix(c.path), c.stripped) << c.path;
    }
}

TEST(RemoteMatcher, GlobMatchesTheWholeRemoteWithStarsInsideOneSegment) {
    struct Case {
        const char* remote;
        const char* pattern;
        bool matches;
    };
    const Case cases[] = {
        {"HOST/acme/api", "HOST/acme/*", true},
        {"host/ACME/api", "HOST/acme/*", true},
        {"HOST/acme/api/extra", "HOST/acme/*", false},
        {"HOST/acme", "HOST/acme/*", false},
        {"HOST/acme/", "HOST/acme/*", true},
        {"HOST/acme", "HOST/acme", true},
        {"host/Acme", "HOST/acme", true},
        {"HOST/acme/api", "HOST/acme", false},
        {"HOST/acme", "HOST/acme/api", false},
        {"github.com/acme/api", "*/acme/*", true},
        {"github.com/acme/api", "*", false},
        {"github.com", "*", true},
        {"github.com/acme/api-v2", "github.com/acme/api-*", true},
        {"github.com/acme/api-v2", "github.com/acme/*-v2", true},
        {"github.com/acme/a-b-c", "github.com/acme/*-*-*", true},
        {"github.com/acme/a", "github.com/acme/**", true},
        {"githubXcom/acme/a", "github.com/acme/a", false},
        {"github.com/acme/a", "github?com/acme/a", false},
        {"github?com/acme/a", "github?com/acme/a", true},
        {"github.com/[a]/x", "github.com/[a]/x", true},
        {"github.com/a/x", "github.com/[a]/x", false},
        {"b\xC3\x9C"
         "cher/o/r",
         "b\xC3\xBC"
         "cher/o/*",
         true},  // Ü and ü
        {"", "", true},
        {"", "*", true},
        {"a", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RemoteMatcher::GlobMatch(c.remote, c.pattern), c.matches) << c.remote << " ~ " << c.pattern;
    }
}

}  // namespace

namespace {

// The shape the configuration file gives a profile: every list and entry may be absent.
struct TestProfile {
    std::optional<std::vector<std::optional<std::string>>> Remotes;
};
using ProfileList = std::vector<std::pair<std::string, std::optional<TestProfile>>>;

TestProfile WithRemotes(std::vector<std::optional<std::string>> patterns) { return TestProfile{std::move(patterns)}; }

}  // namespace

TEST(RemoteMatcher, FindMatchingProfileChoosesTheOneMatchingProfile) {
    const ProfileList profiles{
        {"nothing", TestProfile{}},
        {"empty", WithRemotes({})},
        {"absent", std::nullopt},
        {"holes", WithRemotes({std::nullopt, std::string("github.com/other/*")})},
        {"work", WithRemotes({std::string("github.com/acme/*"), std::string("gitlab.acme.dev/*/*")})},
    };
    struct Case {
        std::vector<std::string> remotes;
        std::optional<std::string> profile;
    };
    const Case cases[] = {
        {{"git@github.com:acme/api.git"}, "work"},     {{"/local/path", "https://gitlab.acme.dev/team/svc"}, "work"},
        {{"git@github.com:Other/Tool.git"}, "holes"},  {{"git@github.com:acme/api/extra.git"}, std::nullopt},
        {{"not a remote", "file:///x"}, std::nullopt}, {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RemoteMatcher::FindMatchingProfile(profiles, c.remotes), c.profile);
    }
}

TEST(RemoteMatcher, FindMatchingProfileRefusesToGuessBetweenSeveral) {
    const ProfileList profiles{
        {"personal", WithRemotes({std::string("github.com/*/*")})},
        {"unrelated", WithRemotes({std::string("gitlab.com/*")})},
        {"work", WithRemotes({std::string("GITHUB.COM/acme/*")})},
    };
    const std::vector<std::string> remotes{"https://example.org/x/y", "git@github.com:acme/api.git"};
    try {
        RemoteMatcher::FindMatchingProfile(profiles, remotes);
        ADD_FAILURE() << "no ambiguity reported";
    } catch (const Velmorant::Cli::Core::Config::AmbiguousProfileMatchException& error) {
        EXPECT_STREQ(error.what(),
                     "Multiple profiles match this repo's remotes: personal, work. "
                     "Add a .velmorant.json to the repo to disambiguate.");
    }
}

TEST(RemoteMatcher, FindMatchingProfileLooksAtNoProfileWithoutARecognisedRemote) {
    // Profiles that would be ambiguous are never reached when no remote normalises.
    const ProfileList profiles{{"a", WithRemotes({std::string("*")})}, {"b", WithRemotes({std::string("*")})}};
    const std::vector<std::string> remotes{"../relative", ""};
    EXPECT_EQ(RemoteMatcher::FindMatchingProfile(profiles, remotes), std::nullopt);
}
