// Token files, the two refresh routes and the per-origin choice of credentials. The per-profile
// gates live in a process-wide table behind one mutex and are never removed (one per profile).
#include "Velmorant.Cli.Core/Auth/TokenStore.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "Velmorant.Cli.Core/Config/AppConfig.hpp"
#include "Velmorant.Cli.Core/Config/TextFile.hpp"
#include "Velmorant.Cli.Core/PathHelpers.hpp"
#include "Velmorant.Cli.Core/VelmorantJsonContext.hpp"
#include "platform/async/AsyncSemaphore.hpp"
#include "platform/fs/AtomicFile.hpp"
#include "platform/http/HttpClient.hpp"
#include "platform/http/HttpUrl.hpp"
#include "platform/log/LogDefinition.hpp"

namespace Velmorant::Cli::Core::Auth {

namespace {

namespace fs = std::filesystem;
using Config::AppConfig;
using Config::ProfileConfig;

constexpr mode_t TokenFileMode = 0600;
constexpr auto TokensFolderPermissions = fs::perms::owner_all;

constexpr Platform::Log::LogDefinition<std::string_view, std::string_view> LogCredentialsWithheld{
    "LogCredentialsWithheld", Platform::Log::LogLevel::Warning,
    "Sending no stored credentials to {ServerOrigin}: {Reason}"};

// One profile's coordination. `generation` counts finished refreshes, so a caller that waited on
// the gate can tell that a refresh ran meanwhile and take its outcome instead of spending the
// refresh token a second time (identity providers that rotate it revoke the login on reuse).
struct ProfileGate {
    Platform::Async::AsyncSemaphore refresh{1};
    std::mutex save;
    std::uint64_t generation = 0;  // under the table's mutex, like the two below
    std::optional<StoredTokens> lastResult;
    std::exception_ptr lastError;
};

struct GateTable {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<ProfileGate>, std::less<>> gates;
    std::set<std::string, std::less<>> warnedOrigins;
    Platform::Log::Logger logger;
};

GateTable& Gates() {
    static GateTable table;
    return table;
}

ProfileGate& GateFor(const std::string& profile) {
    auto& table = Gates();
    std::lock_guard lock(table.mutex);
    auto& slot = table.gates[profile];
    if (!slot) slot = std::make_unique<ProfileGate>();
    return *slot;
}

Text Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? Text(value) : std::nullopt;
}

std::optional<std::string> OriginOf(std::string_view url) {
    try {
        const auto parsed = Platform::Http::HttpUrl::Parse(url);
        if (parsed.Scheme != "http" && parsed.Scheme != "https") return std::nullopt;
        return parsed.Origin();
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

std::string ActiveProfileOf(const ProfileConfig& config) {
    return config.ActiveProfile && !config.ActiveProfile->empty() ? *config.ActiveProfile : std::string("default");
}

std::optional<StoredTokens> ReadTokenFile(const std::string& path) {
    const std::optional<std::string> text = Config::TextFile::ReadIfExists(path);
    if (!text) return std::nullopt;
    const Ref<StoredTokens> record = ContractFor<Ref<StoredTokens>>().Deserialize(*text);
    if (!record) return std::nullopt;
    return *record;
}

// The legacy file belongs to the one profile of the older layout, which became the active one.
std::optional<StoredTokens> LoadWithLegacyFallback(const std::string& profile, bool isActive) {
    auto tokens = ReadTokenFile(TokenStore::ProfileTokenPath(profile));
    if (tokens || !isActive) return tokens;
    return ReadTokenFile(TokenStore::LegacyTokenPath());
}

void SaveNow(const std::string& profile, const StoredTokens& tokens) {
    const fs::path target = TokenStore::ProfileTokenPath(profile);
    const fs::path folder = target.parent_path();
    if (!folder.empty() && !fs::exists(folder)) {
        fs::create_directories(folder);
        fs::permissions(folder, TokensFolderPermissions);
    }
    const std::string json = ContractFor<Ref<StoredTokens>>().Serialize(tokens);
    Platform::Fs::AtomicWriteOptions options;
    options.Mode = TokenFileMode;
    options.TemporaryPath = fs::path(target.string() + ".tmp");
    {
        // The temporary name is fixed, so two saves of one profile must not overlap.
        std::lock_guard lock(GateFor(profile).save);
        Platform::Fs::WriteFileAtomically(target, json, options);
    }
    fs::permissions(fs::absolute(target), fs::perms::owner_read | fs::perms::owner_write);
    std::error_code ignored;
    fs::remove(TokenStore::LegacyTokenPath(), ignored);
}

StoredTokens WithNewAccessToken(StoredTokens tokens, std::string accessToken, std::int32_t expiresInSeconds) {
    tokens.AccessToken = std::move(accessToken);
    tokens.ExpiresAt = DateTimeOffset::UtcNow().AddTicks(static_cast<std::int64_t>(expiresInSeconds) *
                                                          DateTimeOffset::TicksPerSecond);
    return tokens;
}

bool HasText(const Text& text) { return text.has_value() && !text->empty(); }

struct Scope {
    std::optional<std::string> Profile;
    bool IsActive = false;
};

Scope ScopeFor(const std::string& serverUrl) {
    const ProfileConfig config = AppConfig::LoadProfileConfig();
    const std::string active = ActiveProfileOf(config);
    const auto origin = OriginOf(serverUrl);
    const auto profileOrigin = [&](const std::string& name) -> std::optional<std::string> {
        if (!config.Profiles) return std::nullopt;
        const auto* entry = config.Profiles->Find(name);
        if (entry == nullptr || !entry->has_value() || !(*entry)->ServerUrl) return std::nullopt;
        return OriginOf(*(*entry)->ServerUrl);
    };

    if (origin) {
        std::vector<std::string> candidates;
        if (const auto resolved = AppConfig::ResolvedActiveProfile(); resolved && resolved->ProfileName) {
            candidates.push_back(*resolved->ProfileName);
        }
        candidates.push_back(active);
        if (config.Profiles) {
            for (const auto& [name, profile] : *config.Profiles) candidates.push_back(name);
        }
        for (const auto& name : candidates) {
            if (profileOrigin(name) == origin) return Scope{name, name == active};
        }
    }

    std::string reason;
    if (!origin) {
        reason = "the server URL is not an absolute http or https URL";
    } else if (const auto activeOrigin = profileOrigin(active)) {
        reason = "no profile's server_url has this origin (the active profile '" + active + "' belongs to " +
                 *activeOrigin + ")";
    } else {
        reason = "no profile's server_url has this origin (the active profile '" + active + "' has no server_url)";
    }
    const std::string shown = origin ? *origin : std::string("'") + serverUrl + "'";
    auto& table = Gates();
    Platform::Log::Logger logger;
    {
        std::lock_guard lock(table.mutex);
        // Counted only once it reaches a log, so a warning before the logger is set is not lost.
        if (table.logger.IsEnabled(Platform::Log::LogLevel::Warning) && table.warnedOrigins.insert(shown).second) {
            logger = table.logger;
        }
    }
    LogCredentialsWithheld(logger, shown, reason);
    return Scope{};
}

}  // namespace

void TokenStore::UseLogger(Platform::Log::Logger logger) {
    auto& table = Gates();
    std::lock_guard lock(table.mutex);
    table.logger = std::move(logger);
}

void TokenStore::ValidateProfileName(std::optional<std::string_view> profile) {
    const auto blank = [](std::string_view text) {
        for (const char c : text) {
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
        }
        return true;
    };
    if (!profile || blank(*profile)) throw InvalidProfileNameException("Profile name must not be empty.");
    if (*profile == "." || *profile == "..") throw InvalidProfileNameException("Profile name is invalid.");
    if (profile->find('/') != std::string_view::npos || profile->find('\0') != std::string_view::npos) {
        throw InvalidProfileNameException("Profile name contains invalid filename characters.");
    }
}

std::string TokenStore::ProfileTokenPath(std::string_view profile) {
    ValidateProfileName(profile);
    const std::string folder = PathHelpers::Combine(PathHelpers::ConfigDirectory(), "tokens");
    return PathHelpers::Combine(folder, std::string(profile) + ".json");
}

std::string TokenStore::LegacyTokenPath() {
    return PathHelpers::Combine(PathHelpers::ConfigDirectory(), "tokens.json");
}

boost::asio::awaitable<std::optional<StoredTokens>> TokenStore::LoadAsync(std::string profile) {
    co_return ReadTokenFile(ProfileTokenPath(profile));
}

boost::asio::awaitable<std::optional<StoredTokens>> TokenStore::LoadAsync() {
    const std::string profile = co_await ResolveActiveProfileAsync();
    co_return LoadWithLegacyFallback(profile, true);
}

boost::asio::awaitable<void> TokenStore::SaveAsync(std::string profile, StoredTokens tokens) {
    SaveNow(profile, tokens);
    co_return;
}

boost::asio::awaitable<void> TokenStore::SaveAsync(StoredTokens tokens) {
    const std::string profile = co_await ResolveActiveProfileAsync();
    SaveNow(profile, tokens);
}

boost::asio::awaitable<std::string> TokenStore::ResolveActiveProfileAsync() {
    co_return ActiveProfileOf(AppConfig::LoadProfileConfig());
}

std::string TokenStore::DefaultServerUrl() {
    if (auto resolved = AppConfig::ResolvedServerUrl()) return *resolved;
    if (auto env = Environment("VELMORANT_URL")) return *env;
    return std::string(LocalDevelopmentServerUrl);
}

boost::asio::awaitable<std::optional<std::string>> TokenStore::ProfileForServerAsync(std::string serverUrl) {
    co_return ScopeFor(serverUrl).Profile;
}

boost::asio::awaitable<std::optional<StoredTokens>> TokenStore::GetValidTokensAsync() {
    std::string serverUrl = DefaultServerUrl();
    co_return co_await GetValidTokensForServerAsync(std::move(serverUrl));
}

boost::asio::awaitable<std::optional<StoredTokens>> TokenStore::LoadForServerAsync(std::string serverUrl) {
    const Scope scope = ScopeFor(serverUrl);
    if (!scope.Profile) co_return std::nullopt;
    co_return LoadWithLegacyFallback(*scope.Profile, scope.IsActive);
}

boost::asio::awaitable<std::optional<StoredTokens>> TokenStore::GetValidTokensForServerAsync(std::string serverUrl) {
    const Scope scope = ScopeFor(serverUrl);
    if (!scope.Profile) co_return std::nullopt;
    const std::string profile = *scope.Profile;
    ProfileGate& gate = GateFor(profile);
    auto& table = Gates();
    std::uint64_t seen = 0;
    {
        std::lock_guard lock(table.mutex);
        seen = gate.generation;
    }

    auto tokens = LoadWithLegacyFallback(profile, scope.IsActive);
    if (!tokens) co_return std::nullopt;
    if (!tokens->IsExpired()) co_return tokens;

    const auto lease = co_await gate.refresh.AcquireAsync();
    {
        std::lock_guard lock(table.mutex);
        if (gate.generation != seen) {
            // Another caller refreshed while this one waited: share its outcome.
            if (gate.lastError) std::rethrow_exception(gate.lastError);
            co_return gate.lastResult;
        }
    }
    // The companion may have logged in or refreshed since the first read.
    tokens = LoadWithLegacyFallback(profile, scope.IsActive);
    if (!tokens) co_return std::nullopt;
    if (!tokens->IsExpired()) co_return tokens;

    std::optional<StoredTokens> result;
    std::exception_ptr error;
    try {
        if (tokens->Provider == "Auth0" && tokens->RefreshToken && tokens->Auth0Domain && tokens->ClientId) {
            result = co_await RefreshAuth0Async(*tokens, profile);
        } else if (tokens->Provider == "GitHubApp") {
            result = co_await RefreshGitHubAsync(*tokens, profile, serverUrl);
        }
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard lock(table.mutex);
        ++gate.generation;
        gate.lastResult = result;
        gate.lastError = error;
    }
    if (error) std::rethrow_exception(error);
    co_return result;
}

boost::asio::awaitable<std::optional<StoredTokens>> TokenStore::RefreshAuth0Async(StoredTokens tokens) {
    std::string profile = co_await ResolveActiveProfileAsync();
    co_return co_await RefreshAuth0Async(std::move(tokens), std::move(profile));
}

boost::asio::awaitable<std::optional<StoredTokens>> TokenStore::RefreshAuth0Async(StoredTokens tokens,
                                                                                std::string profile) {
    ValidateProfileName(profile);
    const auto executor = co_await boost::asio::this_coro::executor;
    Platform::Http::HttpClient client(executor);
    const std::string url = "https://" + tokens.Auth0Domain.value_or("") + "/oauth/token";
    auto content = Platform::Http::HttpContent::Form({
        {"grant_type", "refresh_token"},
        {"client_id", tokens.ClientId.value_or("")},
        {"refresh_token", tokens.RefreshToken.value_or("")},
    });
    const Platform::Http::HttpResponse response = co_await client.PostAsync(url, std::move(content));
    if (!response.IsSuccessStatusCode()) co_return std::nullopt;
    const Ref<Auth0TokenResponse> answer = ContractFor<Ref<Auth0TokenResponse>>().DeserializeHttpBody(response.Body);
    // An answer without a new access token would overwrite a usable login with nothing.
    if (!answer || !HasText(answer->AccessToken)) co_return std::nullopt;
    const Text refreshToken = answer->RefreshToken ? answer->RefreshToken : tokens.RefreshToken;
    StoredTokens fresh = WithNewAccessToken(std::move(tokens), *answer->AccessToken, answer->ExpiresIn);
    fresh.RefreshToken = refreshToken;
    SaveNow(profile, fresh);
    co_return fresh;
}

boost::asio::awaitable<std::optional<StoredTokens>> TokenStore::RefreshGitHubAsync(StoredTokens tokens) {
    std::string profile = co_await ResolveActiveProfileAsync();
    std::string serverUrl = DefaultServerUrl();
    co_return co_await RefreshGitHubAsync(std::move(tokens), std::move(profile), std::move(serverUrl));
}

boost::asio::awaitable<std::optional<StoredTokens>> TokenStore::RefreshGitHubAsync(StoredTokens tokens,
                                                                                 std::string profile,
                                                                                 std::string serverUrl) {
    try {
        ValidateProfileName(profile);
        const auto executor = co_await boost::asio::this_coro::executor;
        Platform::Http::HttpClient client(executor);
        const RefreshTokenRequest body{tokens.AccessToken};
        auto content = Platform::Http::HttpContent::Json(ContractFor<Ref<RefreshTokenRequest>>().Serialize(body));
        const std::string url = serverUrl + "/auth/refresh";
        const Platform::Http::HttpResponse response = co_await client.PostAsync(url, std::move(content));
        if (!response.IsSuccessStatusCode()) co_return std::nullopt;
        const Ref<TokenExchangeResponse> answer =
            ContractFor<Ref<TokenExchangeResponse>>().DeserializeHttpBody(response.Body);
        if (!answer || !HasText(answer->AccessToken)) co_return std::nullopt;
        StoredTokens fresh = WithNewAccessToken(std::move(tokens), *answer->AccessToken, answer->ExpiresIn);
        SaveNow(profile, fresh);
        co_return fresh;
    } catch (...) {
        co_return std::nullopt;
    }
}

}  // namespace Velmorant::Cli::Core::Auth
