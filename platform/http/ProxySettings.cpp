// Proxy variables: parsing and the NO_PROXY match.
#include "platform/http/ProxySettings.hpp"

#include "platform/http/HttpErrors.hpp"
#include "platform/process/Environment.hpp"
#include "platform/text/Ascii.hpp"

#include <cstdlib>
#include <stdexcept>

namespace Platform::Http {
namespace {

// The lower-case spelling wins; an empty value counts as unset.
std::string Env(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        if (auto value = Process::GetEnvironment(name); value && !value->empty()) {
            return *value;
        }
    }
    return {};
}

std::string Base64(const std::string& text) {
    static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                           (static_cast<unsigned char>(text[i + 1]) << 8) | static_cast<unsigned char>(text[i + 2]);
        out += Alphabet[(v >> 18) & 63];
        out += Alphabet[(v >> 12) & 63];
        out += Alphabet[(v >> 6) & 63];
        out += Alphabet[v & 63];
    }
    if (i < text.size()) {
        unsigned v = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size()) {
            v |= static_cast<unsigned char>(text[i + 1]) << 8;
        }
        out += Alphabet[(v >> 18) & 63];
        out += Alphabet[(v >> 12) & 63];
        out += (i + 1 < text.size()) ? Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

ProxySettings::ProxySettings(const std::string& httpProxy, const std::string& httpsProxy, const std::string& noProxy)
    : http_(ParseProxy(httpProxy)), https_(ParseProxy(httpsProxy)) {
    std::size_t start = 0;
    while (start <= noProxy.size()) {
        auto end = noProxy.find(',', start);
        if (end == std::string::npos) {
            end = noProxy.size();
        }
        auto entry = Text::ToLower(Text::Trim(std::string_view(noProxy).substr(start, end - start)));
        start = end + 1;
        if (entry.empty()) {
            continue;
        }
        if (entry == "*") {
            bypassAll_ = true;
            continue;
        }
        Bypass bypass;
        // "host:port" and "[v6]:port"; a bare IPv6 address has several colons and no port.
        if (entry.front() == '[') {
            auto close = entry.find(']');
            if (close == std::string::npos) {
                continue;
            }
            if (close + 1 < entry.size() && entry[close + 1] == ':') {
                bypass.Port = static_cast<std::uint16_t>(std::atoi(entry.c_str() + close + 2));
            }
            entry = entry.substr(1, close - 1);
        } else if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
            bypass.Port = static_cast<std::uint16_t>(std::atoi(entry.c_str() + colon + 1));
            entry.resize(colon);
        }
        if (entry.starts_with("*.")) {
            entry.erase(0, 2);
        } else if (entry.starts_with(".")) {
            entry.erase(0, 1);
        }
        bypass.Host = entry;
        bypass_.push_back(std::move(bypass));
        if (end == noProxy.size()) {
            break;
        }
    }
}

ProxySettings ProxySettings::FromEnvironment() {
    return ProxySettings(Env("http_proxy", "HTTP_PROXY"), Env("https_proxy", "HTTPS_PROXY"),
                         Env("no_proxy", "NO_PROXY"));
}

ProxySettings::Choice ProxySettings::ParseProxy(const std::string& text) {
    auto trimmed = std::string(Text::Trim(text));
    if (trimmed.empty()) {
        return {};
    }
    // A proxy given as host:port means plain HTTP to the proxy.
    if (trimmed.find("://") == std::string::npos) {
        trimmed = "http://" + trimmed;
    }
    HttpUrl url;
    try {
        url = HttpUrl::Parse(trimmed);
    } catch (const std::invalid_argument&) {
        // The text may hold credentials: do not repeat it.
        return {std::nullopt, "The proxy URL in the environment is not valid."};
    }
    if (url.Scheme != "http") {
        return {std::nullopt, "Only http:// proxies are supported, not " + url.Scheme + "://."};
    }
    ProxyEndpoint endpoint;
    endpoint.Host = url.Host;
    endpoint.Port = url.Port;
    if (!url.UserName.empty() || !url.Password.empty()) {
        endpoint.Authorization = "Basic " + Base64(url.UserName + ":" + url.Password);
    }
    return {endpoint, {}};
}

bool ProxySettings::IsBypassed(const HttpUrl& target) const {
    if (bypassAll_) {
        return true;
    }
    for (const auto& b : bypass_) {
        if (b.Port != 0 && b.Port != target.Port) {
            continue;
        }
        if (target.Host == b.Host) {
            return true;
        }
        // Domain suffix on a label boundary: "example.com" covers "api.example.com", not "badexample.com".
        if (!target.IsIpLiteral && target.Host.size() > b.Host.size() && target.Host.ends_with(b.Host) &&
            target.Host[target.Host.size() - b.Host.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

std::optional<ProxyEndpoint> ProxySettings::ProxyFor(const HttpUrl& target) const {
    const auto& proxy = target.IsSecure() ? https_ : http_;
    if ((!proxy.Endpoint && proxy.Error.empty()) || IsBypassed(target)) {
        return std::nullopt;
    }
    if (!proxy.Endpoint) {
        throw HttpRequestException(proxy.Error);
    }
    return proxy.Endpoint;
}

}  // namespace Platform::Http
