// The resolution rules, first match wins. Null maps, null entries and null names never fail: a
// null profile entry counts as not configured, and a binding to a null name is passed over.
#include "Velmorant.Cli.Core/Config/ProfileResolver.hpp"

#include <utility>

#include "Velmorant.Cli.Core/Config/RemoteMatcher.hpp"

namespace Velmorant::Cli::Core::Config {

namespace {

Text TrimmedUrl(const Text& url) {
    if (!url) return std::nullopt;
    return ProfileResolver::RemoveTrailingSlashes(*url);
}

ResolvedProfile DirectUrl(const std::string& url) {
    ResolvedProfile outcome;
    outcome.ServerUrl = ProfileResolver::RemoveTrailingSlashes(url);
    return outcome;
}

ResolvedProfile WarningOnly(std::string warning) {
    ResolvedProfile outcome;
    outcome.Warning = std::move(warning);
    return outcome;
}

}  // namespace

ProfileResolver::ProfileResolver(ProfileConfig config, Text flagServerUrl, Text envServerUrl, Text envProfile,
                                 std::optional<RepoConfig> repoFile, std::vector<std::string> repoRemotes,
                                 Text workingDirectory)
    : config_(std::move(config)),
      flagServerUrl_(std::move(flagServerUrl)),
      envServerUrl_(std::move(envServerUrl)),
      envProfile_(std::move(envProfile)),
      repoFile_(std::move(repoFile)),
      repoRemotes_(std::move(repoRemotes)),
      workingDirectory_(std::move(workingDirectory)) {}

std::string ProfileResolver::RemoveTrailingSlashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

const Profile* ProfileResolver::FindProfile(std::string_view name) const {
    if (!config_.Profiles) return nullptr;
    const std::optional<Profile>* entry = config_.Profiles->Find(name);
    return entry != nullptr && entry->has_value() ? &**entry : nullptr;
}

ResolvedProfile ProfileResolver::ResolveByName(std::string_view name) const {
    const Profile* profile = FindProfile(name);
    if (profile == nullptr) {
        return WarningOnly("Profile '" + std::string(name) + "' not found.");
    }
    ResolvedProfile outcome;
    outcome.ServerUrl = TrimmedUrl(profile->ServerUrl);
    outcome.ProfileName = std::string(name);
    outcome.Profile = *profile;
    return outcome;
}

ResolvedProfile ProfileResolver::Resolve() const {
    if (HasText(flagServerUrl_)) return DirectUrl(*flagServerUrl_);
    if (HasText(envServerUrl_)) return DirectUrl(*envServerUrl_);
    if (HasText(envProfile_)) return ResolveByName(*envProfile_);

    if (repoFile_ && repoFile_->Profile) {
        const std::string& name = *repoFile_->Profile;
        const Profile* profile = FindProfile(name);
        if (profile == nullptr) {
            return WarningOnly("Profile '" + name +
                               "' from .velmorant.json not found locally. Run: velmorant profile add " + name +
                               " --server-url " + repoFile_->ServerUrl.value_or(""));
        }
        ResolvedProfile outcome;
        outcome.ServerUrl = TrimmedUrl(profile->ServerUrl);
        outcome.ProfileName = name;
        outcome.Profile = *profile;
        // The local profile's URL wins; a pinned URL that disagrees only earns a warning.
        if (repoFile_->ServerUrl && HasText(profile->ServerUrl) &&
            RemoveTrailingSlashes(*repoFile_->ServerUrl) != RemoveTrailingSlashes(*profile->ServerUrl)) {
            outcome.Warning = "Profile '" + name + "' server URL does not match .velmorant.json (stale config?)";
        }
        return outcome;
    }

    if (config_.Profiles) {
        try {
            if (auto matched = RemoteMatcher::FindMatchingProfile(*config_.Profiles, repoRemotes_)) {
                return ResolveByName(*matched);
            }
        } catch (const AmbiguousProfileMatchException& ambiguous) {
            return WarningOnly(ambiguous.what());
        }
    }

    if (workingDirectory_ && config_.ProfileBindings) {
        const Text* bound = config_.ProfileBindings->Find(*workingDirectory_);
        if (bound != nullptr && bound->has_value()) return ResolveByName(**bound);
    }

    return ResolveByName(config_.ActiveProfile.value_or("default"));
}

}  // namespace Velmorant::Cli::Core::Config
