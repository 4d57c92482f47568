// The loopback listener that answers the agents' permission hooks with the server's decision, or
// "deny" when the server cannot be asked. The host starts and stops it; BaseUrl may be read from any
// thread once StartAsync has completed. Requests are handled concurrently, each on the shared pool;
// connections that have not shown the token are few and brief, so they never keep a hook out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Velmorant.Cli.Core/Contracts/AgentCommands.hpp"
#include "platform/async/CancelSource.hpp"
#include "platform/async/IClock.hpp"
#include "platform/host/IHostedService.hpp"
#include "platform/log/LogDefinition.hpp"
#include "platform/log/Logger.hpp"
#include "velmorant-daemon/Services/Bridge/IPermissionRequester.hpp"

namespace Platform::Http {
class HttpServer;
struct HttpServerRequest;
struct HttpServerResponse;
}  // namespace Platform::Http

namespace Velmorant::Cli::Daemon::Services {

struct LocalPermissionBridgeOptions {
    // Picks the port of one bind attempt. Empty: a port the system reports free on 127.0.0.1.
    std::function<std::uint16_t()> ReservePort;
    // Hooks post a whole tool call, which can be a large file's content.
    std::size_t MaxRequestBodyBytes = std::size_t{16} << 20;
    // Reading one request's body once its header has shown the token; the wait for the decision
    // has no limit, since a person may take minutes to answer.
    std::chrono::milliseconds RequestReadTimeout = std::chrono::seconds(30);
    // A hook sends its request line and header as soon as it connects: a connection that has not
    // shown the token within this is closed, so that any local process can hold a place only briefly.
    std::chrono::milliseconds HeaderReadTimeout = std::chrono::seconds(5);
    // Connections that have not shown the token yet; when one more arrives, the one that has
    // waited longest is closed. Those that have shown it are never limited in number: each waits
    // on a person's decision.
    std::size_t MaxConnectionsWithoutToken = 16;
};

class LocalPermissionBridge final : public Platform::Host::IHostedService {
public:
    static constexpr std::string_view LogCategory = "Velmorant.Cli.Daemon.Services.LocalPermissionBridge";
    static constexpr int MaxBindAttempts = 8;
    static constexpr std::string_view RouteSuffix = "/permission-request";

    static constexpr Platform::Log::LogDefinition<std::string_view> LogBridgeStarted{
        "LogBridgeStarted", Platform::Log::LogLevel::Information, "Local permission bridge listening on {BaseUrl}"};
    static constexpr Platform::Log::LogDefinition<int, int, std::string_view> LogBindRetry{
        "LogBindRetry", Platform::Log::LogLevel::Warning,
        "Local permission bridge bind attempt {Attempt} on port {Port} failed: {Reason} — retrying"};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogRequestPermissionFailed{
        "LogRequestPermissionFailed", Platform::Log::LogLevel::Warning,
        "RequestPermission via SignalR failed for session {SessionId}; falling back to deny"};
    static constexpr Platform::Log::LogDefinition<> LogBridgeHandlerError{
        "LogBridgeHandlerError", Platform::Log::LogLevel::Warning, "Permission bridge handler error"};

    // The clock runs the listener's read time-outs and must outlive the bridge.
    LocalPermissionBridge(std::shared_ptr<IPermissionRequester> server, Platform::Log::Logger logger,
                          Platform::Async::IClock& clock, LocalPermissionBridgeOptions options = {});
    ~LocalPermissionBridge() override;
    LocalPermissionBridge(const LocalPermissionBridge&) = delete;
    LocalPermissionBridge& operator=(const LocalPermissionBridge&) = delete;

    boost::asio::awaitable<void> StartAsync(Platform::Async::CancelToken token) override;
    boost::asio::awaitable<void> StopAsync(Platform::Async::CancelToken token) override;
    boost::asio::awaitable<void> DisposeAsync();

    // "http://127.0.0.1:<port>/<token>", no trailing slash; absent before a successful start.
    std::optional<std::string> BaseUrl() const;

    // The hook answer for the vendor, compact JSON.
    static std::string BuildHookResponseJson(std::string_view vendor, const Core::PermissionDecision& decision);
    static std::string BuildClaudeResponse(const Core::PermissionDecision& decision);
    static std::string BuildCodexResponse(const Core::PermissionDecision& decision);

    // A port the system reports free on 127.0.0.1 at the moment of the call.
    static std::uint16_t ReserveFreeLoopbackPort();
    static bool IsAddressInUse(int errorNumber);

private:
    boost::asio::awaitable<Platform::Http::HttpServerResponse> HandleAsync(Platform::Http::HttpServerRequest request,
                                                                           std::string prefix);

    std::shared_ptr<IPermissionRequester> server_;
    Platform::Log::Logger logger_;
    Platform::Async::IClock& clock_;
    LocalPermissionBridgeOptions options_;
    Platform::Async::CancelSource cancel_;

    mutable std::mutex mutex_;  // guards listener_ and baseUrl_ across start, stop and readers
    std::shared_ptr<Platform::Http::HttpServer> listener_;
    std::optional<std::string> baseUrl_;
};

}  // namespace Velmorant::Cli::Daemon::Services
