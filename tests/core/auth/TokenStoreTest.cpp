// Token files (names, paths, modes, legacy fallback), both refresh routes against loopback fakes
// (the identity provider over TLS), the shared refresh of concurrent callers, and secrecy.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>

#include "core/auth/AuthTestSupport.hpp"
#include "support/Await.hpp"
#include "platform/http/HttpErrors.hpp"
#include "platform/json/JsonException.hpp"

namespace Velmorant::Tests {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Velmorant::Cli::Core::Auth::InvalidProfileNameException;

class TokenStoreTest : public AuthFixture {
protected:
    std::string TokenFile(const std::string& profile) const { return sandbox_.File("tokens/" + profile + ".json"); }

    // A refresh of "work" saved `tokens`, owner-only, after one request to `server` without an
    // authorization header; that request.
    TestRequest SavedAfterOneRequest(const std::optional<StoredTokens>& tokens, const TestServer& server) {
        EXPECT_EQ(LoadTokens("work"), tokens);
        EXPECT_EQ(ModeOf(TokenFile("work")), 0600u);
        const auto requests = server.Requests();
        EXPECT_EQ(requests.size(), 1u);
        if (requests.empty()) return {};
        EXPECT_FALSE(requests[0].Headers.Contains("Authorization"));
        return requests[0];
    }
};

TEST_F(TokenStoreTest, ValidateProfileNameRejectsNamesThatAreNoFileName) {
    struct Case {
        std::optional<std::string> name;
        const char* error;  // null: accepted
    };
    const Case cases[] = {
        {std::nullopt, "Profile name must not be empty."},
        {"", "Profile name must not be empty."},
        {" \t ", "Profile name must not be empty."},
        {".", "Profile name is invalid."},
        {"..", "Profile name is invalid."},
        {"a/b", "Profile name contains invalid filename characters."},
        {"/", "Profile name contains invalid filename characters."},
        {std::string("a\0b", 3), "Profile name contains invalid filename characters."},
        {"work", nullptr},
        {"...", nullptr},
        {".hidden", nullptr},
        {"a b", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.value_or("<none>"));
        std::optional<std::string_view> view;
        if (c.name) view = *c.name;
        if (c.error == nullptr) {
            EXPECT_NO_THROW(TokenStore::ValidateProfileName(view));
            continue;
        }
        try {
            TokenStore::ValidateProfileName(view);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidProfileNameException& error) {
            EXPECT_STREQ(error.what(), c.error);
            EXPECT_EQ(error.ParamName(), "profile");
        }
    }
    EXPECT_EQ(store_.ProfileTokenPath("work"), TokenFile("work"));
    EXPECT_THROW((void)store_.ProfileTokenPath(".."), InvalidProfileNameException);
}

TEST_F(TokenStoreTest, SaveWritesAnOwnerOnlyFileThatReadsBackEqual) {
    ::umask(0);  // the mode must not depend on the process's umask
    StoredTokens tokens = MakeTokens("access-1", "Auth0", 3600);
    tokens.RefreshToken = "refresh-1";
    tokens.Auth0Domain = "tenant.example";
    SaveTokens("work", tokens);

    EXPECT_EQ(ModeOf(TokenFile("work")), 0600u);
    EXPECT_EQ(ModeOf(sandbox_.File("tokens")), 0700u);
    EXPECT_FALSE(std::filesystem::exists(TokenFile("work") + ".tmp"));
    const std::string text = ReadWholeFile(TokenFile("work"));
    EXPECT_EQ(text.rfind(R"({"access_token":"access-1","refresh_token":"refresh-1","expires_at":")", 0), 0u) << text;
    EXPECT_THAT(text, HasSubstr(R"("github_username":"ann","provider":"Auth0","auth0_domain":"tenant.example",)"
                                R"("client_id":null,"is_expired":false})"));
    EXPECT_EQ(LoadTokens("work"), tokens);
}

TEST_F(TokenStoreTest, SaveReplacesAStaleTemporaryFileAndNeverWritesThroughALinkPlantedThere) {
    const std::string outside = sandbox_.Root() + "/outside.txt";
    WriteWholeFile(outside, "untouched");
    std::filesystem::create_directories(sandbox_.File("tokens"));
    std::filesystem::create_symlink(outside, TokenFile("work") + ".tmp");
    SaveTokens("work", MakeTokens("access-1", "GitHubApp", 3600));
    EXPECT_EQ(ReadWholeFile(outside), "untouched");
    EXPECT_EQ(ModeOf(TokenFile("work")), 0600u);

    WriteWholeFile(TokenFile("work") + ".tmp", "left by a crashed writer");
    ::chmod((TokenFile("work") + ".tmp").c_str(), 0644);
    SaveTokens("work", MakeTokens("access-2", "GitHubApp", 3600));
    EXPECT_EQ(LoadTokens("work")->AccessToken, "access-2");
    EXPECT_EQ(ModeOf(TokenFile("work")), 0600u);
    EXPECT_FALSE(std::filesystem::exists(TokenFile("work") + ".tmp"));
}

TEST_F(TokenStoreTest, ATokenFileThatWasWiderIsOwnerOnlyAfterTheNextSave) {
    WriteWholeFile(TokenFile("work"), "null");
    ::chmod(TokenFile("work").c_str(), 0644);
    SaveTokens("work", MakeTokens("access-1", "GitHubApp", 3600));
    EXPECT_EQ(ModeOf(TokenFile("work")), 0600u);
}

TEST_F(TokenStoreTest, LoadingGivesNoneForNoFileOrNullAndRaisesForABadFileWithoutFallingBack) {
    EXPECT_EQ(LoadTokens("work"), std::nullopt);
    WriteWholeFile(TokenFile("work"), "null");
    EXPECT_EQ(LoadTokens("work"), std::nullopt);

    WriteProfiles({{"work", "https://tessarine.test"}});
    WriteWholeFile(sandbox_.File("tokens.json"), TokensJson(MakeTokens("legacy", "GitHubApp", 3600)));
    const char* bad[] = {
        "{not json",
        R"({"expires_at":"2030-01-01T00:00:00+00:00","github_username":"ann"})",  // no access_token
        R"({"access_token":"SECRET-in-file","expires_at":"yesterday","github_username":"ann"})",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        WriteWholeFile(TokenFile("work"), text);
        try {
            (void)Run(store_.LoadAsync());
            ADD_FAILURE() << "a bad token file was accepted or replaced by the legacy file";
        } catch (const Platform::Json::JsonException& error) {
            EXPECT_THAT(error.what(), Not(HasSubstr("SECRET")));
        }
        EXPECT_TRUE(std::filesystem::exists(TokenFile("work")));
    }
}

TEST_F(TokenStoreTest, ATokenFileThatIsALinkToADeviceRaisesWithoutBeingRead) {
    std::filesystem::create_directories(sandbox_.File("tokens"));
    std::filesystem::create_symlink("/dev/zero", TokenFile("work"));
    try {
        (void)LoadTokens("work");
        ADD_FAILURE() << "the device was read as a token file";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().message(), "not a regular file");
    }
}

TEST_F(TokenStoreTest, TheActiveProfileComesFromTheConfigurationFileOnly) {
    struct Case {
        const char* config;  // null: no file
        const char* profile;
    };
    const Case cases[] = {
        {nullptr, "default"},
        {R"({"version":2})", "default"},
        {R"({"version":2,"active_profile":null})", "default"},
        {R"({"version":2,"active_profile":""})", "default"},
        {R"({"version":2,"active_profile":"work"})", "work"},
    };
    sandbox_.Environment().SetVariable("VELMORANT_PROFILE", "other");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config ? c.config : "<no file>");
        std::filesystem::remove(sandbox_.File("config.json"));
        if (c.config) WriteConfig(c.config);
        EXPECT_EQ(Run(store_.ResolveActiveProfileAsync()), c.profile);
        Await(store_.SaveAsync(MakeTokens(std::string("for-") + c.profile, "GitHubApp", 3600)));
        EXPECT_EQ(LoadTokens(c.profile)->AccessToken, std::string("for-") + c.profile);
    }
}

