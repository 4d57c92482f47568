// Which profile's credentials may go to a server: the one whose "server_url" has the server's
// origin, and the server's login provider that decides whether any are sent. Thread-safe: the
// logger and the origins already warned about sit behind one mutex of the store, the provider
// behind another.
#include "Velmorant.Cli.Core/Auth/TokenStore.hpp"
#include "Velmorant.Cli.Core/Auth/TokenStoreParts.hpp"

#include <mutex>
#include <set>
#include <vector>

#include "Velmorant.Cli.Core/Config/AppConfig.hpp"
#include "platform/http/HttpUrl.hpp"
#include "platform/log/LogDefinition.hpp"

namespace Velmorant::Cli::Core::Auth {

namespace {

using Config::AppConfig;
using Config::ProfileConfig;

constexpr Platform::Log::LogDefinition<std::string_view, std::string_view> LogCredentialsWithheld{
    "LogCredentialsWithheld", Platform::Log::LogLevel::Warning,
    "Sending no stored credentials to {ServerOrigin}: {Reason}"};

std::optional<std::string> OriginOf(std::string_view url) {
    try {
        const auto parsed = Platform::Http::HttpUrl::Parse(url);
        if (parsed.Scheme != "http" && parsed.Scheme != "https") return std::nullopt;
        return parsed.Origin();
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

}  // namespace

TokenStore::Scope TokenStore::ScopeFor(const std::string& serverUrl) const {
    const ProfileConfig config = appConfig_->LoadProfileConfig();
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
        if (const auto resolved = appConfig_->ResolvedActiveProfile(); resolved && resolved->ProfileName) {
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
    auto& warnings = *state_;
    Platform::Log::Logger logger;
    {
        std::lock_guard lock(warnings.warningsMutex);
        // Counted only once it reaches a log, so a warning before the logger is set is not lost.
        if (warnings.logger.IsEnabled(Platform::Log::LogLevel::Warning) &&
            warnings.warnedOrigins.insert(shown).second) {
            logger = warnings.logger;
        }
    }
    LogCredentialsWithheld(logger, shown, reason);
    return Scope{};
}

void TokenStore::UseLogger(Platform::Log::Logger logger) const {
    std::lock_guard lock(state_->warningsMutex);
    state_->logger = std::move(logger);
}

std::optional<std::string> TokenStore::TryGetDiscoveredProvider() const {
    std::lock_guard lock(state_->providerMutex);
    return state_->discoveredProvider;
}

void TokenStore::KeepDiscoveredProvider(std::string provider) const {
    std::lock_guard lock(state_->providerMutex);
    state_->discoveredProvider = std::move(provider);
}

std::string TokenStore::DefaultServerUrl() const {
    if (auto resolved = appConfig_->ResolvedServerUrl()) return *resolved;
    if (auto env = environment_->Variable("VELMORANT_URL")) return *env;
    return std::string(LocalDevelopmentServerUrl);
}

boost::asio::awaitable<std::optional<std::string>> TokenStore::ProfileForServerAsync(std::string serverUrl) const {
    co_return ScopeFor(serverUrl).Profile;
}

boost::asio::awaitable<std::optional<StoredTokens>> TokenStore::LoadForServerAsync(std::string serverUrl) const {
    const Scope scope = ScopeFor(serverUrl);
    if (!scope.Profile) co_return std::nullopt;
    co_return LoadWithLegacyFallback(*scope.Profile, scope.IsActive);
}

}  // namespace Velmorant::Cli::Core::Auth
