// Proxy choice from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (lower-case forms first), read once.
// Immutable after construction; safe to share between threads.
#pragma once

#include "platform/http/HttpUrl.hpp"

#include <optional>
#include <string>
#include <vector>

namespace Platform::Http {

struct ProxyEndpoint {
    std::string Host;
    std::uint16_t Port = 0;
    // "Basic ..." from the proxy URL's user information, empty when it has none.
    std::string Authorization;
};

class ProxySettings {
public:
    // No proxy at all.
    ProxySettings() = default;
    // Each text as the variables hold it; empty means unset.
    ProxySettings(const std::string& httpProxy, const std::string& httpsProxy, const std::string& noProxy);

    static ProxySettings FromEnvironment();

    // The proxy for a target (https and wss use the https proxy), or none for a direct connection.
    // A proxy setting that cannot be used (not an http:// URL) fails here with
    // HttpRequestException, so a bad variable fails the requests it concerns, not the program.
    [[nodiscard]] std::optional<ProxyEndpoint> ProxyFor(const HttpUrl& target) const;

private:
    struct Bypass {
        std::string Host;        // lower case, without a leading "." or "*."
        std::uint16_t Port = 0;  // 0: any port
    };

    [[nodiscard]] bool IsBypassed(const HttpUrl& target) const;
    struct Choice {
        std::optional<ProxyEndpoint> Endpoint;
        std::string Error;  // why the setting cannot be used; empty when it can
    };
    static Choice ParseProxy(const std::string& text);

    Choice http_;
    Choice https_;
    std::vector<Bypass> bypass_;
    bool bypassAll_ = false;
};

}  // namespace Platform::Http
