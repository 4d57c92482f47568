// Server URL guard over Boost.URL's RFC 3986 parser. Stateless.
#include "Velmorant.Cli.Core/HttpClientExtensions.hpp"

#include <boost/url/parse.hpp>

#include <string>

namespace Velmorant::Cli::Core {

bool HttpClientExtensions::IsAcceptableUrl(std::optional<std::string_view> url) {
    if (!url.has_value()) {
        return false;
    }
    const auto parsed = boost::urls::parse_uri(*url);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
        return false;
    }
    std::string scheme(parsed->scheme());
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return scheme == "http" || scheme == "https";
}

void HttpClientExtensions::EnsureAbsolute(std::optional<std::string_view> url) {
    if (!IsAcceptableUrl(url)) {
        throw MissingUrlSchemeException();
    }
}

}  // namespace Velmorant::Cli::Core
