// Send and invoke throughput and latency of the hub client over loopback against the fake
// Tessarine server, which answers the invocations at once.
#include "fake-server/FakeTessarineServer.hpp"

#include "platform/signalr/HubConnection.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using namespace Platform::SignalR;
using Platform::Json::RawJson;
using Velmorant::Tests::FakeServer::FakeTessarineServer;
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

void ReportLatency(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) {
        return;
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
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
    ReportLatency(state, micros);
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
    ReportLatency(state, micros);
    if (!outerMicros.empty()) {
        std::sort(outerMicros.begin(), outerMicros.end());
        state.counters["outer_p50_us"] = outerMicros[outerMicros.size() / 2];
    }
}
BENCHMARK(BM_InvokeRoundTrip)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
