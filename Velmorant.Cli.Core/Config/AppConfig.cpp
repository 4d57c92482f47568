// Loading, saving and resolution. Warnings go straight to standard error, one whole line per
// write, before the load goes on.
#include "platform/process/CurrentProcess.hpp"
#include "Velmorant.Cli.Core/Config/AppConfig.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "Velmorant.Cli.Core/Config/ConfigJsonContext.hpp"
#include "Velmorant.Cli.Core/Config/ConfigMigration.hpp"
#include "Velmorant.Cli.Core/Config/TextFile.hpp"
#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"
#include "platform/fs/AtomicFile.hpp"
#include "platform/json/JsonException.hpp"

namespace Velmorant::Cli::Core::Config {

namespace {

void WriteLineToStandardError(std::string_view text) { Platform::Process::WriteStandardErrorLine(text); }

std::string Describe(const std::exception& error) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code().message();
    return error.what();
}

}  // namespace

AppConfig::AppConfig(const PathHelpers& paths)
    : environment_(paths.Environment()), configPath_(PathHelpers::Combine(paths.ConfigDirectory(), "config.json")) {}

Text AppConfig::ResolvedServerUrl() const {
    std::lock_guard lock(resolvedMutex_);
    return resolved_ ? resolved_->ServerUrl : std::nullopt;
}

std::shared_ptr<const ResolvedProfile> AppConfig::ResolvedActiveProfile() const {
    std::lock_guard lock(resolvedMutex_);
    return resolved_;
}

ProfileConfig AppConfig::LoadProfileConfig() const {
    const std::string& path = ConfigPath();
    std::optional<std::string> text;
    try {
        text = TextFile::ReadIfExists(path);
    } catch (const std::exception& error) {
        WriteLineToStandardError("Warning: could not read config at " + path + ": " + Describe(error));
        return ConfigMigration::FreshConfig();
    }
    if (!text) return ConfigMigration::FreshConfig();

    ConfigMigration::MigrationResult result;
    try {
        result = ConfigMigration::MigrateIfNeeded(*text);
    } catch (const Platform::Json::JsonException& error) {
        WriteLineToStandardError("Warning: invalid config at " + path + ": " + error.what());
        return ConfigMigration::FreshConfig();
    } catch (const UnsupportedConfigVersionException& error) {
        WriteLineToStandardError("Warning: invalid config at " + path + ": " + error.what());
        return ConfigMigration::FreshConfig();
    }

    if (result.ShouldPersist) {
        try {
            SaveProfileConfig(result.Config);
        } catch (const std::exception& error) {
            WriteLineToStandardError("Warning: could not persist migrated config at " + path + ": " + Describe(error));
        }
    }
    return std::move(result.Config);
}

void AppConfig::SaveProfileConfig(const ProfileConfig& config) const {
    const std::lock_guard lock(saveMutex_);
    const std::filesystem::path path = ConfigPath();
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    const std::string json = ProfileConfigJsonContextIndented::Default().ProfileConfig().Serialize(config);

    Platform::Fs::AtomicWriteOptions options;
    // A rewrite keeps the mode the user gave the file; a new one gets the process's default (0666
    // less the umask), so a user with umask 077 never gets a file others can read.
    if (struct stat status{}; ::stat(path.c_str(), &status) == 0) options.Mode = status.st_mode & 07777;
    options.TemporaryPath = std::filesystem::path(ConfigPath() + ".tmp");
    Platform::Fs::WriteFileAtomically(path, json, options);
}

boost::asio::awaitable<ProfileConfig> AppConfig::LoadProfileConfigAsync() const { co_return LoadProfileConfig(); }

boost::asio::awaitable<void> AppConfig::SaveProfileConfigAsync(ProfileConfig config) const {
    SaveProfileConfig(config);
    co_return;
}

boost::asio::awaitable<Text> AppConfig::ResolveActiveProfileAsync(std::vector<std::string> args) {
    Text flagServerUrl;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--server-url") {
            if (i + 1 < args.size()) flagServerUrl = args[i + 1];
            break;
        }
    }
    ProfileConfig config = co_await LoadProfileConfigAsync();
    const ProfileResolver resolver(std::move(config), std::move(flagServerUrl), environment_->Variable("VELMORANT_URL"),
                                   environment_->Variable("VELMORANT_PROFILE"), std::nullopt, {}, std::nullopt);
    auto outcome = std::make_shared<const ResolvedProfile>(resolver.Resolve());
    {
        std::lock_guard lock(resolvedMutex_);
        resolved_ = outcome;
    }
    if (outcome->Warning) WriteLineToStandardError("Warning: " + *outcome->Warning);
    co_return outcome->ServerUrl;
}

}  // namespace Velmorant::Cli::Core::Config
