// Test helpers for credentials and the authenticated client: a temporary HOME and configuration
// folder with a token store over them, a thread pool to run coroutines on, credential records, fake
// servers on 127.0.0.1 (plain, or TLS under the test authority) and a log capture.
// The helpers themselves are used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "Velmorant.Cli.Core/Auth/TokenStore.hpp"
#include "Velmorant.Cli.Core/Contracts/VelmorantJsonContext.hpp"
#include "core/config/ConfigTestSupport.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/http/AsyncFixture.hpp"
#include "support/TestPki.hpp"
#include "platform/http/TestServer.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "support/RecordingLoggerProvider.hpp"

namespace Velmorant::Tests {

using Platform::Http::Testing::TestReply;
using Platform::Http::Testing::TestRequest;
using Platform::Http::Testing::TestServer;
using Velmorant::Cli::Core::DateTimeOffset;
using Velmorant::Cli::Core::Auth::StoredTokens;
using Velmorant::Cli::Core::Auth::TokenStore;

inline StoredTokens MakeTokens(std::string accessToken, std::string provider, std::int64_t expiresInSeconds) {
    StoredTokens tokens;
    tokens.AccessToken = std::move(accessToken);
    tokens.ExpiresAt = DateTimeOffset::UtcNow().AddTicks(expiresInSeconds * DateTimeOffset::TicksPerSecond);
    tokens.GitHubUsername = "ann";
    tokens.Provider = std::move(provider);
    return tokens;
}

// The token file's text for these credentials.
inline std::string TokensJson(const StoredTokens& tokens) {
    return Velmorant::Cli::Core::ContractFor<Velmorant::Cli::Core::Ref<StoredTokens>>().Serialize(tokens);
}

// Every entry's rendered message, for checking what reached the log.
class LogCapture {
public:
    LogCapture() : factory_(Platform::Log::LogLevel::Trace) { factory_.AddProvider(recorder_); }
    Platform::Log::Logger Logger(std::string_view category) { return factory_.CreateLogger(category); }
    std::vector<std::string> Lines() const { return recorder_->Messages(); }

private:
    std::shared_ptr<Velmorant::Tests::Support::RecordingLoggerProvider> recorder_ =
        std::make_shared<Velmorant::Tests::Support::RecordingLoggerProvider>();
    Platform::Log::LoggerFactory factory_;
};

// A sandboxed configuration folder, a pool, and helpers to write the configuration and tokens.
class AuthFixture : public Platform::Http::Testing::AsyncFixture {
protected:
    template <class T>
    T Run(boost::asio::awaitable<T> work) {
        return Await(std::move(work));
    }

    void WriteConfig(const std::string& json) const { WriteWholeFile(sandbox_.File("config.json"), json); }

    // One profile per (name, server URL), the first one active.
    void WriteProfiles(const std::vector<std::pair<std::string, std::string>>& profiles,
                       std::optional<std::string> active = std::nullopt) const {
        std::string json =
            R"({"version":2,"active_profile":")" + active.value_or(profiles.at(0).first) + R"(","profiles":{)";
        for (std::size_t i = 0; i < profiles.size(); ++i) {
            if (i > 0) json += ",";
            json += "\"" + profiles[i].first + R"(":{"server_url":")" + profiles[i].second + "\"}";
        }
        json += "}}";
        WriteConfig(json);
    }

    void SaveTokens(const std::string& profile, const StoredTokens& tokens) {
        Await(store_.SaveAsync(profile, tokens));
    }

    std::optional<StoredTokens> LoadTokens(const std::string& profile) { return Await(store_.LoadAsync(profile)); }

    static std::string Url(const TestServer& server, const char* scheme = "http") {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(server.Port());
    }

    // A loopback port with nothing listening on it.
    static std::uint16_t ClosedPort() {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
        return acceptor.local_endpoint().port();
    }

    static std::optional<Platform::Http::Testing::TestTls> ServerTls() {
        const auto& pki = Velmorant::Tests::Support::TestPki::Get();
        return Platform::Http::Testing::TestTls{pki.ServerCert, pki.ServerKey};
    }

    static TestReply Json(int status, std::string body) {
        TestReply reply;
        reply.Status = status;
        reply.Headers.Set("Content-Type", "application/json");
        reply.Body = std::move(body);
        return reply;
    }

    ConfigSandbox sandbox_;
    // The clients' time-outs run in real time.
    Platform::Async::IClock& realClock_ = Platform::Async::SystemClock::Instance();
    const TokenStore store_{sandbox_.Paths(), sandbox_.SharedConfig(), realClock_};
};

}  // namespace Velmorant::Tests
