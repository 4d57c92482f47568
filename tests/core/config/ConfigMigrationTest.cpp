// Version dispatch and migration of the configuration text, as a table of texts and outcomes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "Velmorant.Cli.Core/Config/ConfigMigration.hpp"
#include "platform/json/JsonException.hpp"

using namespace Velmorant::Cli::Core::Config;

namespace {

enum class Outcome { Fresh, AsRead, Migrated, TypedReadError, RefusedVersion };

struct MigrationCase {
    const char* label;
    std::string text;
    Outcome expected;
};
void PrintTo(const MigrationCase& c, std::ostream* out) { *out << c.label; }

class MigrateIfNeeded : public testing::TestWithParam<MigrationCase> {};

TEST_P(MigrateIfNeeded, ChoosesTheOutcomeOfTheText) {
    const auto& c = GetParam();
    try {
        const auto result = ConfigMigration::MigrateIfNeeded(c.text);
        switch (c.expected) {
            case Outcome::Fresh: {
                EXPECT_TRUE(result.WasMigrated);
                EXPECT_FALSE(result.ShouldPersist);
                ASSERT_TRUE(result.Config.Profiles);
                ASSERT_EQ(result.Config.Profiles->size(), 1u);
                const auto* entry = result.Config.Profiles->Find("default");
                ASSERT_TRUE(entry && entry->has_value());
                EXPECT_FALSE((**entry).ServerUrl.has_value());
                break;
            }
            case Outcome::AsRead:
                EXPECT_FALSE(result.WasMigrated);
                EXPECT_FALSE(result.ShouldPersist);
                break;
            case Outcome::Migrated:
                EXPECT_TRUE(result.WasMigrated);
                EXPECT_TRUE(result.ShouldPersist);
                break;
            default:
                ADD_FAILURE() << "no error raised";
        }
    } catch (const Platform::Json::JsonException& error) {
        EXPECT_EQ(c.expected, Outcome::TypedReadError) << error.what();
    } catch (const UnsupportedConfigVersionException& error) {
        EXPECT_EQ(c.expected, Outcome::RefusedVersion) << error.what();
    }
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

INSTANTIATE_TEST_SUITE_P(
    Texts, MigrateIfNeeded,
    testing::Values(MigrationCase{"empty", "", Outcome::Fresh}, MigrationCase{"blank", "  \n", Outcome::Fresh},
                    MigrationCase{"comment", "// mine\n{\"version\":2}", Outcome::Fresh},
                    MigrationCase{"trailing comma", "{\"version\":2,}", Outcome::Fresh},
                    MigrationCase{"text after the value", "{\"version\":2} {}", Outcome::Fresh},
                    MigrationCase{"too deep", "{\"version\":2,\"x\":" + Nested(64) + "}", Outcome::Fresh},
                    MigrationCase{"null literal", "null", Outcome::Fresh}, MigrationCase{"array", "[]", Outcome::Fresh},
                    MigrationCase{"string", "\"x\"", Outcome::Fresh}, MigrationCase{"number", "2", Outcome::Fresh},
                    MigrationCase{"version 2", "{\"version\":2}", Outcome::AsRead},
                    MigrationCase{"deep but allowed", "{\"version\":2,\"x\":" + Nested(63) + "}", Outcome::AsRead},
                    MigrationCase{"no version", "{}", Outcome::Migrated},
                    MigrationCase{"null version", "{\"version\":null}", Outcome::Migrated},
                    MigrationCase{"version 1", "{\"version\":1,\"server_url\":\"https://s\"}", Outcome::Migrated},
                    MigrationCase{"version 3", "{\"version\":3,\"profiles\":{\"a\":{}}}", Outcome::RefusedVersion},
                    MigrationCase{"version 0", "{\"version\":0}", Outcome::RefusedVersion},
                    MigrationCase{"version -1", "{\"version\":-1}", Outcome::RefusedVersion},
                    MigrationCase{"version as text", "{\"version\":\"2\"}", Outcome::RefusedVersion},
                    MigrationCase{"version with fraction", "{\"version\":2.0}", Outcome::RefusedVersion},
                    MigrationCase{"version with exponent", "{\"version\":2e0}", Outcome::RefusedVersion},
                    MigrationCase{"version object", "{\"version\":{}}", Outcome::RefusedVersion},
                    MigrationCase{"v2 with profiles array", "{\"version\":2,\"profiles\":[]}", Outcome::TypedReadError},
                    MigrationCase{"v1 with bad member", "{\"server_url\":5}", Outcome::TypedReadError},
                    MigrationCase{"v1 with null boolean", "{\"update_check\":null}", Outcome::TypedReadError}));

}  // namespace

TEST(ConfigMigration, FirstLayoutBecomesTheDefaultProfileUnchanged) {
    const auto result = ConfigMigration::MigrateIfNeeded(
        R"({"server_url":" https://s.example/ ","daemon":{"name":"box","max_agents":2},"update_check":false,)"
        R"("default_visibility":"private","excluded_repos":["acme/secret"],"active_profile":"other"})");
    const ProfileConfig& config = result.Config;
    EXPECT_EQ(config.Version, 2);
    EXPECT_EQ(config.ActiveProfile, "default");
    ASSERT_TRUE(config.ProfileBindings);
    EXPECT_TRUE(config.ProfileBindings->empty());
    ASSERT_EQ(config.Profiles->size(), 1u);
    const auto& profile = **config.Profiles->Find("default");
    EXPECT_EQ(profile.ServerUrl, " https://s.example/ ");
    ASSERT_TRUE(profile.Daemon.has_value());
    EXPECT_EQ(profile.Daemon->Name, "box");
    EXPECT_EQ(profile.Daemon->MaxAgents, 2);
    EXPECT_FALSE(profile.UpdateCheck);
    EXPECT_EQ(profile.DefaultVisibility, "private");
    EXPECT_EQ(profile.ExcludedRepos->at(0), "acme/secret");
    EXPECT_TRUE(profile.ExcludedPaths->empty());
    EXPECT_TRUE(profile.Remotes->empty());
    EXPECT_FALSE(profile.DisableSessionGuidelines.has_value());
}

TEST(ConfigMigration, FreshDefaultIsBuiltAnewEachTime) {
    const auto first = ConfigMigration::FreshDefault();
    const auto second = ConfigMigration::FreshDefault();
    EXPECT_NE(first.Config.Profiles, second.Config.Profiles);
    EXPECT_TRUE(first.WasMigrated);
    EXPECT_FALSE(first.ShouldPersist);
}

TEST(ConfigMigration, RefusedVersionSaysWhichVersion) {
    try {
        ConfigMigration::MigrateIfNeeded(R"({"version":3})");
        FAIL();
    } catch (const UnsupportedConfigVersionException& error) {
        EXPECT_NE(std::string(error.what()).find("version 3"), std::string::npos) << error.what();
    }
}
