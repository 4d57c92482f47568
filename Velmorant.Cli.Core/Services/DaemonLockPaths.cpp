// Lock and pid file paths of named daemons. DaemonsDirectory is fixed at construction; the rest
// is pure. Safe from any thread.
#include "Velmorant.Cli.Core/Services/DaemonLockPaths.hpp"

#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"
#include "Velmorant.Cli.Core/Services/UnicodeText.hpp"

namespace Velmorant::Cli::Core {

namespace {

constexpr std::string_view FallbackName = "daemon";

// The DisallowedChars class [^a-z0-9._-], applied to one lower-cased character.
bool MatchesDisallowedChars(char32_t c) {
    return !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-');
}

}  // namespace

DaemonLockPaths::DaemonLockPaths(const PathHelpers& paths)
    : daemonsDirectory_(PathHelpers::Combine(
          PathHelpers::Combine(PathHelpers::Combine(paths.UserProfileDirectory(), ".config"), "velmorant"),
          "daemons")) {}

std::string DaemonLockPaths::Sanitize(std::string_view name) {
    // White space is outside the allowed set, so it turns into dashes and the collapse below trims
    // it at both ends; no separate trim is needed.
    std::string replaced;
    replaced.reserve(name.size());
    for (const char32_t c : UnicodeText::Decode(name)) {
        const char32_t lower = UnicodeText::ToLowerInvariant(c);
        replaced.push_back(MatchesDisallowedChars(lower) ? '-' : static_cast<char>(lower));
    }
    std::string collapsed;
    collapsed.reserve(replaced.size());
    for (const char c : replaced) {
        if (c == '-' && (collapsed.empty() || collapsed.back() == '-')) {
            continue;
        }
        collapsed.push_back(c);
    }
    if (!collapsed.empty() && collapsed.back() == '-') {
        collapsed.pop_back();
    }
    return collapsed.empty() ? std::string(FallbackName) : collapsed;
}

std::string DaemonLockPaths::LockPath(std::string_view daemonName) const {
    return PathHelpers::Combine(DaemonsDirectory(), Sanitize(daemonName) + ".lock");
}

std::string DaemonLockPaths::PidPath(std::string_view daemonName) const {
    return PathHelpers::Combine(DaemonsDirectory(), Sanitize(daemonName) + ".pid");
}

}  // namespace Velmorant::Cli::Core
