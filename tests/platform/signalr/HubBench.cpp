// Send and invoke throughput and latency of the hub client over loopback against the fake
// Tessarine server, which answers the invocations at once; beside them the floor under an
// invocation: the kernel's own loopback round trip between two blocking threads, and a blocking
// Beast WebSocket client's round trip to a bare echo server and to the fake.
#include "fake-server/FakeTessarineServer.hpp"
#include "support/LatencyCounters.hpp"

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

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Platform::SignalR;
using Platform::Json::RawJson;
using Velmorant::Tests::FakeServer::FakeTessarineServer;
using Velmorant::Tests::Support::ReportLatencyCounters;
using Velmorant::Tests::FakeServer::HubAnswer;

struct Bench {
    Bench() {
        server.SetAnswer("AgentStatusChanged", HubAnswer::Result("null"));
        server.Start();
        HubConnectionOptions options;
        options.Url = server.HubUrl();
        connection = HubConnection::Create(pool.get_executor(), options);
        boost::asio::co_spawn(pool, connection->StartAsync({}), boost::asio::use_future).get();
    }
    ~Bench() {
        boost::asio::co_spawn(pool, connection->DisposeAsync(), boost::asio::use_future).get();
        boost::asio::co_spawn(pool, server.StopAsync(), boost::asio::use_future).get();
    }

    boost::asio::thread_pool pool{4};
    boost::asio::thread_pool serverPool{2};
    FakeTessarineServer server{serverPool.get_executor()};
    std::shared_ptr<HubConnection> connection;
};

Bench& Shared() {
    static Bench bench;
    return bench;
}

// Terminal output chunks queued without waiting; an iteration ends when the server has all of them.
void BM_SendThroughput(benchmark::State& state) {
    auto& bench = Shared();
    const std::vector<RawJson> chunk{
        RawJson::Parse(R"({"agent_id":"0123456789abcdef","data":"G1szMm1oZWxsbyB3b3JsZBtbMG0NCg=="})")};
    constexpr std::size_t Batch = 1000;
    for (auto _ : state) {
        bench.server.ClearRecords();
        for (std::size_t i = 0; i < Batch; ++i) {
            auto ignored = bench.connection->SendAsync("SendTerminalOutput", chunk, {});
        }
        if (!bench.server.WaitForCall("SendTerminalOutput", Batch, std::chrono::seconds(60))) {
            state.SkipWithError("the server did not receive every send");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * Batch));
}
BENCHMARK(BM_SendThroughput)->UseRealTime();

// From the call until the frame is written.
void BM_SendLatency(benchmark::State& state) {
    auto& bench = Shared();
    const std::vector<RawJson> chunk{RawJson::Parse(R"({"agent_id":"a","data":"eA=="})")};
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        boost::asio::co_spawn(bench.pool, bench.connection->SendAsync("SendTerminalOutput", chunk, {}),
                              boost::asio::use_future)
            .get();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    bench.server.ClearRecords();
    state.SetItemsProcessed(state.iterations());
    ReportLatencyCounters(state, std::move(micros));
}
BENCHMARK(BM_SendLatency)->UseRealTime();

// One invocation at a time, from the call until the server's completion is back. The latency
// figures are taken by the calling coroutine on the pool, as the daemon's callers and the
// JavaScript bench's loop see it; the iteration time adds the benchmark thread's two hand-overs.
void BM_InvokeRoundTrip(benchmark::State& state) {
    auto& bench = Shared();
    const std::vector<RawJson> arguments{RawJson::Parse(R"({"agent_id":"a","status":"Running"})")};
    std::vector<double> micros;
    std::vector<double> outerMicros;
    auto timed = [&]() -> boost::asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        co_await bench.connection->InvokeAsync("AgentStatusChanged", arguments, {});
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    };
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        boost::asio::co_spawn(bench.pool, timed(), boost::asio::use_future).get();
        outerMicros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    bench.server.ClearRecords();
    state.SetItemsProcessed(state.iterations());
    ReportLatencyCounters(state, std::move(micros));
    ReportLatencyCounters(state, std::move(outerMicros), "outer_");
}
BENCHMARK(BM_InvokeRoundTrip)->UseRealTime();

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
        const auto start = std::chrono::steady_clock::now();
        boost::asio::write(client, boost::asio::buffer(frame));
        boost::asio::read(client, boost::asio::buffer(answer));
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    ReportLatencyCounters(state, std::move(micros));
    client.shutdown(tcp::socket::shutdown_both);
    echo.join();
}
BENCHMARK(BM_BareTcpEcho)->UseRealTime();

// A Beast echo server on two threads, as the fake server has: the wire and Beast alone.
struct EchoServer {
    EchoServer() {
        boost::asio::co_spawn(pool, ServeAsync(), boost::asio::detached);
    }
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
    const std::string frame = R"({"type":1,"invocationId":"1","target":"AgentStatusChanged","arguments":[{"agent_id":"a","status":"Running"}]})"
                              "\x1e";
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        client.ws.write(boost::asio::buffer(frame));
        benchmark::DoNotOptimize(client.Read());
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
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
        const auto start = std::chrono::steady_clock::now();
        client.ws.write(boost::asio::buffer(frame));
        // The fake's keep-alive pings may come in between.
        while (client.Read().find(R"("type":3)") == std::string::npos) {
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    bench.server.ClearRecords();
    state.SetItemsProcessed(state.iterations());
    ReportLatencyCounters(state, std::move(micros));
    beast::error_code ignored;
    client.ws.close(websocket::close_code::normal, ignored);
}
BENCHMARK(BM_BareWebSocketInvokeOnFakeServer)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
