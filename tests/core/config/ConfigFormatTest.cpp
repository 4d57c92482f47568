// The configuration file's records through their contract tables: the written layout, defaults of
// absent members, strict member types, exact member names, map order and escaping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigTestSupport.hpp"
#include "Velmorant.Cli.Core/Config/ConfigJsonContext.hpp"
#include "platform/json/JsonException.hpp"

using namespace Velmorant::Cli::Core::Config;
using Platform::Json::JsonException;
using Platform::Json::MakeList;
using Platform::Json::Text;
using Velmorant::Tests::OneDefaultProfileFile;

namespace {

ProfileConfig ReadV2(const std::string& json) {
    return ProfileConfigJsonContext::Default().ProfileConfig().Deserialize(json);
}
std::string Write(const ProfileConfig& config) {
    return ProfileConfigJsonContextIndented::Default().ProfileConfig().Serialize(config);
}
Profile ReadProfile(const std::string& json) {
    auto profile = ProfileConfigJsonContext::Default().Profile().Deserialize(json);
    EXPECT_TRUE(profile.has_value());
    return profile.value_or(Profile{});
}

}  // namespace

TEST(ConfigFormat, DefaultConfigurationIsWrittenIndentedWithEveryMemberInOrder) {
    ProfileConfig config;
    config.Profiles = MakeMap<std::optional<Profile>>({{"default", Profile{}}});
    EXPECT_EQ(Write(config), OneDefaultProfileFile("null"));
}

TEST(ConfigFormat, DaemonSettingsAndListsAreWrittenInFull) {
    Profile profile;
    profile.ServerUrl = "https://s.example";
    profile.Daemon = DaemonSettings{"box", 3, std::nullopt, "/opt/codex"};
    profile.DisableSessionGuidelines = false;
    profile.Remotes = MakeList<Text>({"github.com/acme/*", std::nullopt});
    ProfileConfig config;
    config.Profiles = MakeMap<std::optional<Profile>>({{"work", profile}, {"gone", std::nullopt}});
    config.ProfileBindings = nullptr;
    const std::string written = Write(config);
    EXPECT_NE(written.find("      \"daemon\": {\n"
                           "        \"name\": \"box\",\n"
                           "        \"max_agents\": 3,\n"
                           "        \"claude_path\": null,\n"
                           "        \"codex_path\": \"/opt/codex\"\n"
                           "      },\n"),
              std::string::npos)
        << written;
    EXPECT_NE(written.find("\"disable_session_guidelines\": false,"), std::string::npos);
    EXPECT_NE(written.find("      \"remotes\": [\n        \"github.com/acme/*\",\n        null\n      ]\n"),
              std::string::npos)
        << written;
    EXPECT_NE(written.find("    \"gone\": null\n"), std::string::npos);
    EXPECT_NE(written.find("  \"profile_bindings\": null\n}"), std::string::npos);
}

