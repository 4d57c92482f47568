// The permission bridge's round trip as a hook makes it (a new connection per request, the decision
// given at once) against the same exchange with a bare Beast server, side by side in one run.
// Reports the median and the 99th percentile in microseconds.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "platform/async/SystemClock.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "support/Await.hpp"
#include "support/LatencyCounters.hpp"
#include "support/Stopwatch.hpp"
#include "velmorant-daemon/Services/Bridge/LocalPermissionBridge.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Velmorant::Cli::Core::PermissionDecision;
using Velmorant::Cli::Daemon::Services::LocalPermissionBridge;

constexpr auto HookBody = R"({"session_id":"0f1e-2d3c","tool_name":"Bash","tool_input":{"command":"ls -la"}})";

class InstantRequester final : public Velmorant::Cli::Daemon::Services::IPermissionRequester {
public:
    asio::awaitable<PermissionDecision> RequestPermissionAsync(Velmorant::Cli::Core::Text, Velmorant::Cli::Core::Text,
                                                               Velmorant::Cli::Core::RawJson,
                                                               Velmorant::Cli::Core::RawJson,
                                                               Platform::Async::CancelToken) override {
        co_return PermissionDecision{std::string("allow"), std::nullopt, std::nullopt};
    }
};

// The bare server: read one request, answer the fixed hook JSON, close.
asio::awaitable<void> BareSession(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(socket, buffer, request, asio::use_awaitable);
    http::response<http::string_body> response{http::status::ok, 11};
    response.set(http::field::content_type, "application/json");
    response.body() = LocalPermissionBridge::BuildClaudeResponse(PermissionDecision{std::string("allow"), {}, {}});
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(socket, response, asio::use_awaitable);
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> BareAccept(tcp::acceptor& acceptor) {
    for (;;) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        asio::co_spawn(acceptor.get_executor(), BareSession(std::move(socket)), asio::detached);
    }
}

// One hook: connect, post, read the whole answer, close. Blocking, like the hook process.
void PostOnce(asio::io_context& io, const tcp::endpoint& endpoint, const std::string& target) {
    tcp::socket socket(io);
    socket.connect(endpoint);
    socket.set_option(tcp::no_delay(true));
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    request.body() = HookBody;
    request.prepare_payload();
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    if (response.result_int() != 200) throw std::runtime_error("unexpected status");
    benchmark::DoNotOptimize(response.body().size());
}

void RunRoundTrips(benchmark::State& state, const tcp::endpoint& endpoint, const std::string& target) {
    asio::io_context io;
    std::vector<double> micros;
    for (auto _ : state) {
        const Velmorant::Tests::Support::Stopwatch start;
        PostOnce(io, endpoint, target);
        micros.push_back(start.ElapsedMicroseconds());
    }
    Velmorant::Tests::Support::ReportLatencyCounters(state, std::move(micros));
}

void BridgeRoundTrip(benchmark::State& state) {
    Platform::Log::LoggerFactory loggers(Platform::Log::LogLevel::Warning);
    LocalPermissionBridge bridge(std::make_shared<InstantRequester>(),
                                 loggers.CreateLogger(LocalPermissionBridge::LogCategory),
                                 Platform::Async::SystemClock::Instance());
    asio::thread_pool pool(2);
    Velmorant::Tests::Support::Await(bridge.StartAsync({}), pool);
    const auto base = *bridge.BaseUrl();
    const auto portStart = std::string("http://127.0.0.1:").size();
    const auto pathStart = base.find('/', portStart);
    const auto port = static_cast<unsigned short>(std::stoi(base.substr(portStart, pathStart - portStart)));
    RunRoundTrips(state, {asio::ip::address_v4::loopback(), port},
                  base.substr(pathStart) + "/claude/permission-request");
    Velmorant::Tests::Support::Await(bridge.DisposeAsync(), pool);
}
BENCHMARK(BridgeRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(3000);

void BareBeastRoundTrip(benchmark::State& state) {
    asio::io_context serverIo;
    tcp::acceptor acceptor(serverIo, {asio::ip::address_v4::loopback(), 0});
    asio::co_spawn(serverIo, BareAccept(acceptor), asio::detached);
    std::thread serverThread([&] { serverIo.run(); });
    RunRoundTrips(state, acceptor.local_endpoint(), "/token/claude/permission-request");
    serverIo.stop();
    serverThread.join();
}
BENCHMARK(BareBeastRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
