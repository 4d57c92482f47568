// Usable credentials: the stored ones, refreshed through Auth0 or the server when they expire.
// One refresh per profile at a time (a gate per profile of this store, let go when no caller holds it).
#include "Velmorant.Cli.Core/Auth/TokenStore.hpp"
#include "Velmorant.Cli.Core/Auth/TokenStoreParts.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "Velmorant.Cli.Core/Contracts/VelmorantJsonContext.hpp"
#include "platform/async/AsyncSemaphore.hpp"
#include "platform/async/KeyedLocks.hpp"
#include "platform/http/HttpClient.hpp"

namespace Velmorant::Cli::Core::Auth {

namespace {

StoredTokens WithNewAccessToken(StoredTokens tokens, std::string accessToken, std::int32_t expiresInSeconds) {
    tokens.AccessToken = std::move(accessToken);
    tokens.ExpiresAt =
        DateTimeOffset::UtcNow().AddTicks(static_cast<std::int64_t>(expiresInSeconds) * DateTimeOffset::TicksPerSecond);
    return tokens;
}

}  // namespace

boost::asio::awaitable<std::optional<StoredTokens>> TokenStore::GetValidTokensAsync() const {
    std::string serverUrl = DefaultServerUrl();
    co_return co_await GetValidTokensForServerAsync(std::move(serverUrl));
}

boost::asio::awaitable<std::optional<StoredTokens>> TokenStore::GetValidTokensForServerAsync(
    std::string serverUrl) const {
    const Scope scope = ScopeFor(serverUrl);
    if (!scope.Profile) co_return std::nullopt;
    const std::string profile = *scope.Profile;
    const auto held = state_->refreshGates.For(profile);
    RefreshGate& gate = *held;
    std::uint64_t seen = 0;
    {
        std::lock_guard lock(gate.mutex);
        seen = gate.generation;
    }

    auto tokens = LoadWithLegacyFallback(profile, scope.IsActive);
    if (!tokens) co_return std::nullopt;
    if (!tokens->IsExpired()) co_return tokens;

    const auto lease = co_await gate.refresh.AcquireAsync();
    {
        std::lock_guard lock(gate.mutex);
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
        std::lock_guard lock(gate.mutex);
        ++gate.generation;
        gate.lastResult = result;
        gate.lastError = error;
    }
    if (error) std::rethrow_exception(error);
    co_return result;
}

boost::asio::awaitable<std::optional<StoredTokens>> TokenStore::RefreshAuth0Async(StoredTokens tokens) const {
    std::string profile = co_await ResolveActiveProfileAsync();
    co_return co_await RefreshAuth0Async(std::move(tokens), std::move(profile));
}

boost::asio::awaitable<std::optional<StoredTokens>> TokenStore::RefreshAuth0Async(StoredTokens tokens,
                                                                                  std::string profile) const {
    ValidateProfileName(profile);
    const auto executor = co_await boost::asio::this_coro::executor;
    Platform::Http::HttpClient client(executor, clock_);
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
    co_await SaveTokensAsync(profile, fresh);
    co_return fresh;
}

boost::asio::awaitable<std::optional<StoredTokens>> TokenStore::RefreshGitHubAsync(StoredTokens tokens) const {
    std::string profile = co_await ResolveActiveProfileAsync();
    std::string serverUrl = DefaultServerUrl();
    co_return co_await RefreshGitHubAsync(std::move(tokens), std::move(profile), std::move(serverUrl));
}

boost::asio::awaitable<std::optional<StoredTokens>> TokenStore::RefreshGitHubAsync(StoredTokens tokens,
                                                                                   std::string profile,
                                                                                   std::string serverUrl) const {
    try {
        ValidateProfileName(profile);
        const auto executor = co_await boost::asio::this_coro::executor;
        Platform::Http::HttpClient client(executor, clock_);
        const RefreshTokenRequest body{tokens.AccessToken};
        auto content = Platform::Http::HttpContent::Json(ContractFor<Ref<RefreshTokenRequest>>().Serialize(body));
        const std::string url = serverUrl + "/auth/refresh";
        const Platform::Http::HttpResponse response = co_await client.PostAsync(url, std::move(content));
        if (!response.IsSuccessStatusCode()) co_return std::nullopt;
        const Ref<TokenExchangeResponse> answer =
            ContractFor<Ref<TokenExchangeResponse>>().DeserializeHttpBody(response.Body);
        if (!answer || !HasText(answer->AccessToken)) co_return std::nullopt;
        StoredTokens fresh = WithNewAccessToken(std::move(tokens), *answer->AccessToken, answer->ExpiresIn);
        co_await SaveTokensAsync(profile, fresh);
        co_return fresh;
    } catch (...) {
        co_return std::nullopt;
    }
}

}  // namespace Velmorant::Cli::Core::Auth