TEST_F(TokenStoreTest, ABadActiveProfileNameRaisesItsValidationMessage) {
    const std::pair<const char*, const char*> cases[] = {
        {"a/b", "Profile name contains invalid filename characters."},
        {"..", "Profile name is invalid."},
        {"   ", "Profile name must not be empty."},
    };
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        WriteConfig(std::string(R"({"version":2,"active_profile":")") + name + "\"}");
        try {
            (void)Run(store_.LoadAsync());
            ADD_FAILURE() << "accepted";
        } catch (const InvalidProfileNameException& error) {
            EXPECT_STREQ(error.what(), message);
        }
    }
}

TEST_F(TokenStoreTest, TheTextFormOfCredentialsShowsNoSecret) {
    StoredTokens tokens = MakeTokens("access-SECRET", "Auth0", 3600);
    tokens.RefreshToken = "refresh-SECRET";
    std::ostringstream text;
    text << tokens;
    EXPECT_THAT(text.str(), Not(HasSubstr("SECRET")));
    EXPECT_THAT(text.str(), HasSubstr("ann"));
}

// The server's refresh route for a GitHub App login, against a plain loopback server.
class GitHubRefreshTest : public TokenStoreTest {
protected:
    void SetUp() override {
        server_ = std::make_unique<TestServer>(Executor(), std::nullopt, [this](const TestRequest& request) {
            std::lock_guard lock(mutex_);
            return reply_(request);
        });
        WriteProfiles({{"work", Url(*server_)}});
        sandbox_.Environment().SetVariable("VELMORANT_URL", Url(*server_));
    }
    void Answer(std::function<TestReply(const TestRequest&)> reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }

