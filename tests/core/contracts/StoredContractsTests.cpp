// Known repositories, credentials, transcripts, recaps and summary payloads.
#include <gtest/gtest.h>

#include <string>

#include "ContractTestSupport.hpp"

namespace {

using namespace Velmorant::Cli::Core;
using namespace Velmorant::Cli::Core::Auth;
using ContractTests::Hub;
using ContractTests::Own;
using ContractTests::ReadError;

DateTimeOffset At(const char* text) { return *DateTimeOffset::TryParse(text); }

TEST(RepoEntryArray, WritesAndReadsTheKnownRepositoriesFile) {
    const auto contract = Own().RepoEntryArray();
    EXPECT_EQ(contract.Serialize(MakeList<Ref<RepoEntry>>()), "[]");
    EXPECT_EQ(contract.Serialize(nullptr), "null");
    const auto two = MakeList<Ref<RepoEntry>>(
        {MakeRef(RepoEntry{"/b", At("2025-03-02T00:00:00Z")}), MakeRef(RepoEntry{"/a", At("2025-03-01T09:30:00.5Z")})});
    EXPECT_EQ(
        contract.Serialize(two),
        R"([{"path":"/b","last_used":"2025-03-02T00:00:00+00:00"},{"path":"/a","last_used":"2025-03-01T09:30:00.5+00:00"}])");
    const auto read = contract.Deserialize(R"([{"path":"/a","last_used":"2025-03-01T09:30:00Z","note":"dropped"}])");
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(*(*read)[0], (RepoEntry{"/a", At("2025-03-01T09:30:00Z")}));
    EXPECT_EQ(ReadError(contract, R"([{"path":"/a","last_used":"2025-03-01"},{"path":"/b"}])"),
              "JSON deserialization for type 'Velmorant.Cli.Core.RepoEntry' was missing required properties "
              "including: 'last_used'.");
    EXPECT_EQ(contract.Deserialize("null"), nullptr);
    // A null path reads; the store has to skip such entries.
    EXPECT_EQ((*contract.Deserialize(R"([{"path":null,"last_used":"2025-03-01"}])"))[0]->Path, std::nullopt);
}

TEST(GitCacheEntry, ReadsEmptyObjectsAsEmptyValues) {
    const auto entry = Own().GitCacheEntry().Deserialize("{}");
    EXPECT_EQ(Own().GitCacheEntry().Serialize(entry),
              R"({"user_name":null,"user_email":null,"remote_url":null,"owner":null,"repo_name":null,)"
              R"("cached_at":"0001-01-01T00:00:00+00:00"})");
}

TEST(StoredTokens, WritesEightMembersWithTheExpiryComputedAtWriteTime) {
    StoredTokens tokens{.AccessToken = "at", .ExpiresAt = At("2999-01-01T00:00:00+01:00"), .GitHubUsername = "me"};
    EXPECT_EQ(tokens.Provider, "Auth0");  // the in-code initial value
    EXPECT_EQ(Own().StoredTokens().Serialize(tokens),
              R"({"access_token":"at","refresh_token":null,"expires_at":"2999-01-01T00:00:00+01:00",)"
              R"("github_username":"me","provider":"Auth0","auth0_domain":null,"client_id":null,"is_expired":false})");
    tokens.ExpiresAt = At("2001-01-01T00:00:00Z");
    EXPECT_NE(Own().StoredTokens().Serialize(tokens).find(R"("is_expired":true})"), std::string::npos);
}

TEST(StoredTokens, ReadsWithoutInitialValuesAndSkipsIsExpired) {
    const auto contract = Own().StoredTokens();
    const auto read = contract.Deserialize(
        R"({"access_token":"at","expires_at":"2999-01-01T00:00:00Z","github_username":"me","is_expired":true})");
    EXPECT_EQ(read->Provider, std::nullopt);  // not "Auth0"
    EXPECT_FALSE(read->IsExpired());
    EXPECT_NE(
        contract.Serialize(read).find(R"("provider":null,"auth0_domain":null,"client_id":null,"is_expired":false})"),
        std::string::npos);
    // is_expired is never looked at, whatever its type.
    EXPECT_EQ(
        ReadError(contract,
                  R"({"access_token":"a","expires_at":"2025-03-01","github_username":"u","is_expired":{"x":[1]}})"),
        "");
    EXPECT_EQ(ReadError(contract, R"({"access_token":"a","expires_at":"2025-03-01","git_hub_username":"u"})"),
              "JSON deserialization for type 'Velmorant.Cli.Core.Auth.StoredTokens' was missing required properties "
              "including: 'github_username'.");
}

TEST(StoredTokens, ExpiresThirtySecondsEarlyComparedAsInstants) {
    const StoredTokens tokens{.AccessToken = "a", .ExpiresAt = At("2025-03-01T10:00:00+01:00"), .GitHubUsername = "u"};
    struct Case {
        const char* Now;
        bool Expired;
    };
    const Case cases[] = {
        {"2025-03-01T08:59:29.9999999Z", false}, {"2025-03-01T08:59:30Z", true}, {"2025-03-01T09:59:30+01:00", true},
        {"2025-03-01T04:59:29-04:00", false},    {"2025-03-01T09:00:00Z", true},
    };
    for (const auto& c : cases) EXPECT_EQ(tokens.IsExpiredAt(At(c.Now)), c.Expired) << c.Now;
    const StoredTokens atStart{.AccessToken = "a", .ExpiresAt = DateTimeOffset{}, .GitHubUsername = "u"};
    EXPECT_TRUE(atStart.IsExpiredAt(DateTimeOffset{}));
}

TEST(CredentialRecords, MaskSecretsInTheTextForm) {
    const StoredTokens tokens{.AccessToken = "secret-access",
                              .RefreshToken = "secret-refresh",
                              .ExpiresAt = At("2999-01-01T00:00:00Z"),
                              .GitHubUsername = "me"};
    EXPECT_EQ(Platform::Json::ToText(tokens),
              "StoredTokens { AccessToken = ***, RefreshToken = ***, ExpiresAt = 2999-01-01T00:00:00+00:00, "
              "GitHubUsername = me, Provider = Auth0, Auth0Domain = , ClientId = , IsExpired = False }");
    const std::string texts[] = {
        Platform::Json::ToText(Auth0TokenResponse{"secret-a", "secret-r", 60, "secret-i"}),
        Platform::Json::ToText(RefreshTokenRequest{"secret-a"}),
        Platform::Json::ToText(TokenExchangeResponse{"secret-a", 60, "u"}),
        Platform::Json::ToText(GitHubCodeExchangeRequest{"secret-c", "secret-v", "http://127.0.0.1/cb"}),
        Platform::Json::ToText(GitHubDeviceCodeResponse{"secret-d", "secret-u", "https://v", 5}),
        Platform::Json::ToText(GitHubTokenResponse{"secret-a", std::nullopt}),
        Platform::Json::ToText(TokenExchangeRequest{"secret-g"}),
    };
    for (const auto& text : texts) EXPECT_EQ(text.find("secret-"), std::string::npos) << text;
    EXPECT_EQ(Platform::Json::ToText(RefreshTokenRequest{}), "RefreshTokenRequest { AccessToken =  }");
}

TEST(CredentialRecords, ReadMissingMembersAsEmptyNotAsInitialValues) {
    EXPECT_EQ(GitHubDeviceCodeResponse{}.Interval, 5);
    EXPECT_EQ(Own().GitHubDeviceCodeResponse().Deserialize(R"({"device_code":"d"})")->Interval, 0);
    EXPECT_EQ(*Own().AuthDiscoveryResponse().Deserialize("{}"), (AuthDiscoveryResponse{.Provider = std::nullopt}));
    const auto refreshed = Own().Auth0TokenResponse().Deserialize(R"({"refresh_token":"r"})");
    EXPECT_EQ(refreshed->AccessToken, std::nullopt);
    EXPECT_EQ(refreshed->ExpiresIn, 0);
    EXPECT_EQ(Own().TokenExchangeResponse().Deserialize(R"({"access_token":"a"})")->ExpiresIn, 0);
    EXPECT_EQ(Own().RefreshTokenRequest().Serialize(RefreshTokenRequest{"a"}), R"({"access_token":"a"})");
    EXPECT_NE(ReadError(Own().RefreshTokenRequest(), "{}"), "");
    EXPECT_EQ(ReadError(Own().GitHubCodeExchangeRequest(), R"({"code":"c"})"),
              "JSON deserialization for type 'Velmorant.Cli.Core.Auth.GitHubCodeExchangeRequest' was missing required "
              "properties including: 'code_verifier', 'redirect_uri'.");
    EXPECT_EQ(Own().ProxyConfigResponse().Serialize(ProxyConfigResponse{}),
              R"({"github_client_id":"","github_code_exchange_url":null})");
    EXPECT_EQ(Own().AuthDiscoveryResponse().Serialize(AuthDiscoveryResponse{.GithubClientId = "g"}),
              R"({"provider":"","auth0_domain":null,"client_id":null,"audience":null,"github_client_id":"g",)"
              R"("token_exchange_url":null,"github_code_exchange_url":null})");
    EXPECT_EQ(Own().DiscoveredTenantArray().Deserialize("[]")->size(), 0u);
    EXPECT_EQ(Own().DiscoveredTenantArray().Deserialize("null"), nullptr);
    EXPECT_EQ(Own().DiscoveredTenantArray().Serialize(MakeList<Ref<DiscoveredTenant>>({MakeRef(DiscoveredTenant{7})})),
              R"([{"org_id":7,"org_login":"","origin":""}])");
}

TEST(TranscriptBatch, LeavesOutANullVendorOnly) {
    const auto contract = Own().TranscriptBatch();
    EXPECT_EQ(
        contract.Serialize(TranscriptBatch{"s", std::nullopt, MakeList<Text>({"l"}), nullptr, nullptr, std::nullopt}),
        R"({"session_id":"s","agent_id":null,"lines":["l"],"line_numbers":null,"repository":null})");
    EXPECT_EQ(contract.Serialize(TranscriptBatch{"s", "a", MakeList<Text>(), MakeList<std::int32_t>({1, 2}),
                                                 MakeRef(RepositoryPayload{.Owner = "o"}), "codex"}),
              R"({"session_id":"s","agent_id":"a","lines":[],"line_numbers":[1,2],"repository":{"user_name":null,)"
              R"("user_email":null,"remote_url":null,"owner":"o","repo_name":null,"branch":null,"pr_number":null,)"
              R"("pr_title":null,"pr_url":null,"pr_head_ref":null},"vendor":"codex"})");
    const auto read = contract.Deserialize(R"({"session_id":"s","lines":[]})");
    EXPECT_EQ(*read, (TranscriptBatch{"s", std::nullopt, read->Lines, nullptr, nullptr, std::nullopt}));
    EXPECT_EQ(ReadError(contract, R"({"session_id":"s"})"),
              "JSON deserialization for type 'Velmorant.Cli.Core.TranscriptBatch' was missing required properties "
              "including: 'lines'.");
    EXPECT_NE(ReadError(contract, R"({"session_id":"s","lines":[],"line_numbers":[1,null]})"), "");
}

TEST(ErrorAndRecapEntries, ReadMissingTimestampsAsTheEarliestAndWriteInOrder) {
    const auto error = Own().ErrorEntry().Deserialize(R"({"session_id":"s"})");
    EXPECT_EQ(error->EventNumber, 0);
    EXPECT_EQ(error->Timestamp, DateTimeOffset{});
    EXPECT_EQ(Own().ListErrorEntry().Serialize(MakeList<Ref<ErrorEntry>>()), "[]");
    EXPECT_EQ(Own().ListErrorEntry().Deserialize(R"([{"error":"boom"}])")->size(), 1u);
    EXPECT_EQ(Own().ErrorEntry().Serialize(error),
              R"({"session_id":"s","session_slug":null,"agent_id":null,"event_number":0,"tool_name":null,"error":null,)"
              R"("timestamp":"0001-01-01T00:00:00+00:00"})");
    EXPECT_EQ(Own().RecapEntry().Serialize(Own().RecapEntry().Deserialize("{}")),
              R"({"type":null,"session_id":null,"agent_id":null,"agent_type":null,"content":null,"file_path":null,)"
              R"("timestamp":"0001-01-01T00:00:00+00:00"})");
    EXPECT_EQ(
        Own().RepoRecapEntry().Serialize(
            MakeRef(RepoRecapEntry{"s", "slug", "t", At("2025-03-01T09:30:00Z"), std::nullopt, "sum"})),
        R"({"session_id":"s","slug":"slug","title":"t","started_at":"2025-03-01T09:30:00+00:00","ended_at":null,"summary":"sum"})");
    EXPECT_EQ(Own().ListRepoRecapEntry().Serialize(nullptr), "null");
    EXPECT_EQ(Own().ListRecapEntry().Serialize(MakeList<Ref<RecapEntry>>()), "[]");
}

TEST(SummaryPayloads, RequireTheirKeyMembersAndKeepLargeCounts) {
    EXPECT_EQ(Own().RepositoryPayload().Deserialize(R"({"pr_number":null})")->PrNumber, std::nullopt);
    EXPECT_EQ(Own().RepositoryPayload().Deserialize(R"({"pr_number":7})")->PrNumber, 7);
    EXPECT_EQ(*Own().SessionTitlePayload().Deserialize(R"({"session_id":"s","title":"t"})"),
              (SessionTitlePayload{"s", "t", std::nullopt, 0, 0, 0, 0}));
    EXPECT_NE(ReadError(Own().SessionTitlePayload(), R"({"session_id":"s"})"), "");
    EXPECT_EQ(ReadError(Own().WhatsDonePayload(), R"({"session_id":"s","title":"t"})"),
              "JSON deserialization for type 'Velmorant.Cli.Core.WhatsDonePayload' was missing required properties "
              "including: 'content'.");
    EXPECT_NE(ReadError(Own().WhatsDonePayload(), R"({"session_id":"s","content":"c","input_tokens":null})"), "");
    const WhatsDonePayload big{"s", "c", "m", 5'000'000'000, 1, 2, 3};
    const auto json = Own().WhatsDonePayload().Serialize(big);
    EXPECT_EQ(json, R"({"session_id":"s","content":"c","model":"m","input_tokens":5000000000,"output_tokens":1,)"
                    R"("cache_read_tokens":2,"cache_write_tokens":3})");
    EXPECT_EQ(*Own().WhatsDonePayload().Deserialize(json), big);
}

}  // namespace
