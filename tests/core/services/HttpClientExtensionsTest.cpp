// The server URL guard: which URLs pass, and that a bad one raises instead of ending the process.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "Velmorant.Cli.Core/Services/HttpClientExtensions.hpp"

using Velmorant::Cli::Core::HttpClientExtensions;
using Velmorant::Cli::Core::MissingUrlSchemeException;

TEST(HttpClientExtensions, IsAcceptableUrlNeedsAnHttpOrHttpsSchemeAndAHost) {
    struct Case {
        std::optional<std::string_view> url;
        bool acceptable;
    };
    const Case cases[] = {
        {"https://tessarine.example.com/api", true},
        {"http://localhost:5108", true},
        {"http://127.0.0.1:5108/", true},
        {"HTTPS://Tessarine.Example.COM", true},
        {"https://user@host/path?q=1#frag", true},
        {"tessarine.example.com", false},
        {"ftp://tessarine.example.com", false},
        {"relative/path", false},
        {"/home/ann/server", false},
        {"file:///home/ann/server", false},
        {"https://", false},
        {"https:host", false},
        {"mailto:ann@example.com", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpClientExtensions::IsAcceptableUrl(c.url), c.acceptable) << c.url.value_or("<none>");
    }
}

TEST(HttpClientExtensions, EnsureAbsoluteRaisesWithTheUserFacingMessage) {
    EXPECT_NO_THROW(HttpClientExtensions::EnsureAbsolute("https://host"));
    try {
        HttpClientExtensions::EnsureAbsolute("tessarine.example.com");
        ADD_FAILURE() << "no error";
    } catch (const MissingUrlSchemeException& error) {
        EXPECT_STREQ(error.what(),
                     "server_url is missing a scheme. Run: velmorant config set server_url https://<host>");
        EXPECT_EQ(MissingUrlSchemeException::ExitCode, 2);
    }
    EXPECT_THROW(HttpClientExtensions::EnsureAbsolute(std::nullopt), MissingUrlSchemeException);
}
