// Absolute URL parsing, reference resolution and percent-encoding for the HTTP layer (Boost.URL).
// Stateless functions and a plain value type; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Platform::Http {

struct HttpUrl {
    std::string Scheme;      // lower case: http, https, ws or wss
    std::string Host;        // without the brackets of an IPv6 literal
    std::uint16_t Port = 0;  // the scheme's default when the URL names none
    std::string Target;      // path and query, "/" at least
    std::string HostHeader;  // host, and ":port" when it is not the default one
    std::string UserName;    // percent-decoded user information, empty when none
    std::string Password;
    bool IsIpLiteral = false;
    std::string Text;  // the URL as given, without user information

    // Throws std::invalid_argument for a relative URL, a missing host or another scheme.
    static HttpUrl Parse(std::string_view absoluteUrl);

    [[nodiscard]] bool IsSecure() const { return Scheme == "https" || Scheme == "wss"; }
    // scheme://host:port, the key of connection reuse.
    [[nodiscard]] std::string Origin() const;
};

// True when the text has a scheme (whatever it is), so it is not resolved against a base.
bool IsAbsoluteUrl(std::string_view text);

// Resolves a reference (absolute, or relative as in a redirect's Location) against a base URL.
std::string ResolveUrl(std::string_view baseUrl, std::string_view reference);

// Percent-encodes everything outside the unreserved set (A-Z a-z 0-9 - . _ ~), so "+", "&", "="
// and "/" survive as data in a query value, a form value or a path segment.
std::string EncodeComponent(std::string_view text);

// application/x-www-form-urlencoded body, fields in the given order.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace Platform::Http
