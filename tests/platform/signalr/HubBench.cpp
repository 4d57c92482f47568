// Send and invoke throughput and latency of the hub client over loopback against the fake
// Tessarine server, which answers the invocations at once, on each transport; beside each the
// official JavaScript client forced to the same transport against the same fake in the same run;
// beside them all the floor under an invocation: the kernel's own loopback round trip between two
// blocking threads, and a blocking Beast WebSocket client's round trip to a bare echo server and to
// the fake.
#include "fake-server/FakeTessarineServer.hpp"
#include "support/Await.hpp"
#include "support/LatencyCounters.hpp"
#include "support/Stopwatch.hpp"

#include "platform/async/SystemClock.hpp"
#include "platform/process/RunAsync.hpp"
#include "platform/signalr/HubConnection.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Platform::SignalR;
using Platform::Json::RawJson;
using Velmorant::Tests::FakeServer::FakeTessarineServer;
using Velmorant::Tests::FakeServer::FakeTessarineServerOptions;
using Velmorant::Tests::FakeServer::HubAnswer;
using Velmorant::Tests::Support::ReportLatencyCounters;

constexpr std::array AllTransports{HubTransportType::WebSockets, HubTransportType::ServerSentEvents,
                                   HubTransportType::LongPolling};

FakeTessarineServerOptions WithControlEndpoints() {
    FakeTessarineServerOptions options;
    // The JavaScript client's bench drives the same fake from its own process.
    options.ControlEndpoints = true;
    return options;
}

// One fake for every bench; one connection at a time, forced to the transport of the bench that
// asks for it, so that no idle connection's pings or polls run beside the one measured.
struct Bench {
    Bench() {
        server.SetAnswer("AgentStatusChanged", HubAnswer::Result("null"));
        server.Start();
    }
    ~Bench() {
        Use(std::nullopt);
        Velmorant::Tests::Support::Await(server.StopAsync(), pool);
    }

    // None: no connection of ours stays open.
    HubConnection* Use(std::optional<HubTransportType> transport) {
        if (connection && transport == connected) return connection.get();
        if (connection) {
            Velmorant::Tests::Support::Await(connection->DisposeAsync(), pool);
            connection.reset();
        }
        connected = transport;
        if (!transport) return nullptr;
        HubConnectionOptions options;
        options.Url = server.HubUrl();
        options.Transports = {*transport};
        connection = HubConnection::Create(pool.get_executor(), Platform::Async::SystemClock::Instance(), options);
        Velmorant::Tests::Support::Await(connection->StartAsync({}), pool);
        return connection.get();
    }

    boost::asio::thread_pool pool{4};
    boost::asio::thread_pool serverPool{2};
    FakeTessarineServer server{serverPool.get_executor(), WithControlEndpoints()};
    std::shared_ptr<HubConnection> connection;
    std::optional<HubTransportType> connected;
};

Bench& Shared() {
    static Bench bench;
    return bench;
}

// Terminal output chunks queued without waiting; an iteration ends when the server has all of them.
void BM_SendThroughput(benchmark::State& state, HubTransportType transport) {
    auto& bench = Shared();
    auto* connection = bench.Use(transport);
    const std::vector<RawJson> chunk{
        RawJson::Parse(R"({"agent_id":"0123456789abcdef","data":"G1szMm1oZWxsbyB3b3JsZBtbMG0NCg=="})")};
    constexpr std::size_t Batch = 1000;
    for (auto _ : state) {
        bench.server.ClearRecords();
        for (std::size_t i = 0; i < Batch; ++i) {
            auto ignored = connection->SendAsync("SendTerminalOutput", chunk, {});
        }
        if (!bench.server.WaitForCall("SendTerminalOutput", Batch, std::chrono::seconds(60))) {
            state.SkipWithError("the server did not receive every send");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * Batch));
}

// From the call until the frame is written.
void BM_SendLatency(benchmark::State& state, HubTransportType transport) {
    auto& bench = Shared();
    auto* connection = bench.Use(transport);
    const std::vector<RawJson> chunk{RawJson::Parse(R"({"agent_id":"a","data":"eA=="})")};
    std::vector<double> micros;
    for (auto _ : state) {
        const Velmorant::Tests::Support::Stopwatch start;
        Velmorant::Tests::Support::Start(connection->SendAsync("SendTerminalOutput", chunk, {}), bench.pool).get();
        micros.push_back(start.ElapsedMicroseconds());
    }
    bench.server.ClearRecords();
    state.SetItemsProcessed(state.iterations());
    ReportLatencyCounters(state, std::move(micros));
}

