// Send and invoke throughput and latency of the hub client over loopback against the stub hub,
// which answers invocations from its own thread.
#include "HubStub.hpp"

#include "platform/signalr/HubConnection.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace Platform::SignalR;
using Platform::SignalR::Testing::HubStub;
using Platform::SignalR::Testing::StubPeer;

struct Bench {
    Bench() {
        HubConnectionOptions options;
        options.Url = stub.Url();
        connection = HubConnection::Create(pool.get_executor(), options);
        boost::asio::co_spawn(pool, connection->StartAsync({}), boost::asio::use_future).get();
        peer = stub.NextPeer();
        // Answers each invocation at once; counts the sends.
        responder = std::thread([this] {
            while (auto record = peer->Receive(std::chrono::seconds(60))) {
                const auto at = record->find("\"invocationId\":\"");
                if (at == std::string::npos) {
                    received.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                const auto start = at + 16;
                const auto id = record->substr(start, record->find('"', start) - start);
                peer->Send(R"({"type":3,"invocationId":")" + id + R"(","result":true})");
            }
        });
    }
    ~Bench() {
        boost::asio::co_spawn(pool, connection->DisposeAsync(), boost::asio::use_future).get();
        responder.join();
    }

    HubStub stub;
    boost::asio::thread_pool pool{4};
    std::shared_ptr<HubConnection> connection;
    std::shared_ptr<StubPeer> peer;
    std::atomic<long> received{0};
    std::thread responder;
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

// Terminal output chunks: queued without waiting, the last one awaited.
void BM_SendThroughput(benchmark::State& state) {
    auto& bench = Shared();
    const std::vector<Platform::Json::RawJson> chunk{Platform::Json::RawJson::Parse(
        R"({"agent_id":"0123456789abcdef","data":"G1szMm1oZWxsbyB3b3JsZBtbMG0NCg=="})")};
    constexpr int Batch = 1000;
    for (auto _ : state) {
        const auto before = bench.received.load();
        for (int i = 0; i < Batch - 1; ++i) {
            auto ignored = bench.connection->SendAsync("SendTerminalOutput", chunk, {});
        }
        boost::asio::co_spawn(bench.pool, bench.connection->SendAsync("SendTerminalOutput", chunk, {}),
                              boost::asio::use_future)
            .get();
        while (bench.received.load() < before + Batch) {
            std::this_thread::yield();
        }
    }
    state.SetItemsProcessed(state.iterations() * Batch);
}
BENCHMARK(BM_SendThroughput)->UseRealTime();

void BM_SendLatency(benchmark::State& state) {
    auto& bench = Shared();
    const std::vector<Platform::Json::RawJson> chunk{Platform::Json::RawJson::Parse(R"({"agent_id":"a","data":"eA=="})")};
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        boost::asio::co_spawn(bench.pool, bench.connection->SendAsync("SendTerminalOutput", chunk, {}),
                              boost::asio::use_future)
            .get();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    ReportLatency(state, micros);
}
BENCHMARK(BM_SendLatency)->UseRealTime();

void BM_InvokeRoundTrip(benchmark::State& state) {
    auto& bench = Shared();
    const std::vector<Platform::Json::RawJson> arguments{Platform::Json::RawJson::Parse(R"({"agent_id":"a","status":"Running"})")};
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        boost::asio::co_spawn(bench.pool, bench.connection->InvokeAsync("AgentStatusChanged", arguments, {}),
                              boost::asio::use_future)
            .get();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    ReportLatency(state, micros);
}
BENCHMARK(BM_InvokeRoundTrip)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
