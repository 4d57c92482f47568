// Git remote URLs in a comparable host/path form, and the glob patterns that profiles match them
// against. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Velmorant::Cli::Core::Config {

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
};

}  // namespace Velmorant::Cli::Core::Config
