// Profile resolution rules in precedence order, as a table over one configuration, plus the
// inputs that may be null.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Velmorant.Cli.Core/Config/ProfileResolver.hpp"

using namespace Velmorant::Cli::Core::Config;
using Platform::Json::MakeList;
using Platform::Json::Text;

namespace {

Profile WithUrl(Text url, std::vector<Text> remotes = {}) {
    Profile profile;
    profile.ServerUrl = std::move(url);
    profile.Remotes = MakeList<Text>(std::move(remotes));
    return profile;
}

// default -> d.example, work -> w.example (remotes acme/*), oss -> o.example (remotes */oss),
// bare has no URL, pinned -> p.example.
ProfileConfig SampleConfig() {
    ProfileConfig config;
    config.ActiveProfile = "default";
    config.Profiles = MakeMap<std::optional<Profile>>({
        {"default", WithUrl("https://d.example/")},
        {"work", WithUrl("https://w.example//", {"github.com/acme/*"})},
        {"oss", WithUrl("https://o.example", {"github.com/*/oss", std::nullopt})},
        {"bare", WithUrl(std::nullopt)},
        {"pinned", WithUrl("https://p.example")},
        {"null-entry", std::nullopt},
    });
    config.ProfileBindings = MakeMap<Text>({{"/src/pinned", "pinned"}, {"/src/unbound", std::nullopt}});
    return config;
}

struct ResolveCase {
    const char* label;
    Text flag;
    Text envUrl;
    Text envProfile;
    std::optional<RepoConfig> repoFile;
    std::vector<std::string> remotes;
    Text workingDirectory;
    Text url;
    Text name;
    Text warning;
};
void PrintTo(const ResolveCase& c, std::ostream* out) { *out << c.label; }

class Resolve : public testing::TestWithParam<ResolveCase> {};

TEST_P(Resolve, TakesTheFirstRuleThatApplies) {
    const auto& c = GetParam();
    const ProfileResolver resolver(SampleConfig(), c.flag, c.envUrl, c.envProfile, c.repoFile, c.remotes,
                                   c.workingDirectory);
    const ResolvedProfile outcome = resolver.Resolve();
    EXPECT_EQ(outcome.ServerUrl, c.url);
    EXPECT_EQ(outcome.ProfileName, c.name);
    EXPECT_EQ(outcome.Warning, c.warning);
    EXPECT_EQ(outcome.Profile.has_value(), c.name.has_value());
}

const std::string Acme = "git@github.com:acme/api.git";
const std::string AcmeOss = "https://github.com/acme/oss";

INSTANTIATE_TEST_SUITE_P(
    Rules, Resolve,
    testing::Values(
        ResolveCase{"flag wins and selects no profile",
                    "https://f.example///",
                    "https://e.example",
                    "work",
                    {},
                    {},
                    {},
                    "https://f.example",
                    {},
                    {}},
        ResolveCase{"flag of one slash gives the empty URL", "/", {}, {}, {}, {}, {}, "", {}, {}},
        ResolveCase{"empty flag is not set", "", "https://e.example/", {}, {}, {}, {}, "https://e.example", {}, {}},
        ResolveCase{"blank flag is set", " ", "https://e.example", {}, {}, {}, {}, " ", {}, {}},
        ResolveCase{"environment URL", {}, "https://e.example", "work", {}, {}, {}, "https://e.example", {}, {}},
        ResolveCase{"empty environment URL goes on to the profile variable",
                    {},
                    "",
                    "work",
                    {},
                    {},
                    {},
                    "https://w.example",
                    "work",
                    {}},
        ResolveCase{"profile variable", {}, {}, "work", {}, {Acme}, {}, "https://w.example", "work", {}},
        ResolveCase{"unknown profile variable", {}, {}, "nope", {}, {}, {}, {}, {}, "Profile 'nope' not found."},
        ResolveCase{
            "profile names are case-sensitive", {}, {}, "Work", {}, {}, {}, {}, {}, "Profile 'Work' not found."},
        ResolveCase{"null profile entry counts as not configured",
                    {},
                    {},
                    "null-entry",
                    {},
                    {},
                    {},
                    {},
                    {},
                    "Profile 'null-entry' not found."},
        ResolveCase{"profile without URL gives no URL and no warning", {}, {}, "bare", {}, {}, {}, {}, "bare", {}},
        ResolveCase{"pinned profile",
                    {},
                    {},
                    {},
                    RepoConfig{"pinned", "https://p.example/"},
                    {Acme},
                    {},
                    "https://p.example",
                    "pinned",
                    {}},
        ResolveCase{"pinned profile with another URL keeps the local one",
                    {},
                    {},
                    {},
                    RepoConfig{"pinned", "https://elsewhere.example"},
                    {},
                    {},
                    "https://p.example",
                    "pinned",
                    "Profile 'pinned' server URL does not match .velmorant.json (stale config?)"},
        ResolveCase{"pinned URL compared case-sensitively",
                    {},
                    {},
                    {},
                    RepoConfig{"pinned", "https://P.example"},
                    {},
                    {},
                    "https://p.example",
                    "pinned",
                    "Profile 'pinned' server URL does not match .velmorant.json (stale config?)"},
        ResolveCase{"pinned profile without URL in the file",
                    {},
                    {},
                    {},
                    RepoConfig{"bare", "https://x"},
                    {},
                    {},
                    {},
                    "bare",
                    {}},
        ResolveCase{"pinned profile missing locally",
                    {},
                    {},
                    {},
                    RepoConfig{"team", "https://t.example"},
                    {},
                    {},
                    {},
                    {},
                    "Profile 'team' from .velmorant.json not found locally. Run: velmorant profile add team "
                    "--server-url https://t.example"},
        ResolveCase{"pinned profile missing locally without URL",
                    {},
                    {},
                    {},
                    RepoConfig{"", std::nullopt},
                    {},
                    {},
                    {},
                    {},
                    "Profile '' from .velmorant.json not found locally. Run: velmorant profile add  --server-url "},
        ResolveCase{"repository file without a profile goes on",
                    {},
                    {},
                    {},
                    RepoConfig{std::nullopt, "https://x"},
                    {Acme},
                    {},
                    "https://w.example",
                    "work",
                    {}},
        ResolveCase{"remote selects a profile",
                    {},
                    {},
                    {},
                    {},
                    {"/local/path", Acme},
                    "/src/pinned",
                    "https://w.example",
                    "work",
                    {}},
        ResolveCase{"ambiguous remotes select nothing",
                    {},
                    {},
                    {},
                    {},
                    {AcmeOss},
                    "/src/pinned",
                    {},
                    {},
                    "Multiple profiles match this repo's remotes: work, oss. Add a .velmorant.json to the repo to "
                    "disambiguate."},
        ResolveCase{"unrecognised remotes go on to the bindings",
                    {},
                    {},
                    {},
                    {},
                    {"/local/path", "file:///x"},
                    "/src/pinned",
                    "https://p.example",
                    "pinned",
                    {}},
        ResolveCase{
            "binding keys are not normalised", {}, {}, {}, {}, {}, "/src/pinned/", "https://d.example", "default", {}},
        ResolveCase{"binding to a null name is passed over",
                    {},
                    {},
                    {},
                    {},
                    {},
                    "/src/unbound",
                    "https://d.example",
                    "default",
                    {}},
        ResolveCase{"active profile", {}, {}, {}, {}, {}, {}, "https://d.example", "default", {}}));

}  // namespace

