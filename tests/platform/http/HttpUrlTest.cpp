// URL parsing, resolution, percent-encoding and the proxy choice.
#include "platform/http/HttpErrors.hpp"
#include "platform/http/HttpUrl.hpp"
#include "platform/http/ProxySettings.hpp"

#include <gtest/gtest.h>

namespace Platform::Http {
namespace {

TEST(HttpUrl, EncodesEverythingOutsideTheUnreservedSet) {
    EXPECT_EQ(EncodeComponent("a+b c&d=e/f?g#h%"), "a%2Bb%20c%26d%3De%2Ff%3Fg%23h%25");
    EXPECT_EQ(EncodeComponent("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(EncodeComponent("\xc3\xa9"), "%C3%A9");
    // A refresh token with "+" and "/" must reach the server as it is, not as a blank.
    EXPECT_EQ(EncodeForm({{"grant_type", "refresh_token"}, {"refresh_token", "ab+c/d="}, {"client_id", "x y"}}),
              "grant_type=refresh_token&refresh_token=ab%2Bc%2Fd%3D&client_id=x%20y");
}

TEST(HttpUrl, ParsesTheParts) {
    auto url = HttpUrl::Parse("HTTPS://User:p%40ss@Example.COM:8443/a%20b/c?x=1#frag");
    EXPECT_EQ(url.Scheme, "https");
    EXPECT_EQ(url.Host, "example.com");
    EXPECT_EQ(url.Port, 8443);
    EXPECT_EQ(url.Target, "/a%20b/c?x=1");
    EXPECT_EQ(url.HostHeader, "Example.COM:8443");
    EXPECT_EQ(url.UserName, "User");
    EXPECT_EQ(url.Password, "p@ss");
    EXPECT_EQ(url.Text.find("User"), std::string::npos);

    auto v6 = HttpUrl::Parse("http://[::1]/");
    EXPECT_EQ(v6.Host, "::1");
    EXPECT_TRUE(v6.IsIpLiteral);
    EXPECT_EQ(v6.Port, 80);
    EXPECT_EQ(v6.HostHeader, "[::1]");
    EXPECT_EQ(HttpUrl::Parse("wss://h").Target, "/");
    EXPECT_EQ(HttpUrl::Parse("wss://h").Port, 443);
}

TEST(HttpUrl, RefusesWhatCannotBeRequested) {
    for (const char* bad : {"example.com/x", "/relative", "ftp://host/x", "file:///etc/passwd", "http://",
                            "http://h:0/", "http://h/a b"}) {
        EXPECT_THROW(HttpUrl::Parse(bad), std::invalid_argument) << bad;
    }
}

TEST(HttpUrl, ResolvesReferencesAsABrowserDoes) {
    struct Case {
        const char* base;
        const char* reference;
        const char* expected;
    } cases[] = {
        {"http://h/prefix/", "api/x", "http://h/prefix/api/x"}, {"http://h/prefix/", "/api/x", "http://h/api/x"},
        {"http://h/prefix", "api/x", "http://h/api/x"},         {"http://h/a/b", "https://other/c", "https://other/c"},
        {"https://h/a/b", "//other/c", "https://other/c"},      {"http://h/a/b?q", "?r", "http://h/a/b?r"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResolveUrl(c.base, c.reference), c.expected) << c.base << " + " << c.reference;
    }
}

TEST(ProxySettings, ChoosesBySchemeAndHonoursNoProxy) {
    ProxySettings settings("http://plain:3128", "http://user:p%40ss@secure:8080",
                           " .internal.example, exact.host:8443,[::1],10.1.2.3 ");
    struct Case {
        const char* url;
        const char* proxyHost;  // nullptr: direct
    } cases[] = {
        {"http://a.example/", "plain"},
        {"https://a.example/", "secure"},
        {"wss://a.example/", "secure"},
        {"ws://a.example/", "plain"},
        {"https://api.internal.example/", nullptr},
        {"https://internal.example/", nullptr},
        {"https://badinternal.example/", "secure"},
        {"https://exact.host:8443/", nullptr},
        {"https://exact.host/", "secure"},
        {"http://[::1]:9/", nullptr},
        {"http://10.1.2.3/", nullptr},
        {"http://10.1.2.30/", "plain"},
    };
    for (const auto& c : cases) {
        auto proxy = settings.ProxyFor(HttpUrl::Parse(c.url));
        if (c.proxyHost == nullptr) {
            EXPECT_FALSE(proxy.has_value()) << c.url;
        } else {
            ASSERT_TRUE(proxy.has_value()) << c.url;
            EXPECT_EQ(proxy->Host, c.proxyHost) << c.url;
        }
    }
    auto secure = settings.ProxyFor(HttpUrl::Parse("https://a.example/"));
    EXPECT_EQ(secure->Port, 8080);
    EXPECT_EQ(secure->Authorization, "Basic dXNlcjpwQHNz");  // user:p@ss
    EXPECT_TRUE(settings.ProxyFor(HttpUrl::Parse("http://a.example/"))->Authorization.empty());
}

TEST(ProxySettings, StarBypassesEverythingAndBareHostPortIsAccepted) {
    EXPECT_FALSE(ProxySettings("proxy:3128", "proxy:3128", "*").ProxyFor(HttpUrl::Parse("https://x/")).has_value());
    auto proxy = ProxySettings("proxy:3128", "", "").ProxyFor(HttpUrl::Parse("http://x/"));
    ASSERT_TRUE(proxy.has_value());
    EXPECT_EQ(proxy->Port, 3128);
    EXPECT_FALSE(ProxySettings("proxy:3128", "", "").ProxyFor(HttpUrl::Parse("https://x/")).has_value());
    // An unusable setting fails the requests it concerns, not the construction.
    ProxySettings tlsProxy("", "https://user:secret@tls-proxy:443", "");
    try {
        (void)tlsProxy.ProxyFor(HttpUrl::Parse("https://x/"));
        ADD_FAILURE() << "an https:// proxy was accepted";
    } catch (const HttpRequestException& e) {
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
    EXPECT_FALSE(tlsProxy.ProxyFor(HttpUrl::Parse("http://x/")).has_value());
}

TEST(ProxySettings, ReadsLowerCaseVariablesFirst) {
    setenv("https_proxy", "http://lower:1", 1);
    setenv("HTTPS_PROXY", "http://upper:2", 1);
    setenv("NO_PROXY", "skip.example", 1);
    auto settings = ProxySettings::FromEnvironment();
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    unsetenv("NO_PROXY");
    EXPECT_EQ(settings.ProxyFor(HttpUrl::Parse("https://a/"))->Host, "lower");
    EXPECT_FALSE(settings.ProxyFor(HttpUrl::Parse("https://skip.example/")).has_value());
}

}  // namespace
}  // namespace Platform::Http
