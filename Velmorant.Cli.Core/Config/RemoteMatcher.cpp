// Remote URL normalisation and glob matching, as small hand-written parsers: the three remote
// forms are fixed prefixes, a host of word characters, "." and "-", a separator and a path.
// Stateless; safe from any thread.
#include "Velmorant.Cli.Core/Config/RemoteMatcher.hpp"

#include <vector>

#include "Velmorant.Cli.Core/Services/UnicodeText.hpp"
#include "platform/text/Ascii.hpp"

namespace Velmorant::Cli::Core::Config {

namespace {

using UnicodeText::DecodeAt;

bool IsHostCharacter(char32_t c) { return c == '.' || c == '-' || UnicodeText::IsWordCharacter(c); }

// Host from `start` (one or more host characters), then `separator`, then a path of at least one
// character that holds no line feed; one line feed ending the text is allowed and not captured.
std::optional<std::string> HostAndPath(std::string_view text, std::size_t start, char separator) {
    std::size_t position = start;
    while (position < text.size()) {
        std::size_t next = position;
        if (!IsHostCharacter(DecodeAt(text, next))) {
            break;
        }
        position = next;
    }
    if (position == start || position >= text.size() || text[position] != separator) {
        return std::nullopt;
    }
    std::string_view path = text.substr(position + 1);
    if (!path.empty() && path.back() == '\n') {
        path.remove_suffix(1);
    }
    if (path.empty() || path.find('\n') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string normalised(text.substr(start, position - start));
    normalised.push_back('/');
    normalised.append(RemoteMatcher::StripGitSuffix(path));
    return normalised;
}

// After a scheme: an optional user part (everything up to the first "@", at least one character)
// is tried first, then the same text without one.
std::optional<std::string> WithOptionalUser(std::string_view text, std::size_t start) {
    if (const auto at = text.find('@', start); at != std::string_view::npos && at > start) {
        if (auto withUser = HostAndPath(text, at + 1, '/')) {
            return withUser;
        }
    }
    return HostAndPath(text, start, '/');
}

}  // namespace

std::string RemoteMatcherDetail::JoinNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const auto& name : names) {
        if (!joined.empty()) {
            joined.append(", ");
        }
        joined.append(name);
    }
    return joined;
}

std::optional<std::string> RemoteMatcher::NormalizeRemoteUrl(std::string_view url) {
    // A blank text has none of the prefixes below, so it yields none without a separate test.
    if (url.starts_with("git@")) {
        return HostAndPath(url, 4, ':');
    }
    if (url.starts_with("ssh://")) {
        return WithOptionalUser(url, 6);
    }
    if (url.starts_with("https://")) {
        return WithOptionalUser(url, 8);
    }
    if (url.starts_with("http://")) {
        return WithOptionalUser(url, 7);
    }
    return std::nullopt;
}

std::string RemoteMatcher::StripGitSuffix(std::string_view path) {
    constexpr std::string_view suffix = ".git";
    if (path.size() >= suffix.size()) {
        if (Platform::Text::EqualsIgnoreCase(path.substr(path.size() - suffix.size()), suffix)) {
            path.remove_suffix(suffix.size());
        }
    }
    return std::string(path);
}

bool RemoteMatcher::GlobMatch(std::string_view remote, std::string_view pattern) {
    const std::vector<char32_t> text = UnicodeText::Decode(remote);
    const std::vector<char32_t> glob = UnicodeText::Decode(pattern);
    // matched[j]: the pattern read so far matches the first j characters of the remote.
    std::vector<char> matched(text.size() + 1, 0);
    matched[0] = 1;
    for (const char32_t p : glob) {
        std::vector<char> next(text.size() + 1, 0);
        if (p == '*') {
            next[0] = matched[0];
            for (std::size_t j = 1; j <= text.size(); ++j) {
                next[j] = matched[j] || (next[j - 1] && text[j - 1] != '/');
            }
        } else {
            for (std::size_t j = 1; j <= text.size(); ++j) {
                next[j] = matched[j - 1] && UnicodeText::EqualsIgnoreCase(p, text[j - 1]);
            }
        }
        matched.swap(next);
    }
    return matched[text.size()] != 0;
}

}  // namespace Velmorant::Cli::Core::Config
