// Stored credentials: the token files of the profiles (TokenFiles.cpp), the rule that decides which
// profile's credentials may go to a given server (CredentialScope.cpp) and their refresh
// (TokenRefresh.cpp). Thread-safe: no credentials are cached between calls, only the server's
// discovered login provider; one refresh and one save per profile run at a time (per-profile gates
// of this store; the daemon makes one store, so it discovers the provider once per run).
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "Velmorant.Cli.Core/Auth/AuthContracts.hpp"
#include "Velmorant.Cli.Core/Config/AppConfig.hpp"
#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"
#include "platform/async/IClock.hpp"
#include "platform/log/Logger.hpp"

namespace Velmorant::Cli::Core::Auth {

// A profile name that cannot be a token file's name. ParamName() is always "profile".
class InvalidProfileNameException : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
    static constexpr std::string_view ParamName() noexcept { return "profile"; }
};

struct TokenStoreState;

class TokenStore {
public:
    // The token files in the configuration folder `paths` fixed; `appConfig` gives the profiles
    // and the start-up's resolution, and VELMORANT_URL comes from the same environment. `clock`
    // measures the refresh requests' time-out and must outlive the store.
    TokenStore(const PathHelpers& paths, std::shared_ptr<const Config::AppConfig> appConfig,
               Platform::Async::IClock& clock);
    ~TokenStore();
    TokenStore(const TokenStore&) = delete;
    TokenStore& operator=(const TokenStore&) = delete;

    static constexpr std::string_view LogCategory = "Velmorant.Cli.Core.Auth.TokenStore";
    // The server assumed when neither profile resolution nor VELMORANT_URL names one.
    static constexpr std::string_view LocalDevelopmentServerUrl = "http://localhost:5108";

    // Where the one warning about withheld credentials goes; silent until set.
    void UseLogger(Platform::Log::Logger logger) const;

    // Throws InvalidProfileNameException for a null, blank, "." or ".." name, or one holding
    // "/" or NUL.
    static void ValidateProfileName(std::optional<std::string_view> profile);
    // <configuration folder>/tokens/<profile>.json, after validating the name.
    std::string ProfileTokenPath(std::string_view profile) const;
    // <configuration folder>/tokens.json, the single-profile layout of older versions.
    std::string LegacyTokenPath() const;

    // None when no file is there or it holds JSON null. Throws std::system_error for an
    // unreadable file and Platform::Json::JsonException for one that does not fit the record.
    boost::asio::awaitable<std::optional<StoredTokens>> LoadAsync(std::string profile) const;
    // The active profile's credentials, else the legacy file's (only when the profile's file is
    // missing), else none.
    boost::asio::awaitable<std::optional<StoredTokens>> LoadAsync() const;

    // Writes <file>.tmp (mode 0600 from its creation), moves it over the file, sets 0600 and
    // deletes the legacy file, off the shared pool. Throws std::filesystem::filesystem_error on
    // failure.
    boost::asio::awaitable<void> SaveAsync(std::string profile, StoredTokens tokens) const;
    boost::asio::awaitable<void> SaveAsync(StoredTokens tokens) const;

    // The configuration file's "active_profile", "default" when it is null or empty.
    boost::asio::awaitable<std::string> ResolveActiveProfileAsync() const;

    // The process's server: the resolved server URL, else VELMORANT_URL, else the local
    // development server. An empty value is used as it is.
    std::string DefaultServerUrl() const;

    // The profile whose credentials may be sent to serverUrl: the one whose "server_url" has the
    // same origin (scheme, host and port), preferring the resolved profile and then the active
    // one. None when no profile has that origin; the first such case per origin logs a warning.
    boost::asio::awaitable<std::optional<std::string>> ProfileForServerAsync(std::string serverUrl) const;

    // The login provider that the first successful discovery through this store found
    // (HttpClientExtensions::DiscoverProviderAsync), or none before one has succeeded.
    std::optional<std::string> TryGetDiscoveredProvider() const;
    // Kept for every later discovery through this store, whatever server it names; never cleared.
    void KeepDiscoveredProvider(std::string provider) const;

    // Usable credentials for the process's server (DefaultServerUrl()), or none.
    boost::asio::awaitable<std::optional<StoredTokens>> GetValidTokensAsync() const;
    // Usable credentials of the profile that serverUrl belongs to, refreshed when they expire
    // within 30 s, or none. Expired credentials are never returned. Callers that find the same
    // credentials expiring together share one refresh. Throws for a bad profile name, an
    // unreadable token file and a failed Auth0 refresh other than a refusal.
    boost::asio::awaitable<std::optional<StoredTokens>> GetValidTokensForServerAsync(std::string serverUrl) const;
    // The stored credentials (fresh or not) of the profile that serverUrl belongs to, or none.
    boost::asio::awaitable<std::optional<StoredTokens>> LoadForServerAsync(std::string serverUrl) const;

    // Refresh-token grant at https://<Auth0Domain>/oauth/token; saves and returns the new
    // credentials, none when the tenant refuses. Transport, JSON and save failures are raised.
    boost::asio::awaitable<std::optional<StoredTokens>> RefreshAuth0Async(StoredTokens tokens) const;
    boost::asio::awaitable<std::optional<StoredTokens>> RefreshAuth0Async(StoredTokens tokens,
                                                                          std::string profile) const;
    // The server's "/auth/refresh"; saves and returns the new credentials, none on any failure.
    boost::asio::awaitable<std::optional<StoredTokens>> RefreshGitHubAsync(StoredTokens tokens) const;
    boost::asio::awaitable<std::optional<StoredTokens>> RefreshGitHubAsync(StoredTokens tokens, std::string profile,
                                                                           std::string serverUrl) const;

private:
    struct Scope {
        // None: no profile's credentials may go to the server.
        std::optional<std::string> Profile;
        bool IsActive = false;
    };
    // "active_profile", "default" when it is null or empty.
    static std::string ActiveProfileOf(const Config::ProfileConfig& config);
    // The profile's file; for the active profile only, the legacy file when the profile's is
    // missing. Blocks on the file system (small files).
    std::optional<StoredTokens> LoadWithLegacyFallback(const std::string& profile, bool isActive) const;
    // Writes the profile's file off the shared pool, then deletes the legacy file.
    boost::asio::awaitable<void> SaveTokensAsync(std::string profile, StoredTokens tokens) const;
    void SaveNow(const std::string& profile, const StoredTokens& tokens) const;
    // Logs the first withheld case per origin.
    Scope ScopeFor(const std::string& serverUrl) const;

    std::string configDirectory_;
    std::shared_ptr<const UserEnvironment> environment_;
    std::shared_ptr<const Config::AppConfig> appConfig_;
    Platform::Async::IClock& clock_;
    // The gates and the warnings, shared by the three sources (TokenStoreParts.hpp).
    std::unique_ptr<TokenStoreState> state_;
};

}  // namespace Velmorant::Cli::Core::Auth
