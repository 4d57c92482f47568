// Git remote URLs in a comparable host/path form, and the glob patterns that profiles match them
// against. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Velmorant::Cli::Core::Config {

// Several profiles claim the same repository; the message names them in configuration order.
class AmbiguousProfileMatchException : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

namespace RemoteMatcherDetail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Profiles and pattern lists may be held directly, in an optional or behind a pointer; an absent
// one counts as empty.
template <typename T>
const auto* Present(const T& value) {
    if constexpr (IsOptional<T>::value) {
        return value.has_value() ? Present(*value) : nullptr;
    } else if constexpr (std::is_pointer_v<T>) {
        return value != nullptr ? Present(*value) : nullptr;
    } else if constexpr (requires {
                             value.get();
                             *value;
                         }) {
        return value ? Present(*value) : nullptr;
    } else {
        return &value;
    }
}

std::string JoinNames(const std::vector<std::string>& names);

}  // namespace RemoteMatcherDetail

class RemoteMatcher {
public:
    RemoteMatcher() = delete;

    // "host/path" with a final ".git" removed, from git@HOST:PATH, ssh://[user@]HOST/PATH or
    // http(s)://[user@]HOST/PATH; none for anything else (a port, a local path, a blank text).
    // Letter case is kept; a trailing "/" of the path stays.
    static std::optional<std::string> NormalizeRemoteUrl(std::string_view url);

    // The path without a final ".git" (in any ASCII letter case).
    static std::string StripGitSuffix(std::string_view path);

    // Whole-text match: "*" stands for any run without "/", every other character for itself;
    // letters match regardless of case.
    static bool GlobMatch(std::string_view remote, std::string_view pattern);

    // The one profile (by name) with a pattern that matches one of the normalised remotes; none when
    // no remote is recognised or no profile matches. profiles is an ordered range of (name, profile)
    // pairs whose profile has a `Remotes` list of patterns; absent profiles, lists and patterns are
    // passed over. Throws AmbiguousProfileMatchException when several profiles match.
    template <typename ProfileMap>
    static std::optional<std::string> FindMatchingProfile(const ProfileMap& profiles,
                                                          std::span<const std::string> remoteUrls) {
        std::vector<std::string> remotes;
        for (const auto& url : remoteUrls) {
            if (auto normalized = NormalizeRemoteUrl(url)) {
                remotes.push_back(std::move(*normalized));
            }
        }
        if (remotes.empty()) {
            return std::nullopt;
        }
        std::vector<std::string> matching;
        for (const auto& [name, profile] : profiles) {
            const auto* present = RemoteMatcherDetail::Present(profile);
            if (present == nullptr) {
                continue;
            }
            const auto* patterns = RemoteMatcherDetail::Present(present->Remotes);
            if (patterns == nullptr) {
                continue;
            }
            bool matches = false;
            for (const auto& entry : *patterns) {
                const auto* pattern = RemoteMatcherDetail::Present(entry);
                for (std::size_t i = 0; pattern != nullptr && !matches && i < remotes.size(); ++i) {
                    matches = GlobMatch(remotes[i], *pattern);
                }
            }
            if (matches) {
                matching.emplace_back(name);
            }
        }
        if (matching.empty()) {
            return std::nullopt;
        }
        if (matching.size() > 1) {
            throw AmbiguousProfileMatchException(
                "Multiple profiles match this repo's remotes: " + RemoteMatcherDetail::JoinNames(matching) +
                ". Add a .velmorant.json to the repo to disambiguate.");
        }
        return matching.front();
    }
};

}  // namespace Velmorant::Cli::Core::Config
