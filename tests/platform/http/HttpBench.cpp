// Requests per second of the HTTP client over one kept-alive connection to the loopback server.
#include "platform/async/SystemClock.hpp"
#include "platform/http/HttpClient.hpp"
#include "support/Await.hpp"
#include "platform/http/HttpServer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <benchmark/benchmark.h>

namespace {
namespace asio = boost::asio;
using namespace Platform::Http;

void KeepAliveRequests(benchmark::State& state) {
    asio::thread_pool pool(2);
    HttpServer server(pool.get_executor(), Platform::Async::SystemClock::Instance());
    server.MapExact("POST", "/echo",
                    [](HttpServerRequest request, Platform::Async::CancelToken) -> asio::awaitable<HttpServerResponse> {
                        co_return HttpServerResponse{200, {}, std::move(request.Body)};
                    });
    server.Start(0);
    HttpClient client(pool.get_executor(), Platform::Async::SystemClock::Instance(),
                      HttpClientOptions{.Proxy = ProxySettings()});
    const auto url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/echo";
    const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
    auto loop = [&](std::int64_t count) -> asio::awaitable<void> {
        for (std::int64_t i = 0; i < count; ++i) {
            auto content = HttpContent::Text(body);
            auto response = co_await client.PostAsync(url, content);
            benchmark::DoNotOptimize(response.Body.size());
        }
    };
    for (auto _ : state) {
        Velmorant::Tests::Support::Await(loop(1000), pool);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    Velmorant::Tests::Support::Await(server.StopAsync(), pool);
}
BENCHMARK(KeepAliveRequests)->Arg(64)->Arg(16 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