    std::mutex mutex_;
    std::function<TestReply(const TestRequest&)> reply_ = [](const TestRequest&) {
        return Json(200, R"({"access_token":"fresh","expires_in":3600,"username":"someone-else"})");
    };
    std::unique_ptr<TestServer> server_;
};

TEST_F(GitHubRefreshTest, CredentialsOutsideTheMarginAreReturnedAsStoredWithoutARequest) {
    SaveTokens("work", MakeTokens("stored", "GitHubApp", 40));
    EXPECT_EQ(Run(store_.GetValidTokensAsync())->AccessToken, "stored");
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(GitHubRefreshTest, CredentialsInsideTheMarginAreRefreshedSavedAndReturned) {
    SaveTokens("work", MakeTokens("stored", "GitHubApp", 20));
    const auto before = DateTimeOffset::UtcNow();
    const auto tokens = Run(store_.GetValidTokensAsync());
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->AccessToken, "fresh");
    EXPECT_EQ(tokens->GitHubUsername, "ann");  // the answer's user name is not taken
    EXPECT_GE(tokens->ExpiresAt, before.AddTicks(3600 * DateTimeOffset::TicksPerSecond));
    const auto request = SavedAfterOneRequest(tokens, *server_);
    EXPECT_EQ(request.Method, "POST");
    EXPECT_EQ(request.Target, "/auth/refresh");
    EXPECT_EQ(request.Body, R"({"access_token":"stored"})");
    EXPECT_THAT(request.Headers.TryGet("Content-Type").value_or(""), HasSubstr("application/json"));
}

TEST_F(GitHubRefreshTest, EveryFailedRefreshGivesNoneAndLeavesTheFileAlone) {
    const std::pair<const char*, TestReply> cases[] = {
        {"401", Json(401, R"({"error":"expired"})")},
        {"500", Json(500, "")},
        {"null body", Json(200, "null")},
        {"garbage", Json(200, "<html>")},
        {"no access token", Json(200, R"({"expires_in":3600})")},
    };
    for (const auto& [name, reply] : cases) {
        SCOPED_TRACE(name);
        SaveTokens("work", MakeTokens("stored", "GitHubApp", 0));
        Answer([reply = reply](const TestRequest&) { return reply; });
        EXPECT_EQ(Run(store_.GetValidTokensAsync()), std::nullopt);
        EXPECT_EQ(LoadTokens("work")->AccessToken, "stored");
    }
}

