// The one way in to "config.json": its path, loading with migration, saving, and the outcome of
// the start-up's profile resolution. Thread-safe: the resolved values sit behind a mutex (written
// once at start-up); loads may run on several tasks at once, and saves through one object take
// turns. The daemon makes one, so one process never has two writers of the file.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "Velmorant.Cli.Core/Config/ProfileConfig.hpp"
#include "Velmorant.Cli.Core/Config/ProfileResolver.hpp"
#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"

namespace Velmorant::Cli::Core::Config {

class AppConfig {
public:
    // The file in the configuration folder `paths` fixed; the resolution reads the variables of
    // the same environment.
    explicit AppConfig(const PathHelpers& paths);
    AppConfig(const AppConfig&) = delete;
    AppConfig& operator=(const AppConfig&) = delete;

    // <configuration folder>/config.json.
    const std::string& ConfigPath() const { return configPath_; }
    static constexpr std::array<std::string_view, 3> VisibilityValues{"private", "org_public", "public"};

    // The resolution's server URL; none before ResolveActiveProfileAsync and when nothing gave one.
    Text ResolvedServerUrl() const;
    // The whole outcome of that resolution; null before it runs.
    std::shared_ptr<const ResolvedProfile> ResolvedActiveProfile() const;

    // Never fails: a missing, unreadable or invalid file gives the fresh configuration (the
    // problems are reported on standard error). A first-layout file is migrated and written back;
    // a file is never written otherwise. Blocks briefly on the file system.
    boost::asio::awaitable<ProfileConfig> LoadProfileConfigAsync() const;

    // Writes the configuration indented to ConfigPath() + ".tmp" and moves it over the file.
    // Throws std::filesystem::filesystem_error (or std::system_error) on failure.
    boost::asio::awaitable<void> SaveProfileConfigAsync(ProfileConfig config) const;

    // Resolves once for this object from "--server-url <url>" in args, VELMORANT_URL,
    // VELMORANT_PROFILE and the file; keeps the outcome and returns its server URL. A warning of
    // the resolution is written to standard error as "Warning: <text>".
    boost::asio::awaitable<Text> ResolveActiveProfileAsync(std::vector<std::string> args);

    // The synchronous cores of the two operations above.
    ProfileConfig LoadProfileConfig() const;
    void SaveProfileConfig(const ProfileConfig& config) const;

private:
    std::shared_ptr<const UserEnvironment> environment_;
    std::string configPath_;
    mutable std::mutex resolvedMutex_;  // guards resolved_
    std::shared_ptr<const ResolvedProfile> resolved_;
    // "config.json.tmp" is one fixed name: saves take turns, so that one never removes another's
    // temporary file while it is being written.
    mutable std::mutex saveMutex_;
};

}  // namespace Velmorant::Cli::Core::Config
