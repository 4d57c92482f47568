// Fixture of the hub client against the fake Tessarine server: a pool, the fake, the connections a
// test made (disposed of before the fake stops), and what their handlers record.
#pragma once

#include "HubTestSupport.hpp"
#include "fake-server/FakeTessarineServer.hpp"

#include "platform/async/SystemClock.hpp"
#include "platform/signalr/HubConnection.hpp"

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace Platform::SignalR::Testing {

using Velmorant::Tests::FakeServer::FakeTessarineServer;
using Velmorant::Tests::FakeServer::FakeTessarineServerOptions;
using Velmorant::Tests::FakeServer::HubAnswer;

class FakeServerHubFixture : public ::testing::Test {
protected:
    void StartServer(FakeTessarineServerOptions options) {
        server_ = std::make_unique<FakeTessarineServer>(pool_.get_executor(), std::move(options));
        server_->Start();
    }

    void TearDown() override {
        for (auto& connection : connections_) {
            Run(connection->DisposeAsync());
        }
        connections_.clear();
        if (server_) {
            Run(server_->StopAsync());
        }
    }

    // Options for the fake's hub with a bearer token; `Reconnect` retries after 10 ms, 20 ms, ...
    // and records each retry's number.
    HubConnectionOptions Options(bool reconnect = true) {
        HubConnectionOptions options;
        options.Url = server_->HubUrl();
        options.AccessToken = [this]() -> boost::asio::awaitable<std::optional<std::string>> {
            ++tokensAsked_;
            co_return std::string("test-token");
        };
        if (reconnect) {
            options.Reconnect = [this](int retries) -> std::optional<Async::IClock::Duration> {
                retries_.Add(std::to_string(retries));
                return std::chrono::milliseconds(10 * (retries + 1));
            };
        }
        return options;
    }

    // A connection the fixture disposes of; a reconnect is recorded as "reconnected".
    std::shared_ptr<HubConnection> Create(const HubConnectionOptions& options) {
        auto connection = HubConnection::Create(pool_.get_executor(), Async::SystemClock::Instance(), options);
        connection->OnReconnected([this](std::string) -> boost::asio::awaitable<void> {
            events_.Add("reconnected");
            co_return;
        });
        connections_.push_back(connection);
        return connection;
    }

    // The daemon's handlers of a server call of each kind: "StopAgent" recorded in `commands`,
    // "FindRepoForRemote" answered with one repository.
    static void HandleTheServersCalls(HubConnection& connection, Recorder& commands) {
        connection.On("StopAgent", [&commands](HubArguments arguments) -> boost::asio::awaitable<void> {
            commands.Add(std::string(arguments.at(0).Text()));
            co_return;
        });
        connection.OnRequest("FindRepoForRemote", [](HubArguments) -> boost::asio::awaitable<Json::RawJson> {
            co_return Json::RawJson::Parse(R"(["/work/repo"])");
        });
    }

    // Sends `count` numbered terminal output chunks, waiting only for the last, and checks that the
    // fake heard every one of them in order.
    void ExpectSendOrderKept(HubConnection& connection, int count) {
        for (int i = 0; i < count - 1; ++i) {
            auto ignored = connection.SendAsync("SendTerminalOutput", {Json::RawJson::Parse(std::to_string(i))}, {});
        }
        Run(connection.SendAsync("SendTerminalOutput", {Json::RawJson::Parse(std::to_string(count - 1))}, {}));
        ASSERT_TRUE(server_->WaitForCall("SendTerminalOutput", count).has_value());
        auto chunks = server_->CallsNamed("SendTerminalOutput");
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(chunks[i].Arguments.at(0), std::to_string(i));
        }
    }

    template <class T>
    T Run(boost::asio::awaitable<T> work) {
        return AwaitOn(pool_, std::move(work));
    }

    // Declared before the pool, which is stopped first: handlers still running may record.
    Recorder events_;
    Recorder retries_;
    std::atomic<int> tokensAsked_{0};
    boost::asio::thread_pool pool_{4};
    std::unique_ptr<FakeTessarineServer> server_;
    std::vector<std::shared_ptr<HubConnection>> connections_;
};

}  // namespace Platform::SignalR::Testing
