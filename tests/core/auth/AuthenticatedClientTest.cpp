// Provider discovery at "/auth/config" and the authenticated client against loopback servers:
// what each answer yields and whether it is kept, the bearer header, and the two messages.
#include <gmock/gmock.h>

#include "Velmorant.Cli.Core/Services/HttpClientExtensions.hpp"
#include "core/auth/AuthTestSupport.hpp"

namespace Velmorant::Tests {
namespace {

using ::testing::HasSubstr;
using Velmorant::Cli::Core::HttpClientExtensions;
using Velmorant::Cli::Core::MissingUrlSchemeException;

constexpr const char* ExpiredMessage = "Authentication token has expired. Run 'velmorant login' to re-authenticate.\n";
constexpr const char* MissingMessage = "Not authenticated. Run 'velmorant login' to authenticate.\n";

class AuthenticatedClientTest : public AuthFixture {
protected:
    void SetUp() override {
        server_ = std::make_unique<TestServer>(Executor(), std::nullopt, [this](const TestRequest& request) {
            std::lock_guard lock(mutex_);
            if (request.Target == "/auth/config") return config_;
            if (request.Target == "/auth/refresh") return refresh_;
            return Json(200, "{}");
        });
        WriteProfiles({{"work", Url(*server_)}});
        sandbox_.Environment().SetVariable("VELMORANT_URL", Url(*server_));
    }
    void AnswerConfig(TestReply reply) {
        std::lock_guard lock(mutex_);
        config_ = std::move(reply);
    }
    void AnswerRefresh(TestReply reply) {
        std::lock_guard lock(mutex_);
        refresh_ = std::move(reply);
    }
    std::size_t Count(const std::string& target) const {
        std::size_t n = 0;
        for (const auto& request : server_->Requests()) n += request.Target == target ? 1 : 0;
        return n;
    }
    // The Authorization header that the client's next request carries, or none.
    std::optional<std::string> HeaderSentBy(Platform::Http::HttpClient& client) {
        const std::string url = Url(*server_) + "/api/probe";
        (void)Run(client.GetAsync(url));
        const auto requests = server_->Requests();
        return requests.back().Headers.TryGet("Authorization");
    }

    std::mutex mutex_;
    TestReply config_ = Json(200, R"({"provider":"GitHubApp"})");
    TestReply refresh_ = Json(401, "");
    std::unique_ptr<TestServer> server_;
};

struct DiscoveryCase {
    const char* name;
    int status;  // 0: the server is unreachable
    const char* body;
    const char* storedProvider;  // null: no credentials stored
    const char* provider;
    bool kept;
};

class DiscoveryTest : public AuthenticatedClientTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(DiscoveryTest, AnswersTheProviderAndKeepsOnlyASuccess) {
    const auto& c = GetParam();
    if (c.storedProvider) SaveTokens("work", MakeTokens("stored", c.storedProvider, 3600));
    AnswerConfig(Json(c.status, c.body));
    const std::string base = c.status == 0 ? "http://127.0.0.1:" + std::to_string(ClosedPort()) : Url(*server_);