TEST_F(GitHubRefreshTest, AnUnreachableServerGivesNone) {
    const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort());
    WriteProfiles({{"work", closed}});
    SaveTokens("work", MakeTokens("stored", "GitHubApp", 0));
    EXPECT_EQ(Run(store_.GetValidTokensForServerAsync(closed)), std::nullopt);
}

TEST_F(GitHubRefreshTest, ALifetimeOfThirtySecondsOrLessIsExpiredAtOnce) {
    for (const int lifetime : {0, 30}) {
        SCOPED_TRACE(lifetime);
        Answer([lifetime](const TestRequest&) {
            return Json(200, R"({"access_token":"short","expires_in":)" + std::to_string(lifetime) + "}");
        });
        SaveTokens("work", MakeTokens("stored", "GitHubApp", 0));
        const auto requestsBefore = server_->Requests().size();
        EXPECT_EQ(Run(store_.GetValidTokensAsync())->AccessToken, "short");
        EXPECT_TRUE(LoadTokens("work")->IsExpired());
        EXPECT_EQ(Run(store_.GetValidTokensAsync())->AccessToken, "short");
        EXPECT_EQ(server_->Requests().size(), requestsBefore + 2);
    }
}

TEST_F(GitHubRefreshTest, OnlyTheLegacyFileIsLoadedAndTheFirstRefreshMovesItToTheProfile) {
    WriteWholeFile(sandbox_.File("tokens.json"), TokensJson(MakeTokens("legacy", "GitHubApp", 0)));
    EXPECT_EQ(Run(store_.LoadAsync())->AccessToken, "legacy");
    EXPECT_EQ(Run(store_.GetValidTokensAsync())->AccessToken, "fresh");
    EXPECT_EQ(server_->Requests().at(0).Body, R"({"access_token":"legacy"})");
    EXPECT_EQ(ModeOf(TokenFile("work")), 0600u);
    EXPECT_FALSE(std::filesystem::exists(sandbox_.File("tokens.json")));
}

TEST_F(GitHubRefreshTest, ProvidersWithoutARefreshRouteGiveNoneOnceExpired) {
    StoredTokens auth0NoClient = MakeTokens("stored", "Auth0", 0);
    auth0NoClient.RefreshToken = "r";
    auth0NoClient.Auth0Domain = "127.0.0.1:1";
    const StoredTokens cases[] = {
        MakeTokens("stored", "auth0", 0),
        MakeTokens("stored", "GitHub", 0),
        MakeTokens("stored", "githubapp", 0),
        auth0NoClient,
    };
    for (const auto& tokens : cases) {
        SCOPED_TRACE(tokens.Provider.value_or("<none>"));
        SaveTokens("work", tokens);
        EXPECT_EQ(Run(store_.GetValidTokensAsync()), std::nullopt);
    }
    EXPECT_TRUE(server_->Requests().empty());
}

// The refresh-token grant against a fake identity provider over TLS, trusted through
// SSL_CERT_FILE. It rotates refresh tokens and revokes the login when one is used twice.
class Auth0RefreshTest : public TokenStoreTest {
protected:
    void SetUp() override {
        server_ = std::make_unique<TestServer>(Executor(), ServerTls(), [this](const TestRequest& request) {
            std::lock_guard lock(mutex_);
            ++requests_;
            if (reply_) return reply_(request);
            if (request.Body.find("refresh_token=" + current_) == std::string::npos || revoked_) {
                revoked_ = true;
                return Json(400, R"({"error":"invalid_grant"})");
            }
            current_ = "rotated-" + std::to_string(requests_);
            return Json(200, R"({"access_token":"fresh-)" + std::to_string(requests_) + R"(","refresh_token":")" +
                                 current_ + R"(","expires_in":86400,"id_token":null})");
        });
        WriteProfiles({{"work", "https://tessarine.test"}});
        sandbox_.Environment().SetVariable("VELMORANT_URL", "https://tessarine.test");
    }

    StoredTokens Expired() const {
        StoredTokens tokens = MakeTokens("stored", "Auth0", 10);
        tokens.RefreshToken = "refresh-0";
        tokens.Auth0Domain = "127.0.0.1:" + std::to_string(server_->Port());
        tokens.ClientId = "client-7";
        return tokens;
    }
    void Answer(std::function<TestReply(const TestRequest&)> reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }
    int RequestCount() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    std::mutex mutex_;
    int requests_ = 0;
    std::string current_ = "refresh-0";
    bool revoked_ = false;
    std::function<TestReply(const TestRequest&)> reply_;
    std::unique_ptr<TestServer> server_;
};