// One invocation at a time, from the call until the server's completion is back. The latency
// figures are taken by the calling coroutine on the pool, as the daemon's callers and the
// JavaScript bench's loop see it; the iteration time adds the benchmark thread's two hand-overs.
void BM_InvokeRoundTrip(benchmark::State& state, HubTransportType transport) {
    auto& bench = Shared();
    auto* connection = bench.Use(transport);
    const std::vector<RawJson> arguments{RawJson::Parse(R"({"agent_id":"a","status":"Running"})")};
    std::vector<double> micros;
    std::vector<double> outerMicros;
    auto timed = [&]() -> boost::asio::awaitable<void> {
        const Velmorant::Tests::Support::Stopwatch start;
        co_await connection->InvokeAsync("AgentStatusChanged", arguments, {});
        micros.push_back(start.ElapsedMicroseconds());
    };
    for (auto _ : state) {
        const Velmorant::Tests::Support::Stopwatch start;
        Velmorant::Tests::Support::Await(timed(), bench.pool);
        outerMicros.push_back(start.ElapsedMicroseconds());
    }
    bench.server.ClearRecords();
    state.SetItemsProcessed(state.iterations());
    ReportLatencyCounters(state, std::move(micros));
    ReportLatencyCounters(state, std::move(outerMicros), "outer_");
}

// The official JavaScript client (bench.mjs, in node) forced to the same transport against the
// same fake, once: its send throughput and invoke p50/p99 as counters.
void BM_JsClient(benchmark::State& state, HubTransportType transport) {
    auto& bench = Shared();
    bench.Use(std::nullopt);
    for (auto _ : state) {
        Platform::Process::ProcessStartInfo info;
        info.Program = VELMORANT_NODE;
        info.Arguments = {VELMORANT_JS_BENCH_SCRIPT, bench.server.BaseUrl(), std::string(HubTransportName(transport))};
        Platform::Process::ProcessResult result;
        try {
            result = Velmorant::Tests::Support::Await(
                Platform::Process::RunAsync(info, std::nullopt, std::chrono::minutes(5),
                                            Platform::Async::SystemClock::Instance()),
                Platform::Async::SharedExecutor(), std::chrono::minutes(6));
        } catch (const Platform::Process::ProcessTimeoutException& e) {
            state.SkipWithError((std::string("bench.mjs failed: ") + e.what()).c_str());
            return;
        }
        if (result.Exit.ExitCode != 0) {
            state.SkipWithError(("bench.mjs failed: " + result.StandardError).c_str());
            return;
        }
        boost::system::error_code ec;
        auto figures = boost::json::parse(result.StandardOutput, ec);
        if (ec || !figures.is_object()) {
            state.SkipWithError(("bench.mjs printed no figures: " + result.StandardOutput).c_str());
            return;
        }
        for (const auto* name : {"send_messages_per_second", "invoke_p50_us", "invoke_p99_us"}) {
            state.counters[name] = figures.as_object().at(name).to_number<double>();
        }
    }
    bench.server.ClearRecords();
}

void RegisterPerTransport() {
    for (const auto transport : AllTransports) {
        const auto name = std::string(HubTransportName(transport));
        benchmark::RegisterBenchmark(("BM_SendThroughput/" + name).c_str(), BM_SendThroughput, transport)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_SendLatency/" + name).c_str(), BM_SendLatency, transport)->UseRealTime();
        benchmark::RegisterBenchmark(("BM_InvokeRoundTrip/" + name).c_str(), BM_InvokeRoundTrip, transport)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_JsClient/" + name).c_str(), BM_JsClient, transport)
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    }
}

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// Two blocking threads and plain sockets, as small a round trip as loopback gives this machine:
// two wake-ups of a sleeping thread, no WebSocket, no event loop.
void BM_BareTcpEcho(benchmark::State& state) {
    boost::asio::io_context io;
    tcp::acceptor acceptor{io, {boost::asio::ip::address_v4::loopback(), 0}};
    tcp::socket client{io};
    client.connect(acceptor.local_endpoint());
    client.set_option(tcp::no_delay(true));
    tcp::socket served = acceptor.accept();
    served.set_option(tcp::no_delay(true));
    std::thread echo([&served] {
        std::array<char, 512> buffer{};
        boost::system::error_code error;
        for (;;) {
            const auto read = served.read_some(boost::asio::buffer(buffer), error);
            if (error || boost::asio::write(served, boost::asio::buffer(buffer.data(), read), error) != read) {
                return;
            }
        }
    });
    const std::string frame(120, 'x');
    std::string answer(frame.size(), '\0');
    std::vector<double> micros;
    for (auto _ : state) {
        const Velmorant::Tests::Support::Stopwatch start;
        boost::asio::write(client, boost::asio::buffer(frame));
        boost::asio::read(client, boost::asio::buffer(answer));
        micros.push_back(start.ElapsedMicroseconds());
    }
    state.SetItemsProcessed(state.iterations());
    ReportLatencyCounters(state, std::move(micros));
    client.shutdown(tcp::socket::shutdown_both);
    echo.join();
}
BENCHMARK(BM_BareTcpEcho)->UseRealTime();