    EXPECT_EQ(Run(HttpClientExtensions::DiscoverProviderAsync(store_, base, realClock_)), c.provider);
    const auto asked = Count("/auth/config");
    EXPECT_EQ(asked, c.status == 0 ? 0u : 1u);
    // Ask again: a kept provider needs no request, even of another server (here one that cannot
    // answer); otherwise the live server is asked afresh.
    AnswerConfig(Json(200, R"({"provider":"Auth0"})"));
    const std::string next = c.kept ? "http://127.0.0.1:" + std::to_string(ClosedPort()) : Url(*server_);
    EXPECT_EQ(Run(HttpClientExtensions::DiscoverProviderAsync(store_, next, realClock_)),
              c.kept ? c.provider : "Auth0");
    EXPECT_EQ(Count("/auth/config"), asked + (c.kept ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DiscoveryTest,
    ::testing::Values(DiscoveryCase{"None", 200, R"({"provider":"None"})", nullptr, "None", true},
                      DiscoveryCase{"GitHubApp", 200, R"({"provider":"GitHubApp"})", nullptr, "GitHubApp", true},
                      DiscoveryCase{"Auth0", 200, R"({"provider":"Auth0","auth0_domain":"t.example"})", nullptr,
                                    "Auth0", true},
                      DiscoveryCase{"NullProvider", 200, R"({"provider":null})", nullptr, "None", true},
                      DiscoveryCase{"NullBody", 200, "null", nullptr, "None", true},
                      // The contract table reads an absent member as null, like an explicit null.
                      DiscoveryCase{"NoProviderMember", 200, "{}", nullptr, "None", true},
                      DiscoveryCase{"EmptyProvider", 200, R"({"provider":""})", nullptr, "", true},
                      DiscoveryCase{"Garbage", 200, "<html>", "GitHubApp", "GitHubApp", false},
                      DiscoveryCase{"NotFoundWithCredentials", 404, "", "GitHubApp", "GitHubApp", false},
                      DiscoveryCase{"NotFoundWithout", 404, "", nullptr, "None", false},
                      DiscoveryCase{"ServerError", 500, "", "Auth0", "Auth0", false},
                      DiscoveryCase{"ClosedPort", 0, "", nullptr, "None", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The provider is kept by the store it was discovered through: another store (another run) asks
// afresh, while the first still answers without a request.
TEST_F(AuthenticatedClientTest, EachStoreDiscoversTheProviderOnce) {
    EXPECT_EQ(Run(HttpClientExtensions::DiscoverProviderAsync(store_, Url(*server_), realClock_)), "GitHubApp");
    AnswerConfig(Json(200, R"({"provider":"Auth0"})"));
    const TokenStore other(sandbox_.Paths(), sandbox_.SharedConfig(), realClock_);
    EXPECT_EQ(Run(HttpClientExtensions::DiscoverProviderAsync(other, Url(*server_), realClock_)), "Auth0");
    EXPECT_EQ(Run(HttpClientExtensions::DiscoverProviderAsync(store_, Url(*server_), realClock_)), "GitHubApp");
    EXPECT_EQ(Run(HttpClientExtensions::DiscoverProviderAsync(other, Url(*server_), realClock_)), "Auth0");
    EXPECT_EQ(Count("/auth/config"), 2u);
}

TEST_F(AuthenticatedClientTest, ANoneProviderGivesAClientWithoutHeaderOrMessageEvenWithoutCredentials) {
    AnswerConfig(Json(200, R"({"provider":"None"})"));
    ::testing::internal::CaptureStderr();
    auto client = Run(HttpClientExtensions::CreateAuthenticatedClientAsync(store_, std::nullopt, realClock_));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(HeaderSentBy(*client), std::nullopt);
    EXPECT_EQ(client->BaseAddress(), "");
}

TEST_F(AuthenticatedClientTest, UsableCredentialsBecomeTheBearerHeader) {
    SaveTokens("work", MakeTokens("token-1", "GitHubApp", 3600));
    ::testing::internal::CaptureStderr();
    auto client = Run(HttpClientExtensions::CreateAuthenticatedClientAsync(store_, std::nullopt, realClock_));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(HeaderSentBy(*client), "Bearer token-1");
}

TEST_F(AuthenticatedClientTest, ExpiredCredentialsAreRefreshedBeforeUse) {
    AnswerRefresh(Json(200, R"({"access_token":"token-2","expires_in":3600})"));
    SaveTokens("work", MakeTokens("token-1", "GitHubApp", 5));
    auto client = Run(HttpClientExtensions::CreateAuthenticatedClientAsync(store_, Url(*server_), realClock_));
    EXPECT_EQ(HeaderSentBy(*client), "Bearer token-2");
}

TEST_F(AuthenticatedClientTest, MissingOrUnrefreshableCredentialsGiveAClientWithoutHeaderAndAMessage) {
    struct Case {
        const char* name;
        std::optional<StoredTokens> stored;
        const char* message;
    };
    const Case cases[] = {
        {"expired, refresh refused", MakeTokens("token-1", "GitHubApp", 0), ExpiredMessage},
        {"expired, no refresh route", MakeTokens("token-1", "Custom", 0), ExpiredMessage},
        {"none stored", std::nullopt, MissingMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(sandbox_.File("tokens"));
        if (c.stored) SaveTokens("work", *c.stored);
        ::testing::internal::CaptureStderr();
        auto client = Run(HttpClientExtensions::CreateAuthenticatedClientAsync(store_, std::nullopt, realClock_));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(HeaderSentBy(*client), std::nullopt);
    }
}

TEST_F(AuthenticatedClientTest, ABaseUrlWithoutSchemeRaisesBeforeAnyRequest) {
    for (const char* base : {"tessarine.example", "", "ftp://tessarine.example"}) {
        SCOPED_TRACE(base);
        EXPECT_THROW(
            (void)Run(HttpClientExtensions::CreateAuthenticatedClientAsync(store_, std::string(base), realClock_)),
            MissingUrlSchemeException);
    }
    sandbox_.Environment().SetVariable("VELMORANT_URL", "");  // an empty value is used, and fails the guard
    EXPECT_THROW((void)Run(HttpClientExtensions::CreateAuthenticatedClientAsync(store_, std::nullopt, realClock_)),
                 MissingUrlSchemeException);
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(AuthenticatedClientTest, ACorruptTokenFileRaisesOutOfClientCreation) {
    WriteWholeFile(sandbox_.File("tokens/work.json"), "{broken");
    EXPECT_THROW((void)Run(HttpClientExtensions::CreateAuthenticatedClientAsync(store_, std::nullopt, realClock_)),
                 Platform::Json::JsonException);
}

}  // namespace
}  // namespace Velmorant::Tests
