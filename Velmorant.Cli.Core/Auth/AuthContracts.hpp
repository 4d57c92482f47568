// Credential records: the token file and the bodies of the authentication exchanges. Tokens and
// codes are masked in the text form. Immutable records; safe to share between threads.
#pragma once

#include "Velmorant.Cli.Core/Contracts/ContractTypes.hpp"

namespace Velmorant::Cli::Core::Auth {

using Platform::Json::RecordOperators::operator==;
using Platform::Json::RecordOperators::operator<<;

// One profile's stored credentials: the token file. IsExpired is computed at each use
// (and at each write); it is never read back.
struct StoredTokens {
    Text AccessToken{};
    Text RefreshToken{};
    DateTimeOffset ExpiresAt{};
    Text GitHubUsername{};
    Text Provider = std::string("Auth0");
    Text Auth0Domain{};
    Text ClientId{};

    // True from 30 s before ExpiresAt on, compared as instants.
    static constexpr std::int64_t ExpiryMarginTicks = 30 * DateTimeOffset::TicksPerSecond;
    bool IsExpired() const;
    bool IsExpiredAt(DateTimeOffset now) const noexcept;
};
Platform::Json::RecordContract<
    StoredTokens, "Velmorant.Cli.Core.Auth.StoredTokens", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&StoredTokens::AccessToken, "AccessToken", "access_token",
                          Platform::Json::Required | Platform::Json::Secret>,
    Platform::Json::Field<&StoredTokens::RefreshToken, "RefreshToken", "refresh_token", Platform::Json::Secret>,
    Platform::Json::Field<&StoredTokens::ExpiresAt, "ExpiresAt", "expires_at", Platform::Json::Required>,
    Platform::Json::Field<&StoredTokens::GitHubUsername, "GitHubUsername", "github_username",
                          Platform::Json::Required | Platform::Json::Renamed>,
    Platform::Json::Field<&StoredTokens::Provider, "Provider", "provider">,
    Platform::Json::Field<&StoredTokens::Auth0Domain, "Auth0Domain", "auth0_domain">,
    Platform::Json::Field<&StoredTokens::ClientId, "ClientId", "client_id">,
    Platform::Json::Computed<&StoredTokens::IsExpired, "IsExpired">>
JsonContractOf(const StoredTokens*);

// The server's answer about its login method.
struct AuthDiscoveryResponse {
    Text Provider = std::string();
    Text Auth0Domain{};
    Text ClientId{};
    Text Audience{};
    Text GithubClientId{};
    Text TokenExchangeUrl{};
    Text GithubCodeExchangeUrl{};
};
Platform::Json::RecordContract<
    AuthDiscoveryResponse, "Velmorant.Cli.Core.Auth.AuthDiscoveryResponse", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&AuthDiscoveryResponse::Provider, "Provider", "provider">,
    Platform::Json::Field<&AuthDiscoveryResponse::Auth0Domain, "Auth0Domain", "auth0_domain">,
    Platform::Json::Field<&AuthDiscoveryResponse::ClientId, "ClientId", "client_id">,
    Platform::Json::Field<&AuthDiscoveryResponse::Audience, "Audience", "audience">,
    Platform::Json::Field<&AuthDiscoveryResponse::GithubClientId, "GithubClientId", "github_client_id">,
    Platform::Json::Field<&AuthDiscoveryResponse::TokenExchangeUrl, "TokenExchangeUrl", "token_exchange_url">,
    Platform::Json::Field<&AuthDiscoveryResponse::GithubCodeExchangeUrl, "GithubCodeExchangeUrl",
                          "github_code_exchange_url">>
JsonContractOf(const AuthDiscoveryResponse*);

// The identity provider's answer to a token refresh.
struct Auth0TokenResponse {
    Text AccessToken = std::string();
    Text RefreshToken{};
    std::int32_t ExpiresIn = 0;
    Text IdToken{};
};
Platform::Json::RecordContract<
    Auth0TokenResponse, "Velmorant.Cli.Core.Auth.Auth0TokenResponse", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&Auth0TokenResponse::AccessToken, "AccessToken", "access_token", Platform::Json::Secret>,
    Platform::Json::Field<&Auth0TokenResponse::RefreshToken, "RefreshToken", "refresh_token", Platform::Json::Secret>,
    Platform::Json::Field<&Auth0TokenResponse::ExpiresIn, "ExpiresIn", "expires_in">,
    Platform::Json::Field<&Auth0TokenResponse::IdToken, "IdToken", "id_token", Platform::Json::Secret>>
JsonContractOf(const Auth0TokenResponse*);

// Body of the server's token refresh.
struct RefreshTokenRequest {
    Text AccessToken{};
};
Platform::Json::RecordContract<RefreshTokenRequest, "Velmorant.Cli.Core.Auth.RefreshTokenRequest",
                               Platform::Json::RecordKind::Reference,
                               Platform::Json::Field<&RefreshTokenRequest::AccessToken, "AccessToken", "access_token",
                                                     Platform::Json::Required | Platform::Json::Secret>>
JsonContractOf(const RefreshTokenRequest*);

// The server's answer to its token refresh.
struct TokenExchangeResponse {
    Text AccessToken = std::string();
    std::int32_t ExpiresIn = 0;
    Text Username = std::string();
};
Platform::Json::RecordContract<
    TokenExchangeResponse, "Velmorant.Cli.Core.Auth.TokenExchangeResponse", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&TokenExchangeResponse::AccessToken, "AccessToken", "access_token", Platform::Json::Secret>,
    Platform::Json::Field<&TokenExchangeResponse::ExpiresIn, "ExpiresIn", "expires_in">,
    Platform::Json::Field<&TokenExchangeResponse::Username, "Username", "username">>
JsonContractOf(const TokenExchangeResponse*);

// Claims of an identity token.
struct Auth0IdTokenClaims {
    Text Nickname{};
};
Platform::Json::RecordContract<Auth0IdTokenClaims, "Velmorant.Cli.Core.Auth.Auth0IdTokenClaims",
                               Platform::Json::RecordKind::Reference,
                               Platform::Json::Field<&Auth0IdTokenClaims::Nickname, "Nickname", "nickname">>
JsonContractOf(const Auth0IdTokenClaims*);

// An error answer of the authentication endpoints.
struct AuthErrorResponse {
    Text Error{};
};
Platform::Json::RecordContract<AuthErrorResponse, "Velmorant.Cli.Core.Auth.AuthErrorResponse",
                               Platform::Json::RecordKind::Reference,
                               Platform::Json::Field<&AuthErrorResponse::Error, "Error", "error">>
JsonContractOf(const AuthErrorResponse*);

// A tenant found for the user.
struct DiscoveredTenant {
    std::int64_t OrgId = 0;
    Text OrgLogin = std::string();
    Text Origin = std::string();
};
Platform::Json::RecordContract<DiscoveredTenant, "Velmorant.Cli.Core.Auth.DiscoveredTenant",
                               Platform::Json::RecordKind::Reference,
                               Platform::Json::Field<&DiscoveredTenant::OrgId, "OrgId", "org_id">,
                               Platform::Json::Field<&DiscoveredTenant::OrgLogin, "OrgLogin", "org_login">,
                               Platform::Json::Field<&DiscoveredTenant::Origin, "Origin", "origin">>
JsonContractOf(const DiscoveredTenant*);

// Body of an authorisation-code exchange.
struct GitHubCodeExchangeRequest {
    Text Code{};
    Text CodeVerifier{};
    Text RedirectUri{};
};
Platform::Json::RecordContract<
    GitHubCodeExchangeRequest, "Velmorant.Cli.Core.Auth.GitHubCodeExchangeRequest",
    Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&GitHubCodeExchangeRequest::Code, "Code", "code",
                          Platform::Json::Required | Platform::Json::Secret>,
    Platform::Json::Field<&GitHubCodeExchangeRequest::CodeVerifier, "CodeVerifier", "code_verifier",
                          Platform::Json::Required | Platform::Json::Secret>,
    Platform::Json::Field<&GitHubCodeExchangeRequest::RedirectUri, "RedirectUri", "redirect_uri",
                          Platform::Json::Required>>
JsonContractOf(const GitHubCodeExchangeRequest*);

// Answer to a device-code request.
struct GitHubDeviceCodeResponse {
    Text DeviceCode = std::string();
    Text UserCode = std::string();
    Text VerificationUri = std::string();
    std::int32_t Interval = 5;
};
Platform::Json::RecordContract<
    GitHubDeviceCodeResponse, "Velmorant.Cli.Core.Auth.GitHubDeviceCodeResponse", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&GitHubDeviceCodeResponse::DeviceCode, "DeviceCode", "device_code", Platform::Json::Secret>,
    Platform::Json::Field<&GitHubDeviceCodeResponse::UserCode, "UserCode", "user_code", Platform::Json::Secret>,
    Platform::Json::Field<&GitHubDeviceCodeResponse::VerificationUri, "VerificationUri", "verification_uri">,
    Platform::Json::Field<&GitHubDeviceCodeResponse::Interval, "Interval", "interval">>
JsonContractOf(const GitHubDeviceCodeResponse*);

// Answer to a GitHub token request.
struct GitHubTokenResponse {
    Text AccessToken{};
    Text Error{};
};
Platform::Json::RecordContract<
    GitHubTokenResponse, "Velmorant.Cli.Core.Auth.GitHubTokenResponse", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&GitHubTokenResponse::AccessToken, "AccessToken", "access_token", Platform::Json::Secret>,
    Platform::Json::Field<&GitHubTokenResponse::Error, "Error", "error">>
JsonContractOf(const GitHubTokenResponse*);

// The login proxy's configuration.
struct ProxyConfigResponse {
    Text GitHubClientId = std::string();
    Text GitHubCodeExchangeUrl{};
};
Platform::Json::RecordContract<
    ProxyConfigResponse, "Velmorant.Cli.Core.Auth.ProxyConfigResponse", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&ProxyConfigResponse::GitHubClientId, "GitHubClientId", "github_client_id",
                          Platform::Json::Renamed>,
    Platform::Json::Field<&ProxyConfigResponse::GitHubCodeExchangeUrl, "GitHubCodeExchangeUrl",
                          "github_code_exchange_url", Platform::Json::Renamed>>
JsonContractOf(const ProxyConfigResponse*);

// Body of a GitHub token exchange.
struct TokenExchangeRequest {
    Text GithubAccessToken{};
};
Platform::Json::RecordContract<TokenExchangeRequest, "Velmorant.Cli.Core.Auth.TokenExchangeRequest",
                               Platform::Json::RecordKind::Reference,
                               Platform::Json::Field<&TokenExchangeRequest::GithubAccessToken, "GithubAccessToken",
                                                     "github_access_token", Platform::Json::Secret>>
JsonContractOf(const TokenExchangeRequest*);

}  // namespace Velmorant::Cli::Core::Auth