TEST(ConfigFormat, AbsentMembersTakeTheirDefaults) {
    const Profile profile = ReadProfile(R"({"server_url":"https://s.example"})");
    EXPECT_EQ(profile.ServerUrl, "https://s.example");
    EXPECT_EQ(profile.DefaultVisibility, "org_public");
    EXPECT_TRUE(profile.UpdateCheck);
    EXPECT_FALSE(profile.Daemon.has_value());
    EXPECT_FALSE(profile.DisableSessionGuidelines.has_value());
    ASSERT_TRUE(profile.ExcludedRepos && profile.ExcludedPaths && profile.Remotes);
    EXPECT_TRUE(profile.ExcludedRepos->empty() && profile.ExcludedPaths->empty() && profile.Remotes->empty());

    const Profile withDaemon = ReadProfile(R"({"daemon":{"name":"box"}})");
    ASSERT_TRUE(withDaemon.Daemon.has_value());
    EXPECT_EQ(withDaemon.Daemon->Name, "box");
    EXPECT_EQ(withDaemon.Daemon->MaxAgents, 5);

    const ProfileConfig root = ReadV2(R"({"version":2})");
    EXPECT_EQ(root.ActiveProfile, "default");
    ASSERT_TRUE(root.Profiles && root.ProfileBindings);
    EXPECT_TRUE(root.Profiles->empty() && root.ProfileBindings->empty());
}

TEST(ConfigFormat, EveryRecordGetsMapsOfItsOwn) {
    ProfileConfig first;
    ProfileConfig second;
    EXPECT_NE(first.Profiles, second.Profiles);
    EXPECT_NE(first.ProfileBindings, second.ProfileBindings);
}

TEST(ConfigFormat, MemberTypesAreStrict) {
    const std::vector<std::string> rejected = {
        R"({"daemon":{"max_agents":"5"}})",    R"({"daemon":{"max_agents":2.5}})",
        R"({"daemon":{"max_agents":5.0}})",    R"({"daemon":{"max_agents":2147483648}})",
        R"({"daemon":{"max_agents":null}})",   R"({"update_check":null})",
        R"({"update_check":"true"})",          R"({"server_url":5})",
        R"({"remotes":"github.com/*"})",       R"({"remotes":[1]})",
        R"({"disable_session_guidelines":0})", R"({"daemon":[]})",
    };
    for (const auto& json : rejected) {
        EXPECT_THROW(ReadProfile(json), JsonException) << json;
    }
    EXPECT_THROW(ReadV2(R"({"version":2,"profiles":[]})"), JsonException);
    EXPECT_THROW(ReadV2(R"({"version":2,"profile_bindings":{"/w":1}})"), JsonException);
    EXPECT_THROW(ReadV2(R"({"version":2,"active_profile":7})"), JsonException);
}

TEST(ConfigFormat, NullIsAcceptedForEveryStringArrayMapAndRecordMember) {
    const Profile profile =
        ReadProfile(R"({"server_url":null,"daemon":null,"default_visibility":null,"disable_session_guidelines":null,)"
                    R"("excluded_repos":null,"excluded_paths":null,"remotes":null})");
    EXPECT_FALSE(profile.ServerUrl.has_value());
    EXPECT_FALSE(profile.DefaultVisibility.has_value());
    EXPECT_EQ(profile.Remotes, nullptr);
    EXPECT_EQ(profile.ExcludedRepos, nullptr);

    const ProfileConfig root =
        ReadV2(R"({"version":2,"active_profile":null,"profiles":{"a":null},"profile_bindings":{"/w":null}})");
    EXPECT_FALSE(root.ActiveProfile.has_value());
    ASSERT_TRUE(root.Profiles && root.Profiles->Find("a"));
    EXPECT_FALSE(root.Profiles->Find("a")->has_value());
    ASSERT_TRUE(root.ProfileBindings && root.ProfileBindings->Find("/w"));
    EXPECT_FALSE(root.ProfileBindings->Find("/w")->has_value());
    EXPECT_EQ(ReadV2(R"({"version":2,"profiles":null})").Profiles, nullptr);
}

TEST(ConfigFormat, MemberNamesMatchExactlyAndUnknownMembersAreDropped) {
    const Profile profile = ReadProfile(R"({"Server_Url":"a","serverUrl":"b","SERVER_URL":"c","theme":"dark"})");
    EXPECT_FALSE(profile.ServerUrl.has_value());

    const ProfileConfig root = ReadV2(R"({"version":2,"theme":"dark","profiles":{"p":{"theme":{"x":[1]}}}})");
    const std::string written = Write(root);
    EXPECT_EQ(written.find("theme"), std::string::npos) << written;
}

TEST(ConfigFormat, MapsKeepFileOrderAndCaseSensitiveKeys) {
    const ProfileConfig root =
        ReadV2(R"({"version":2,"profiles":{"zeta":{},"Work":{"server_url":"W"},"work":{"server_url":"w"},"alpha":{}},)"
               R"("profile_bindings":{"/b":"zeta","/a":"work","/A":"Work"}})");
    std::vector<std::string> names;
    for (const auto& [name, profile] : *root.Profiles) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"zeta", "Work", "work", "alpha"}));
    EXPECT_EQ((*root.Profiles->Find("Work"))->ServerUrl, "W");
    EXPECT_EQ((*root.Profiles->Find("work"))->ServerUrl, "w");
    EXPECT_EQ(root.Profiles->Find("WORK"), nullptr);
    EXPECT_EQ(*root.ProfileBindings->Find("/A"), "Work");

    const std::string written = Write(root);
    EXPECT_LT(written.find("\"zeta\""), written.find("\"Work\""));
    EXPECT_LT(written.find("\"work\""), written.find("\"alpha\""));
    EXPECT_LT(written.find("\"/b\""), written.find("\"/a\""));
}

TEST(ConfigFormat, NonAsciiAndQuotesAreWrittenAsUpperCaseEscapesAndReadBack) {
    ProfileConfig config;
    Profile profile;
    profile.ExcludedPaths = MakeList<Text>({"/home/j\xC3\xBCrgen/\xE2\x82\xAC \"q\" \xF0\x9F\x98\x80"});
    config.Profiles = MakeMap<std::optional<Profile>>({{"caf\xC3\xA9", profile}});
    config.ProfileBindings = MakeMap<Text>({{"/srv/\xC3\xA9t\xC3\xA9", "caf\xC3\xA9"}});

    const std::string written = Write(config);
    EXPECT_NE(written.find(R"("/home/j\u00FCrgen/\u20AC \u0022q\u0022 \uD83D\uDE00")"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("caf\u00E9": {)"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("/srv/\u00E9t\u00E9": "caf\u00E9")"), std::string::npos) << written;
    for (const unsigned char c : written) EXPECT_LT(c, 0x80);

    const ProfileConfig back = ReadV2(written);
    const auto* read = back.Profiles->Find("caf\xC3\xA9");
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ((**read).ExcludedPaths->at(0), profile.ExcludedPaths->at(0));
    EXPECT_EQ(*back.ProfileBindings->Find("/srv/\xC3\xA9t\xC3\xA9"), "caf\xC3\xA9");
}

TEST(ConfigFormat, FirstLayoutReaderTakesItsOwnMembersOnly) {
    const VelmorantConfig old = ConfigJsonContext::Default().VelmorantConfig().Deserialize(
        R"({"server_url":"https://s/","daemon":{"max_agents":2},"excluded_repos":["a/b"],"profiles":{"x":{}}})");
    EXPECT_EQ(old.ServerUrl, "https://s/");
    ASSERT_TRUE(old.Daemon.has_value());
    EXPECT_EQ(old.Daemon->MaxAgents, 2);
    EXPECT_TRUE(old.UpdateCheck);
    EXPECT_EQ(old.DefaultVisibility, "org_public");
    ASSERT_TRUE(old.ExcludedRepos);
    EXPECT_EQ(old.ExcludedRepos->size(), 1u);
    EXPECT_THROW(ConfigJsonContext::Default().VelmorantConfig().Deserialize(R"({"update_check":1})"), JsonException);
}
