// Decides which profile, and so which server URL, applies: explicit overrides, a repository's
// pinned profile, its git remotes, folder bindings, then the configured active profile.
// A resolver is immutable after construction; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Velmorant.Cli.Core/Config/ProfileConfig.hpp"

namespace Velmorant::Cli::Core::Config {

// What a repository's ".velmorant.json" pins: a profile name and the URL it is expected to have.
struct RepoConfig {
    Text Profile{};
    Text ServerUrl{};
};

struct ResolvedProfile {
    Text ServerUrl{};    // every trailing "/" removed; none when no URL could be chosen
    Text ProfileName{};  // none when a URL was given directly or nothing was chosen
    std::optional<::Velmorant::Cli::Core::Config::Profile> Profile{};
    Text Warning{};
};

class ProfileResolver {
public:
    ProfileResolver(ProfileConfig config, Text flagServerUrl, Text envServerUrl, Text envProfile,
                    std::optional<RepoConfig> repoFile, std::vector<std::string> repoRemotes, Text workingDirectory);

    // Never throws for a problem of the inputs: every problem ends in an outcome with a warning.
    ResolvedProfile Resolve() const;
    ResolvedProfile ResolveByName(std::string_view name) const;

    // Removes every "/" at the end: "x//" gives "x", "/" gives the empty text.
    static std::string RemoveTrailingSlashes(std::string_view url);

private:
    // The configured profile of that name; none for an unknown name or a null entry.
    const ::Velmorant::Cli::Core::Config::Profile* FindProfile(std::string_view name) const;

    ProfileConfig config_;
    Text flagServerUrl_;
    Text envServerUrl_;
    Text envProfile_;
    std::optional<RepoConfig> repoFile_;
    std::vector<std::string> repoRemotes_;
    Text workingDirectory_;
};

}  // namespace Velmorant::Cli::Core::Config
