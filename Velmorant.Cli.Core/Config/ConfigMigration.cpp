// Version dispatch and the first layout's migration.
#include "Velmorant.Cli.Core/Config/ConfigMigration.hpp"

#include <optional>
#include <string>

#include "Velmorant.Cli.Core/Config/ConfigJsonContext.hpp"
#include "platform/json/JsonException.hpp"
#include "platform/json/JsonNode.hpp"

namespace Velmorant::Cli::Core::Config {

ProfileConfig ConfigMigration::FreshConfig() {
    ProfileConfig config;
    config.Profiles = MakeMap<std::optional<Profile>>({{"default", Profile{}}});
    return config;
}

ConfigMigration::MigrationResult ConfigMigration::FreshDefault() { return MigrationResult{FreshConfig(), true, false}; }

ConfigMigration::MigrationResult ConfigMigration::MigrateIfNeeded(std::string_view text) {
    Platform::Json::JsonNode root;
    try {
        root = Platform::Json::JsonNode::Parse(text);
    } catch (const Platform::Json::JsonException&) {
        return FreshDefault();
    }
    if (!root.IsObject()) return FreshDefault();

    // Anything but the first layout (no version, or 1) and the current one (2) is refused rather
    // than read as version 1: migrating a newer layout would write back a file without its profiles.
    const Platform::Json::JsonNode* version = root.Find("version");
    if (version != nullptr && !version->IsNull()) {
        if (version->GetKind() != Platform::Json::JsonNode::Kind::Number || !version->TryAsInt64()) {
            throw UnsupportedConfigVersionException(
                "the configuration version is not an integer; the file is left unchanged. Path: $.version");
        }
        const std::int64_t number = *version->TryAsInt64();
        if (number == 2) {
            return MigrationResult{ProfileConfigJsonContext::Default().ProfileConfig().Deserialize(text), false, false};
        }
        if (number != 1) {
            throw UnsupportedConfigVersionException(
                "unsupported configuration version " + std::to_string(number) +
                " (this program reads versions 1 and 2); the file is left unchanged. Path: $.version");
        }
    }

    const VelmorantConfig old = ConfigJsonContext::Default().VelmorantConfig().Deserialize(text);
    Profile profile;
    profile.ServerUrl = old.ServerUrl;
    profile.Daemon = old.Daemon;
    profile.DefaultVisibility = old.DefaultVisibility;
    profile.UpdateCheck = old.UpdateCheck;
    profile.ExcludedRepos = old.ExcludedRepos;
    ProfileConfig config;
    config.Profiles = MakeMap<std::optional<Profile>>({{"default", std::move(profile)}});
    return MigrationResult{std::move(config), true, true};
}

}  // namespace Velmorant::Cli::Core::Config
