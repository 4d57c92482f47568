// Credentials go only to the server they belong to: two loopback servers, profiles pointing at
// them, and every way the process's server URL can be chosen.
#include <gmock/gmock.h>

#include "Velmorant.Cli.Core/Config/AppConfig.hpp"
#include "Velmorant.Cli.Core/Services/HttpClientExtensions.hpp"
#include "core/auth/AuthTestSupport.hpp"

namespace Velmorant::Tests {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Velmorant::Cli::Core::HttpClientExtensions;
using Velmorant::Cli::Core::Config::AppConfig;

class CredentialScopeTest : public AuthFixture {
protected:
    void SetUp() override {
        const auto handler = [](const TestRequest& request) {
            if (request.Target == "/auth/config") return Json(200, R"({"provider":"GitHubApp"})");
            if (request.Target == "/auth/refresh")
                return Json(200, R"({"access_token":"refreshed","expires_in":3600})");
            return Json(200, "{}");
        };
        first_ = std::make_unique<TestServer>(Executor(), std::nullopt, handler);
        second_ = std::make_unique<TestServer>(Executor(), std::nullopt, handler);
        WriteProfiles({{"work", Url(*first_)}, {"other", Url(*second_)}}, "work");
        SaveTokens("work", MakeTokens("work-SECRET", "GitHubApp", 3600));
        store_.UseLogger(log_.Logger(TokenStore::LogCategory));
    }

    void Resolve(std::vector<std::string> args = {}) {
        (void)Run(sandbox_.Config().ResolveActiveProfileAsync(std::move(args)));
    }

    // Creates the authenticated client for the process's server and sends one request there.
    void CallTheProcessServer() {
        ::testing::internal::CaptureStderr();
        auto client = Run(HttpClientExtensions::CreateAuthenticatedClientAsync(store_, std::nullopt, realClock_));
        stderr_ = ::testing::internal::GetCapturedStderr();
        const std::string url = store_.DefaultServerUrl() + "/api/probe";
        (void)Run(client->GetAsync(url));
    }

    static std::vector<std::string> Bearers(const TestServer& server) {
        std::vector<std::string> seen;
        for (const auto& request : server.Requests()) {
            if (auto header = request.Headers.TryGet("Authorization")) seen.push_back(*header);
            if (request.Target == "/auth/refresh") seen.push_back("refresh:" + request.Body);
        }
        return seen;
    }

    void ExpectNoLeakIn(const std::vector<std::string>& lines) const {
        for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr("SECRET")));
    }

    LogCapture log_;
    std::string stderr_;
    std::unique_ptr<TestServer> first_;
    std::unique_ptr<TestServer> second_;
};

TEST_F(CredentialScopeTest, TheActiveProfilesTokenGoesToItsOwnServer) {
    Resolve();
    CallTheProcessServer();
    EXPECT_THAT(Bearers(*first_), ElementsAre("Bearer work-SECRET"));
    EXPECT_TRUE(second_->Requests().empty());
    EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(CredentialScopeTest, AUrlFromTheEnvironmentThatNoProfileOwnsGetsNoTokenAndOneWarning) {
    sandbox_.Environment().SetVariable("VELMORANT_URL", Url(*second_));
    WriteProfiles({{"work", Url(*first_)}}, "work");
    Resolve();
    CallTheProcessServer();
    CallTheProcessServer();
    EXPECT_EQ(Run(store_.GetValidTokensAsync()), std::nullopt);

    EXPECT_TRUE(Bearers(*second_).empty());
    EXPECT_TRUE(first_->Requests().empty());
    EXPECT_EQ(stderr_, "Not authenticated. Run 'velmorant login' to authenticate.\n");
    const auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), 1u) << "one warning per server, not one per request";
    EXPECT_THAT(lines[0], HasSubstr("127.0.0.1:" + std::to_string(second_->Port())));
    EXPECT_THAT(lines[0], HasSubstr("'work' belongs to http://127.0.0.1:" + std::to_string(first_->Port())));
    ExpectNoLeakIn(lines);
}

TEST_F(CredentialScopeTest, ServerUrlOptionsAndVariablesTakeTheCredentialsOfTheProfileTheyNameByOrigin) {
    SaveTokens("other", MakeTokens("other-SECRET", "GitHubApp", 3600));
    const std::string second = Url(*second_);
    // The three ways, each resolved afresh (the resolution is the process's, replaced each time).
    Resolve({"--server-url", second + "/"});
    CallTheProcessServer();
    sandbox_.Environment().SetVariable("VELMORANT_URL", second + "/some/path");
    Resolve();
    CallTheProcessServer();
    sandbox_.Environment().RemoveVariable("VELMORANT_URL");
    sandbox_.Environment().SetVariable("VELMORANT_PROFILE", "other");
    Resolve();
    CallTheProcessServer();

    EXPECT_THAT(Bearers(*second_), ElementsAre("Bearer other-SECRET", "Bearer other-SECRET", "Bearer other-SECRET"));
    EXPECT_TRUE(first_->Requests().empty());
    EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(CredentialScopeTest, ARefreshGoesOnlyToTheServerThatIssuedTheToken) {
    SaveTokens("work", MakeTokens("work-SECRET", "GitHubApp", 0));
    sandbox_.Environment().SetVariable("VELMORANT_URL", Url(*second_));
    WriteProfiles({{"work", Url(*first_)}}, "work");
    Resolve();
    EXPECT_EQ(Run(store_.GetValidTokensAsync()), std::nullopt);
    EXPECT_TRUE(second_->Requests().empty());
    EXPECT_TRUE(first_->Requests().empty());

    sandbox_.Environment().RemoveVariable("VELMORANT_URL");
    Resolve();
    EXPECT_EQ(Run(store_.GetValidTokensAsync())->AccessToken, "refreshed");
    EXPECT_THAT(Bearers(*first_), ElementsAre(R"(refresh:{"access_token":"work-SECRET"})"));
    EXPECT_TRUE(second_->Requests().empty());
}

TEST_F(CredentialScopeTest, OriginsCompareSchemeHostAndPort) {
    const std::string port = std::to_string(first_->Port());
    struct Case {
        std::string url;
        std::optional<std::string> profile;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + port, "work"},        {"HTTP://127.0.0.1:" + port + "/api/", "work"},
        {"https://127.0.0.1:" + port, std::nullopt}, {"http://127.0.0.1:" + std::to_string(ClosedPort()), std::nullopt},
        {"http://localhost:" + port, std::nullopt},  {"not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(Run(store_.ProfileForServerAsync(c.url)), c.profile);
    }
    // Default ports are the scheme's own.
    WriteProfiles({{"work", "https://tessarine.example"}}, "work");
    EXPECT_EQ(Run(store_.ProfileForServerAsync("https://Tessarine.Example:443/x")), "work");
    ExpectNoLeakIn(log_.Lines());
}

}  // namespace
}  // namespace Velmorant::Tests