TEST(ProfileResolver, ActiveProfileNullMeansDefaultAndUnknownWarns) {
    ProfileConfig config = SampleConfig();
    config.ActiveProfile = std::nullopt;
    EXPECT_EQ(ProfileResolver(config, {}, {}, {}, {}, {}, {}).Resolve().ProfileName, "default");
    config.ActiveProfile = "gone";
    const auto outcome = ProfileResolver(config, {}, {}, {}, {}, {}, {}).Resolve();
    EXPECT_FALSE(outcome.ServerUrl.has_value());
    EXPECT_EQ(outcome.Warning, "Profile 'gone' not found.");
}

TEST(ProfileResolver, NullMapsResolveWithoutFailing) {
    ProfileConfig config;
    config.Profiles = nullptr;
    config.ProfileBindings = nullptr;
    const auto outcome =
        ProfileResolver(config, {}, {}, {}, RepoConfig{"x", std::nullopt}, {"git@h:o/r"}, "/w").Resolve();
    EXPECT_EQ(outcome.Warning,
              "Profile 'x' from .velmorant.json not found locally. Run: velmorant profile add x --server-url ");
    EXPECT_EQ(ProfileResolver(config, {}, {}, {}, {}, {"git@h:o/r"}, "/w").Resolve().Warning,
              "Profile 'default' not found.");
}

TEST(ProfileResolver, ChosenProfileCarriesItsDaemonSettings) {
    ProfileConfig config = SampleConfig();
    Profile withDaemon = WithUrl("https://d.example");
    withDaemon.Daemon = DaemonSettings{"box", 2, std::nullopt, std::nullopt};
    config.Profiles = MakeMap<std::optional<Profile>>({{"default", withDaemon}});
    const auto outcome = ProfileResolver(config, {}, {}, {}, {}, {}, {}).Resolve();
    ASSERT_TRUE(outcome.Profile && outcome.Profile->Daemon);
    EXPECT_EQ(outcome.Profile->Daemon->MaxAgents, 2);
}
