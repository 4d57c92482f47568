// Fixture of the hub client tests: a stub hub, a pool for the client, blocking helpers to run
// coroutines and to wait for what the client's handlers record. The recorder is thread-safe.
#pragma once

#include "HubStub.hpp"

#include "platform/json/JsonNode.hpp"
#include "platform/signalr/HubConnection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace Platform::SignalR::Testing {

// Lines appended from any thread; the test waits for a count or a line.
class Recorder {
public:
    void Add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }
    bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
    }
    std::vector<std::string> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

inline Json::JsonNode ParseRecord(const std::optional<std::string>& record) {
    EXPECT_TRUE(record.has_value()) << "no record arrived";
    return Json::JsonNode::Parse(record.value_or("null"));
}

inline std::string Member(const Json::JsonNode& node, std::string_view name) {
    const auto* member = node.IsObject() ? node.Find(name) : nullptr;
    if (member == nullptr) {
        return "<absent>";
    }
    return member->IsString() ? member->AsString() : member->ToJson();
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
        options.Log = [this](HubLogLevel, std::string_view text) { log_.Add(std::string(text)); };
        return options;
    }

    std::shared_ptr<HubConnection> Make(HubConnectionOptions options) {
        auto connection = HubConnection::Create(pool_.get_executor(), std::move(options));
        connections_.push_back(connection);
        return connection;
    }

    // Started and connected, with the stub's side of the connection.
    std::pair<std::shared_ptr<HubConnection>, std::shared_ptr<StubPeer>> Connect(HubConnectionOptions options) {
        auto connection = Make(std::move(options));
        Run(connection->StartAsync({}));
        auto peer = stub_.NextPeer();
        EXPECT_NE(peer, nullptr);
        return {connection, peer};
    }

    template <class T>
    T Run(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(pool_, std::move(work), boost::asio::use_future).get();
    }

    template <class T>
    std::future<T> Begin(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(pool_, std::move(work), boost::asio::use_future);
    }

    HubStub stub_;
    Recorder log_;
    boost::asio::thread_pool pool_{4};
    std::vector<std::shared_ptr<HubConnection>> connections_;
};

template <class T>
bool Ready(std::future<T>& future, std::chrono::milliseconds timeout = 10s) {
    return future.wait_for(timeout) == std::future_status::ready;
}

} // namespace Platform::SignalR::Testing
