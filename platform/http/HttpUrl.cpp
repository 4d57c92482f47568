// URL helpers on Boost.URL.
#include "platform/http/HttpUrl.hpp"

#include "platform/text/Ascii.hpp"

#include <boost/url.hpp>

#include <stdexcept>

namespace Platform::Http {
namespace urls = boost::urls;

namespace {

std::uint16_t DefaultPort(std::string_view scheme) { return (scheme == "https" || scheme == "wss") ? 443 : 80; }

}  // namespace

HttpUrl HttpUrl::Parse(std::string_view absoluteUrl) {
    auto parsed = urls::parse_uri(absoluteUrl);
    if (!parsed) {
        throw std::invalid_argument("not an absolute URL: " + std::string(absoluteUrl));
    }
    urls::url url(*parsed);
    url.normalize_scheme();
    HttpUrl result;
    result.Scheme = std::string(url.scheme());
    if (result.Scheme != "http" && result.Scheme != "https" && result.Scheme != "ws" && result.Scheme != "wss") {
        throw std::invalid_argument("unsupported URL scheme: " + result.Scheme);
    }
    if (!url.has_authority() || url.encoded_host().empty()) {
        throw std::invalid_argument("URL has no host: " + std::string(absoluteUrl));
    }
    switch (url.host_type()) {
        case urls::host_type::ipv6:
            result.Host = url.host_ipv6_address().to_string();
            result.IsIpLiteral = true;
            break;
        case urls::host_type::ipv4:
            result.Host = url.host_ipv4_address().to_string();
            result.IsIpLiteral = true;
            break;
        case urls::host_type::name:
            result.Host = url.host_name();
            break;
        default:
            throw std::invalid_argument("unsupported URL host: " + std::string(absoluteUrl));
    }
    result.Host = Text::ToLower(result.Host);
    result.Port = DefaultPort(result.Scheme);
    if (url.has_port()) {
        if (url.port().empty() || url.port_number() == 0) {
            throw std::invalid_argument("invalid URL port: " + std::string(absoluteUrl));
        }
        result.Port = url.port_number();
    }
    if (result.Host.find(':') != std::string::npos) {
        result.HostHeader.append("[").append(result.Host).append("]");
    } else {
        result.HostHeader = url.encoded_host();
    }
    if (result.Port != DefaultPort(result.Scheme)) {
        result.HostHeader.append(":").append(std::to_string(result.Port));
    }
    if (url.has_userinfo()) {
        result.UserName = url.user();
        result.Password = url.password();
        url.remove_userinfo();
    }
    url.remove_fragment();
    std::string target = url.encoded_path().empty() ? std::string(1, '/') : std::string(url.encoded_path());
    if (url.has_query()) {
        target.push_back('?');
        target.append(url.encoded_query());
    }
    result.Target = std::move(target);
    for (char c : result.Target) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            throw std::invalid_argument("URL target holds a blank or control character");
        }
    }
    result.Text = std::string(url.buffer());
    return result;
}

std::string HttpUrl::Origin() const {
    return Scheme + "://" + (Host.find(':') != std::string::npos ? "[" + Host + "]" : Host) + ":" +
           std::to_string(Port);
}

bool IsAbsoluteUrl(std::string_view text) { return urls::parse_uri(text).has_value(); }

std::string ResolveUrl(std::string_view baseUrl, std::string_view reference) {
    auto base = urls::parse_uri(baseUrl);
    if (!base) {
        throw std::invalid_argument("not an absolute URL: " + std::string(baseUrl));
    }
    auto ref = urls::parse_uri_reference(reference);
    if (!ref) {
        throw std::invalid_argument("not a URL reference: " + std::string(reference));
    }
    urls::url result;
    auto rc = urls::resolve(*base, *ref, result);
    if (!rc) {
        throw std::invalid_argument("cannot resolve " + std::string(reference) + " against " + std::string(baseUrl));
    }
    return std::string(result.buffer());
}

std::string EncodeComponent(std::string_view text) { return urls::encode(text, urls::unreserved_chars); }

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) {
            body += '&';
        }
        body += EncodeComponent(name);
        body += '=';
        body += EncodeComponent(value);
    }
    return body;
}

}  // namespace Platform::Http
