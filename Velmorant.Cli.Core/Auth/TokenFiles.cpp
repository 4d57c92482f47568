// The token files: their paths, reads with the legacy fallback, and owner-only saves, which run
// off the shared pool. One save per profile at a time (a lock per profile of this store, let go
// when no save holds it).
#include "Velmorant.Cli.Core/Auth/TokenStore.hpp"
#include "Velmorant.Cli.Core/Auth/TokenStoreParts.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "Velmorant.Cli.Core/Config/AppConfig.hpp"
#include "Velmorant.Cli.Core/Config/TextFile.hpp"
#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"
#include "Velmorant.Cli.Core/Contracts/VelmorantJsonContext.hpp"
#include "platform/async/BlockingWork.hpp"
#include "platform/async/KeyedLocks.hpp"
#include "platform/fs/AtomicFile.hpp"
#include "platform/text/Ascii.hpp"

namespace Velmorant::Cli::Core::Auth {

namespace {

namespace fs = std::filesystem;

constexpr mode_t TokenFileMode = 0600;
constexpr auto TokensFolderPermissions = fs::perms::owner_all;

std::optional<StoredTokens> ReadTokenFile(const std::string& path) {
    const std::optional<std::string> text = Config::TextFile::ReadIfExists(path);
    if (!text) return std::nullopt;
    const Ref<StoredTokens> record = ContractFor<Ref<StoredTokens>>().Deserialize(*text);
    if (!record) return std::nullopt;
    return *record;
}

}  // namespace

TokenStore::TokenStore(const PathHelpers& paths, std::shared_ptr<const Config::AppConfig> appConfig,
                       Platform::Async::IClock& clock)
    : configDirectory_(paths.ConfigDirectory()),
      environment_(paths.Environment()),
      appConfig_(std::move(appConfig)),
      clock_(clock),
      state_(std::make_unique<TokenStoreState>()) {}

TokenStore::~TokenStore() = default;

void TokenStore::SaveNow(const std::string& profile, const StoredTokens& tokens) const {
    const fs::path target = ProfileTokenPath(profile);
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
        const auto saveLock = state_->saveLocks.For(profile);
        std::lock_guard lock(*saveLock);
        Platform::Fs::WriteFileAtomically(target, json, options);
    }
    fs::permissions(fs::absolute(target), fs::perms::owner_read | fs::perms::owner_write);
    std::error_code ignored;
    fs::remove(LegacyTokenPath(), ignored);
}

std::string TokenStore::ActiveProfileOf(const Config::ProfileConfig& config) {
    return config.ActiveProfile && !config.ActiveProfile->empty() ? *config.ActiveProfile : std::string("default");
}

// The legacy file belongs to the one profile of the older layout, which became the active one.
std::optional<StoredTokens> TokenStore::LoadWithLegacyFallback(const std::string& profile, bool isActive) const {
    auto tokens = ReadTokenFile(ProfileTokenPath(profile));
    if (tokens || !isActive) return tokens;
    return ReadTokenFile(LegacyTokenPath());
}

boost::asio::awaitable<void> TokenStore::SaveTokensAsync(std::string profile, StoredTokens tokens) const {
    co_await Platform::Async::RunBlockingAsync([this, &profile, &tokens] { SaveNow(profile, tokens); });
}

void TokenStore::ValidateProfileName(std::optional<std::string_view> profile) {
    if (!profile || Platform::Text::IsBlank(*profile)) {
        throw InvalidProfileNameException("Profile name must not be empty.");
    }
    if (*profile == "." || *profile == "..") throw InvalidProfileNameException("Profile name is invalid.");
    if (profile->find('/') != std::string_view::npos || profile->find('\0') != std::string_view::npos) {
        throw InvalidProfileNameException("Profile name contains invalid filename characters.");
    }
}

std::string TokenStore::ProfileTokenPath(std::string_view profile) const {
    ValidateProfileName(profile);
    const std::string folder = PathHelpers::Combine(configDirectory_, "tokens");
    return PathHelpers::Combine(folder, std::string(profile) + ".json");
}

std::string TokenStore::LegacyTokenPath() const { return PathHelpers::Combine(configDirectory_, "tokens.json"); }

boost::asio::awaitable<std::optional<StoredTokens>> TokenStore::LoadAsync(std::string profile) const {
    co_return ReadTokenFile(ProfileTokenPath(profile));
}

boost::asio::awaitable<std::optional<StoredTokens>> TokenStore::LoadAsync() const {
    const std::string profile = co_await ResolveActiveProfileAsync();
    co_return LoadWithLegacyFallback(profile, true);
}

boost::asio::awaitable<void> TokenStore::SaveAsync(std::string profile, StoredTokens tokens) const {
    co_await SaveTokensAsync(std::move(profile), std::move(tokens));
}

boost::asio::awaitable<void> TokenStore::SaveAsync(StoredTokens tokens) const {
    std::string profile = co_await ResolveActiveProfileAsync();
    co_await SaveTokensAsync(std::move(profile), std::move(tokens));
}

boost::asio::awaitable<std::string> TokenStore::ResolveActiveProfileAsync() const {
    co_return ActiveProfileOf(appConfig_->LoadProfileConfig());
}

}  // namespace Velmorant::Cli::Core::Auth
