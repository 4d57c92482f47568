// The one way in to "config.json": its path, loading with migration, saving, and the process-wide
// outcome of profile resolution. Thread-safe: the resolved values sit behind a mutex (written once
// at start-up); loads may run on several tasks at once, and saves of this process take turns.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "Velmorant.Cli.Core/Config/ProfileConfig.hpp"
#include "Velmorant.Cli.Core/Config/ProfileResolver.hpp"

namespace Velmorant::Cli::Core::Config {

class AppConfig {
public:
    AppConfig() = delete;

    // <configuration folder>/config.json, fixed at first use.
    static const std::string& ConfigPath();
    static constexpr std::array<std::string_view, 3> VisibilityValues{"private", "org_public", "public"};

    // The resolution's server URL; none before ResolveActiveProfileAsync and when nothing gave one.
    static Text ResolvedServerUrl();
    // The whole outcome of that resolution; null before it runs.
    static std::shared_ptr<const ResolvedProfile> ResolvedActiveProfile();

    // Never fails: a missing, unreadable or invalid file gives the fresh configuration (the
    // problems are reported on standard error). A first-layout file is migrated and written back;
    // a file is never written otherwise. Blocks briefly on the file system.
    static boost::asio::awaitable<ProfileConfig> LoadProfileConfigAsync();

    // Writes the configuration indented to ConfigPath() + ".tmp" and moves it over the file.
    // Throws std::filesystem::filesystem_error (or std::system_error) on failure.
    static boost::asio::awaitable<void> SaveProfileConfigAsync(ProfileConfig config);

    // Resolves once for the process from "--server-url <url>" in args, VELMORANT_URL,
    // VELMORANT_PROFILE and the file; keeps the outcome and returns its server URL. A warning of
    // the resolution is written to standard error as "Warning: <text>".
    static boost::asio::awaitable<Text> ResolveActiveProfileAsync(std::vector<std::string> args);

    // The synchronous cores of the two operations above.
    static ProfileConfig LoadProfileConfig();
    static void SaveProfileConfig(const ProfileConfig& config);
};

}  // namespace Velmorant::Cli::Core::Config
