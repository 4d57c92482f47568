// Regression guard for the g++ 12 coroutine bugs with temporaries in co_await expressions: the
// settled pattern keeps every argument of an awaited call in a named variable, and the callee
// reads its arguments only after it has been suspended. ASan flags the pattern if it ever breaks.
#include "AsyncTestSupport.hpp"

#include "platform/async/Delay.hpp"
#include "platform/async/SystemClock.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace Platform::Async;
using namespace Platform::Async::Testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

struct Options {
    std::string Name;
    std::vector<std::string> Args;
};

asio::awaitable<std::string> JoinAfterSuspendAsync(std::string head, std::vector<std::string> tail, Options options) {
    CancelToken none;
    co_await DelayAsync(1ms, SystemClock::Instance(), none);
    std::string joined = head;
    for (const auto& part : tail) {
        joined += "," + part;
    }
    for (const auto& part : options.Args) {
        joined += "|" + part;
    }
    co_return joined + "@" + options.Name;
}

asio::awaitable<std::string> CallerAsync() {
    // Named variables rather than temporaries or braced lists inside the co_await expression.
    auto head = std::string(100, 'h');
    auto tail = std::vector<std::string>{std::string(50, 'a'), "b"};
    auto options = Options{"launch", {"--model", std::string(40, 'm')}};
    auto first = co_await JoinAfterSuspendAsync(head, tail, options);
    auto again = co_await JoinAfterSuspendAsync(first, tail, options);
    co_return again;
}

}  // namespace

TEST(CoAwaitTemporaries, NamedArgumentsSurviveSuspensionOfTheCallee) {
    auto result = Await(CallerAsync());
    auto first = std::string(100, 'h') + "," + std::string(50, 'a') + ",b|--model|" + std::string(40, 'm') + "@launch";
    auto expected = first + "," + std::string(50, 'a') + ",b|--model|" + std::string(40, 'm') + "@launch";
    EXPECT_EQ(result, expected);
}
