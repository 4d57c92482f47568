// What the token store's three sources share: the token files' read and save (TokenFiles.cpp)
// and the choice of the profile whose credentials go to a server (CredentialScope.cpp), for the
// refresh (TokenRefresh.cpp). Private to Auth/. Safe from any thread.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "Velmorant.Cli.Core/Auth/AuthContracts.hpp"
#include "Velmorant.Cli.Core/Config/ProfileConfig.hpp"

namespace Velmorant::Cli::Core::Auth::Detail {

// "active_profile", "default" when it is null or empty.
std::string ActiveProfileOf(const Config::ProfileConfig& config);

// The profile's file; for the active profile only, the legacy file when the profile's is missing.
// Blocks on the file system (small files).
std::optional<StoredTokens> LoadWithLegacyFallback(const std::string& profile, bool isActive);

// Writes the profile's file off the shared pool, then deletes the legacy file.
boost::asio::awaitable<void> SaveTokensAsync(std::string profile, StoredTokens tokens);

struct Scope {
    // None: no profile's credentials may go to the server.
    std::optional<std::string> Profile;
    bool IsActive = false;
};
// Logs the first withheld case per origin.
Scope ScopeFor(const std::string& serverUrl);

}  // namespace Velmorant::Cli::Core::Auth::Detail
