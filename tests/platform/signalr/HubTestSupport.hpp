// Fixture of the hub client tests: a stub hub, a pool for the client, blocking helpers to run
// coroutines and to wait for what the client's handlers record. The recorder is thread-safe.
#pragma once

#include "HubStub.hpp"

#include "platform/async/ManualClock.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/json/JsonNode.hpp"
#include "platform/signalr/HubConnection.hpp"
#include "support/Await.hpp"
#include "support/LineRecorder.hpp"

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace Platform::SignalR::Testing {

using Recorder = Velmorant::Tests::Support::LineRecorder;

inline Json::JsonNode ParseRecord(const std::optional<std::string>& record) {
    EXPECT_TRUE(record.has_value()) << "no record arrived";
    return Json::JsonNode::Parse(record.value_or("null"));
}

inline void PrintTo(const StubRequest& request, std::ostream* os) {
    *os << request.Method << ' ' << request.Target << " [" << request.Authorization << ']';
}

// The completion of invocation `id`: `members` (such as R"("result":true)") after the id, or
// none for a completion without a result.
inline std::string Completion(std::string_view id, std::string_view members = {}) {
    std::string record = R"({"type":3,"invocationId":")";
    record.append(id).append("\"");
    if (!members.empty()) {
        record.append(",").append(members);
    }
    return record + "}";
}

inline std::string Member(const Json::JsonNode& node, std::string_view name) {
    const auto* member = node.IsObject() ? node.Find(name) : nullptr;
    if (member == nullptr) {
        return "<absent>";
    }
    return member->IsString() ? member->AsString() : member->ToJson();
}

// Failures travel from the pool to the test thread as type and text and are raised again there,
// so no exception object is shared between threads (ThreadSanitizer cannot see libstdc++'s
// reference counts of exception_ptr).
struct CapturedError {
    enum class Kind { Hub, NotConnected, Transport, InvalidOperation, Cancelled, Other } Type = Kind::Other;
    std::string Message;
};

inline CapturedError Capture(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const HubException& e) {
        return {CapturedError::Kind::Hub, e.what()};
    } catch (const HubNotConnectedException& e) {
        return {CapturedError::Kind::NotConnected, e.what()};
    } catch (const HubTransportException& e) {
        return {CapturedError::Kind::Transport, e.what()};
    } catch (const HubInvalidOperationException& e) {
        return {CapturedError::Kind::InvalidOperation, e.what()};
    } catch (const Async::OperationCancelledException& e) {
        return {CapturedError::Kind::Cancelled, e.what()};
    } catch (const std::exception& e) {
        return {CapturedError::Kind::Other, e.what()};
    }
}

[[noreturn]] inline void Raise(const CapturedError& error) {
    switch (error.Type) {
        case CapturedError::Kind::Hub:
            throw HubException(error.Message);
        case CapturedError::Kind::NotConnected:
            throw HubNotConnectedException(error.Message);
        case CapturedError::Kind::Transport:
            throw HubTransportException(error.Message);
        case CapturedError::Kind::InvalidOperation:
            throw HubInvalidOperationException(error.Message);
        case CapturedError::Kind::Cancelled:
            throw Async::OperationCancelledException();
        case CapturedError::Kind::Other:
            break;
    }
    throw std::runtime_error(error.Message);
}

struct Unit {};

template <class T>
struct Outcome {
    std::optional<T> Value;
    std::optional<CapturedError> Error;
};

template <class T>
boost::asio::awaitable<Outcome<std::conditional_t<std::is_void_v<T>, Unit, T>>> Catching(
    boost::asio::awaitable<T> work) {
    Outcome<std::conditional_t<std::is_void_v<T>, Unit, T>> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            outcome.Value.emplace();
        } else {
            auto value = co_await std::move(work);
            outcome.Value.emplace(std::move(value));
        }
    } catch (...) {
        outcome.Error = Capture(std::current_exception());
    }
    co_return outcome;
}

// A coroutine under way on the pool; get() raises its failure on the calling thread.
template <class T>
class Pending {
public:
    using Value = std::conditional_t<std::is_void_v<T>, Unit, T>;
    explicit Pending(std::future<Outcome<Value>> future) : future_(std::move(future)) {}

    // Bounded as every wait of the tests is.
    T get() {
        auto outcome = Velmorant::Tests::Support::Await(std::move(future_));
        if (outcome.Error) {
            Raise(*outcome.Error);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*outcome.Value);
        }
    }
    bool Ready(std::chrono::milliseconds timeout = 10s) {
        return future_.wait_for(timeout) == std::future_status::ready;
    }

private:
    std::future<Outcome<Value>> future_;
};

// Start and Await of tests/support, with the failure carried as above.
template <class T>
Pending<T> StartOn(boost::asio::thread_pool& pool, boost::asio::awaitable<T> work) {
    return Pending<T>(Velmorant::Tests::Support::Start(Catching(std::move(work)), pool));
}

template <class T>
T AwaitOn(boost::asio::thread_pool& pool, boost::asio::awaitable<T> work) {
    return StartOn(pool, std::move(work)).get();
}

// The text of the failure of type E that `pending` ends with, or "<no failure>"; a failure of
// another type escapes.
template <class E, class T>
std::string FailureText(Pending<T> pending) {
    try {
        pending.get();
    } catch (const E& e) {
        return e.what();
    }
    return "<no failure>";
}

class HubFixture : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& connection : connections_) {
            Run(connection->DisposeAsync());
        }
    }

    HubConnectionOptions Options() {
        HubConnectionOptions options;
        options.Url = stub_.Url();
        return options;
    }

    std::shared_ptr<HubConnection> Make(HubConnectionOptions options,
                                        Async::IClock& clock = Async::SystemClock::Instance()) {
        auto connection = HubConnection::Create(pool_.get_executor(), clock, std::move(options));
        connections_.push_back(connection);
        return connection;
    }

    // Started and connected, with the stub's side of the connection.
    std::pair<std::shared_ptr<HubConnection>, std::shared_ptr<StubPeer>> Connect(
        HubConnectionOptions options, Async::IClock& clock = Async::SystemClock::Instance()) {
        auto connection = Make(std::move(options), clock);
        Run(connection->StartAsync({}));
        auto peer = stub_.NextPeer();
        EXPECT_NE(peer, nullptr);
        return {connection, peer};
    }

    template <class T>
    T Run(boost::asio::awaitable<T> work) {
        return AwaitOn(pool_, std::move(work));
    }

    template <class T>
    Pending<T> Start(boost::asio::awaitable<T> work) {
        return StartOn(pool_, std::move(work));
    }

    HubStub stub_;
    // Declared before the pool, which is stopped first: handlers still running may record.
    Recorder events_;
    Async::ManualClock clock_;
    boost::asio::thread_pool pool_{4};
    std::vector<std::shared_ptr<HubConnection>> connections_;
};

}  // namespace Platform::SignalR::Testing
