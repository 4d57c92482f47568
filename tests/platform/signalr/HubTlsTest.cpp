// The hub client over https and wss against the fake Tessarine server with TLS: a certificate of the
// trusted test authority is accepted, one of an unknown authority or for another host is refused
// before the bearer token leaves the client. The authority is trusted once, before any TLS context.
#include "FakeServerHubFixture.hpp"
#include "support/TestCertificateAuthority.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Platform::SignalR {
namespace {

using Json::RawJson;
using Testing::FakeTessarineServerOptions;
using Testing::HubAnswer;
using Velmorant::Tests::FakeServer::TlsFiles;
using Velmorant::Tests::Support::TestCertificateAuthority;

constexpr auto Token = "tls-test-token";

const TestCertificateAuthority& TrustedAuthority() {
    static const TestCertificateAuthority authority;
    return authority;
}

// The HTTP layer reads SSL_CERT_FILE when it makes its first TLS context, so the variable is set
// before any test runs.
class TrustTheTestAuthority : public ::testing::Environment {
public:
    void SetUp() override { TrustedAuthority().TrustInThisProcess(); }
};
[[maybe_unused]] const auto* const trustEnvironment = ::testing::AddGlobalTestEnvironment(new TrustTheTestAuthority);

class HubOverTls : public Testing::FakeServerHubFixture {
protected:
    void StartServer(TlsFiles files) {
        FakeTessarineServerOptions options;
        options.Tls = std::move(files);
        FakeServerHubFixture::StartServer(std::move(options));
    }

    // The hub URL of the fake with `host` in place of its address (both reach 127.0.0.1).
    std::shared_ptr<HubConnection> Make(const std::string& host) {
        HubConnectionOptions options;
        options.Url = "https://" + host + ":" + std::to_string(server_->Port()) + "/hubs/sessions";
        options.AccessToken = []() -> boost::asio::awaitable<std::optional<std::string>> {
            co_return std::string(Token);
        };
        // Direct, whatever proxy the environment names.
        options.Proxy = Http::ProxySettings();
        return Create(options);
    }
};

// The name is checked against the certificate's DNS entries, the address against its IP entries.
class HubOverTlsAccepts : public HubOverTls, public ::testing::WithParamInterface<const char*> {};

TEST_P(HubOverTlsAccepts, ACertificateOfTheTrustedAuthority) {
    const auto& authority = TrustedAuthority();
    StartServer({authority.ServerCertificateFile(), authority.ServerKeyFile()});
    server_->SetAnswer("DaemonPing", HubAnswer::Result("true"));
    auto connection = Make(GetParam());
    Run(connection->StartAsync({}));
    ASSERT_TRUE(server_->WaitForHandshakes(1));

    EXPECT_EQ(Run(connection->InvokeAsync("DaemonPing", {}, {})).Text(), "true");
    auto connections = server_->Connections();
    ASSERT_EQ(connections.size(), 1U);
    EXPECT_EQ(connections[0].NegotiateBearerToken.value_or("<none>"), Token);
    EXPECT_EQ(connections[0].BearerToken.value_or("<none>"), Token);
    EXPECT_FALSE(connections[0].TokenInQuery);
    EXPECT_TRUE(server_->ProtocolErrors().empty()) << server_->ProtocolErrors().front();
}

INSTANTIATE_TEST_SUITE_P(Hosts, HubOverTlsAccepts, ::testing::Values("127.0.0.1", "localhost"),
                         [](const auto& info) { return std::string(info.index == 0 ? "ByAddress" : "ByName"); });

enum class Presented { UnknownAuthority, OtherHost };

struct RefusedCase {
    const char* Name;
    Presented Certificate;
    const char* Host;
    // Part of the failure's text; empty where any verification failure will do.
    const char* Reason;
};

void PrintTo(const RefusedCase& refused, std::ostream* out) { *out << refused.Name; }

class HubOverTlsRefuses : public HubOverTls, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(HubOverTlsRefuses, TheNegotiationAtTheHandshakeWithoutSendingTheToken) {
    // The server loads its certificate when made, so the files may go before it stops.
    std::optional<TestCertificateAuthority> unknownAuthority;
    if (GetParam().Certificate == Presented::UnknownAuthority) {
        unknownAuthority.emplace();
        StartServer({unknownAuthority->ServerCertificateFile(), unknownAuthority->ServerKeyFile()});
    } else {
        auto otherHost = TrustedAuthority().Issue("other-host", "DNS:other.example");
        StartServer({otherHost.CertificateFile, otherHost.KeyFile});
    }
    auto connection = Make(GetParam().Host);

    const auto text = Testing::FailureText<HubTransportException>(Testing::StartOn(pool_, connection->StartAsync({})));
    const auto expected = std::string("The SSL connection could not be established with ") + GetParam().Host;
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_NE(text.find(GetParam().Reason), std::string::npos) << text;
    EXPECT_EQ(connection->State(), HubConnectionState::Disconnected);
    // Nothing reached the server's HTTP layer: no negotiation, no upgrade.
    EXPECT_TRUE(server_->RestRequests().empty());
    EXPECT_TRUE(server_->Connections().empty());
}

INSTANTIATE_TEST_SUITE_P(Certificates, HubOverTlsRefuses,
                         ::testing::Values(RefusedCase{"UnknownAuthority", Presented::UnknownAuthority, "127.0.0.1",
                                                       "unable to get local issuer certificate"},
                                           RefusedCase{"OtherHostByAddress", Presented::OtherHost, "127.0.0.1", ""},
                                           RefusedCase{"OtherHostByName", Presented::OtherHost, "localhost", ""}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace Platform::SignalR
