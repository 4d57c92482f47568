// The token files: their paths, reads with the legacy fallback, and owner-only saves, which run
// off the shared pool. One save per profile at a time (a process-wide lock per profile, never
// removed).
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

// The temporary name is fixed, so two saves of one profile must not overlap.
Platform::Async::KeyedLocks<std::mutex>& SaveLocks() {
    static Platform::Async::KeyedLocks<std::mutex> locks;
    return locks;
}

std::optional<StoredTokens> ReadTokenFile(const std::string& path) {
    const std::optional<std::string> text = Config::TextFile::ReadIfExists(path);
    if (!text) return std::nullopt;
    const Ref<StoredTokens> record = ContractFor<Ref<StoredTokens>>().Deserialize(*text);
    if (!record) return std::nullopt;
    return *record;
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
        const auto saveLock = SaveLocks().For(profile);
        std::lock_guard lock(*saveLock);
        Platform::Fs::WriteFileAtomically(target, json, options);
    }
    fs::permissions(fs::absolute(target), fs::perms::owner_read | fs::perms::owner_write);
    std::error_code ignored;
    fs::remove(TokenStore::LegacyTokenPath(), ignored);
}

}  // namespace

namespace Detail {

std::string ActiveProfileOf(const Config::ProfileConfig& config) {
    return config.ActiveProfile && !config.ActiveProfile->empty() ? *config.ActiveProfile : std::string("default");
}

// The legacy file belongs to the one profile of the older layout, which became the active one.
std::optional<StoredTokens> LoadWithLegacyFallback(const std::string& profile, bool isActive) {
    auto tokens = ReadTokenFile(TokenStore::ProfileTokenPath(profile));
    if (tokens || !isActive) return tokens;
    return ReadTokenFile(TokenStore::LegacyTokenPath());
}

boost::asio::awaitable<void> SaveTokensAsync(std::string profile, StoredTokens tokens) {
    co_await Platform::Async::RunBlockingAsync([&profile, &tokens] { SaveNow(profile, tokens); });
}

}  // namespace Detail

void TokenStore::ValidateProfileName(std::optional<std::string_view> profile) {
    if (!profile || Platform::Text::IsBlank(*profile)) {
        throw InvalidProfileNameException("Profile name must not be empty.");
    }
    if (*profile == "." || *profile == "..") throw InvalidProfileNameException("Profile name is invalid.");
    if (profile->find('/') != std::string_view::npos || profile->find('\0') != std::string_view::npos) {
        throw InvalidProfileNameException("Profile name contains invalid filename characters.");
    }
}

std::string TokenStore::ProfileTokenPath(std::string_view profile) {
    ValidateProfileName(profile);
    const std::string folder = PathHelpers::Combine(Core::Detail::ProcessPathHelpers().ConfigDirectory(), "tokens");
    return PathHelpers::Combine(folder, std::string(profile) + ".json");
}

std::string TokenStore::LegacyTokenPath() {
    return PathHelpers::Combine(Core::Detail::ProcessPathHelpers().ConfigDirectory(), "tokens.json");
}

boost::asio::awaitable<std::optional<StoredTokens>> TokenStore::LoadAsync(std::string profile) {
    co_return ReadTokenFile(ProfileTokenPath(profile));
}

boost::asio::awaitable<std::optional<StoredTokens>> TokenStore::LoadAsync() {
    const std::string profile = co_await ResolveActiveProfileAsync();
    co_return Detail::LoadWithLegacyFallback(profile, true);
}

boost::asio::awaitable<void> TokenStore::SaveAsync(std::string profile, StoredTokens tokens) {
    co_await Detail::SaveTokensAsync(std::move(profile), std::move(tokens));
}

boost::asio::awaitable<void> TokenStore::SaveAsync(StoredTokens tokens) {
    std::string profile = co_await ResolveActiveProfileAsync();
    co_await Detail::SaveTokensAsync(std::move(profile), std::move(tokens));
}

boost::asio::awaitable<std::string> TokenStore::ResolveActiveProfileAsync() {
    co_return Detail::ActiveProfileOf(Config::AppConfig::LoadProfileConfig());
}

}  // namespace Velmorant::Cli::Core::Auth