TEST_F(Auth0RefreshTest, TheGrantPostsTheFormAndTheRotatedRefreshTokenIsStored) {
    SaveTokens("work", Expired());
    const auto tokens = Run(store_.GetValidTokensAsync());
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->AccessToken, "fresh-1");
    EXPECT_EQ(tokens->RefreshToken, "rotated-1");
    EXPECT_EQ(tokens->ClientId, "client-7");
    EXPECT_FALSE(tokens->IsExpired());
    const auto request = SavedAfterOneRequest(tokens, *server_);
    EXPECT_EQ(request.Target, "/oauth/token");
    EXPECT_EQ(request.Body, "grant_type=refresh_token&client_id=client-7&refresh_token=refresh-0");
    EXPECT_EQ(request.Headers.TryGet("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(Auth0RefreshTest, AnAnswerWithoutARefreshTokenKeepsTheStoredOne) {
    Answer([](const TestRequest&) { return Json(200, R"({"access_token":"fresh","expires_in":600})"); });
    SaveTokens("work", Expired());
    EXPECT_EQ(Run(store_.GetValidTokensAsync())->RefreshToken, "refresh-0");
    EXPECT_EQ(LoadTokens("work")->RefreshToken, "refresh-0");
}

TEST_F(Auth0RefreshTest, ARefusalOrANullAnswerGivesNoneAndKeepsTheFile) {
    const std::pair<const char*, TestReply> cases[] = {
        {"401", Json(401, R"({"error":"unauthorized"})")},
        {"403", Json(403, "")},
        {"null body", Json(200, "null")},
    };
    for (const auto& [name, reply] : cases) {
        SCOPED_TRACE(name);
        Answer([reply = reply](const TestRequest&) { return reply; });
        SaveTokens("work", Expired());
        EXPECT_EQ(Run(store_.GetValidTokensAsync()), std::nullopt);
        EXPECT_EQ(LoadTokens("work")->AccessToken, "stored");
    }
}

TEST_F(Auth0RefreshTest, AnAnswerThatIsNotTheRecordRaises) {
    Answer([](const TestRequest&) { return Json(200, "{\"access_token\":"); });
    SaveTokens("work", Expired());
    EXPECT_THROW((void)Run(store_.GetValidTokensAsync()), Platform::Json::JsonException);
}

TEST_F(Auth0RefreshTest, AnUnreachableTenantRaisesWithoutShowingAToken) {
    StoredTokens tokens = Expired();
    tokens.Auth0Domain = "127.0.0.1:" + std::to_string(ClosedPort());
    tokens.AccessToken = "access-SECRET";
    tokens.RefreshToken = "refresh-SECRET";
    SaveTokens("work", tokens);
    try {
        (void)Run(store_.GetValidTokensAsync());
        ADD_FAILURE() << "no error";
    } catch (const Platform::Http::HttpRequestException& error) {
        EXPECT_THAT(error.what(), Not(HasSubstr("SECRET")));
    }
}

TEST_F(Auth0RefreshTest, CallersThatFindTheTokenExpiringTogetherShareOneRefresh) {
    SaveTokens("work", Expired());
    constexpr int Callers = 8;
    std::vector<std::future<std::optional<StoredTokens>>> results;
    for (int i = 0; i < Callers; ++i) {
        results.push_back(Velmorant::Tests::Support::Start(store_.GetValidTokensAsync(), pool_));
    }
    for (auto& result : results) {
        const auto tokens = result.get();
        ASSERT_TRUE(tokens);
        EXPECT_EQ(tokens->AccessToken, "fresh-1");
    }
    // A second use of refresh-0 would have revoked the login at the provider.
    EXPECT_EQ(RequestCount(), 1);
    EXPECT_EQ(LoadTokens("work")->RefreshToken, "rotated-1");
}

}  // namespace
}  // namespace Velmorant::Tests