// A Beast echo server on two threads, as the fake server has: the wire and Beast alone.
struct EchoServer {
    EchoServer() { boost::asio::co_spawn(pool, ServeAsync(), boost::asio::detached); }
    ~EchoServer() {
        pool.stop();
        pool.join();
    }

    boost::asio::awaitable<void> ServeAsync() {
        constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
        auto [acceptError, socket] = co_await acceptor.async_accept(tuple);
        if (acceptError) co_return;
        socket.set_option(tcp::no_delay(true));
        websocket::stream<tcp::socket> ws(std::move(socket));
        auto [handshakeError] = co_await ws.async_accept(tuple);
        beast::flat_buffer buffer;
        while (!handshakeError) {
            auto [readError, read] = co_await ws.async_read(buffer, tuple);
            if (readError) break;
            ws.text(ws.got_text());
            auto [writeError, written] = co_await ws.async_write(buffer.data(), tuple);
            if (writeError) break;
            buffer.consume(buffer.size());
        }
    }

    boost::asio::thread_pool pool{2};
    tcp::acceptor acceptor{pool, {boost::asio::ip::address_v4::loopback(), 0}};
};

// A blocking client on the benchmark thread: no pool, no hand-over, the kernel wakes it directly.
struct BlockingClient {
    void Connect(std::uint16_t port, const std::string& target) {
        ws.next_layer().connect({boost::asio::ip::address_v4::loopback(), port});
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.handshake("127.0.0.1:" + std::to_string(port), target);
        ws.text(true);
    }
    std::string Read() {
        buffer.consume(buffer.size());
        ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }

    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;
};

void BM_BareWebSocketEcho(benchmark::State& state) {
    EchoServer server;
    BlockingClient client;
    client.Connect(server.acceptor.local_endpoint().port(), "/");
    const std::string frame =
        R"({"type":1,"invocationId":"1","target":"AgentStatusChanged","arguments":[{"agent_id":"a","status":"Running"}]})"
        "\x1e";
    std::vector<double> micros;
    for (auto _ : state) {
        const Velmorant::Tests::Support::Stopwatch start;
        client.ws.write(boost::asio::buffer(frame));
        benchmark::DoNotOptimize(client.Read());
        micros.push_back(start.ElapsedMicroseconds());
    }
    state.SetItemsProcessed(state.iterations());
    ReportLatencyCounters(state, std::move(micros));
    beast::error_code ignored;
    client.ws.next_layer().close(ignored);
}
BENCHMARK(BM_BareWebSocketEcho)->UseRealTime();

// The same client speaking the hub protocol to the fake server: the wire and the fake's own work.
void BM_BareWebSocketInvokeOnFakeServer(benchmark::State& state) {
    auto& bench = Shared();
    bench.Use(std::nullopt);
    BlockingClient client;
    namespace http = beast::http;
    std::string token;
    {
        tcp::socket socket(client.io);
        socket.connect({boost::asio::ip::address_v4::loopback(), bench.server.Port()});
        http::request<http::string_body> request{http::verb::post, "/hubs/sessions/negotiate?negotiateVersion=1", 11};
        request.set(http::field::host, "127.0.0.1");
        request.prepare_payload();
        http::write(socket, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        const auto& body = response.body();
        const auto at = body.find(R"("connectionToken":")");
        if (at == std::string::npos) {
            state.SkipWithError("the fake server's negotiation has no connection token");
            return;
        }
        const auto begin = at + 19;
        token = body.substr(begin, body.find('"', begin) - begin);
    }
    client.Connect(bench.server.Port(), "/hubs/sessions?id=" + token);
    client.ws.write(boost::asio::buffer(std::string(R"({"protocol":"json","version":1})") + "\x1e"));
    client.Read();
    std::vector<double> micros;
    std::uint64_t id = 0;
    for (auto _ : state) {
        const auto frame = R"({"type":1,"invocationId":"b)" + std::to_string(++id) +
                           R"(","target":"AgentStatusChanged","arguments":[{"agent_id":"a","status":"Running"}]})" +
                           "\x1e";
        const Velmorant::Tests::Support::Stopwatch start;
        client.ws.write(boost::asio::buffer(frame));
        // The fake's keep-alive pings may come in between.
        while (client.Read().find(R"("type":3)") == std::string::npos) {
        }
        micros.push_back(start.ElapsedMicroseconds());
    }
    bench.server.ClearRecords();
    state.SetItemsProcessed(state.iterations());
    ReportLatencyCounters(state, std::move(micros));
    beast::error_code ignored;
    client.ws.close(websocket::close_code::normal, ignored);
}
BENCHMARK(BM_BareWebSocketInvokeOnFakeServer)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    RegisterPerTransport();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
