// The three loops of one hub session: receive (splits records and dispatches them), the one writer
// (drains the session's queue into frames) and the timer (keep-alive pings, server time-out).
// Each loop owns its part of the session; the queue is shared under Impl::mutex.
#include "platform/signalr/detail/HubConnectionImpl.hpp"

#include "platform/async/OperationCancelledException.hpp"

#include <fmt/format.h>

namespace Platform::SignalR {

using namespace Detail;
using Async::OperationCancelledException;

asio::awaitable<void> HubConnection::Impl::ReceiveLoopAsync(std::shared_ptr<Impl> self, std::shared_ptr<Session> current) {
    std::optional<std::string> error;
    try {
        bool ended = false;
        while (!ended) {
            while (auto record = current->Splitter.Next()) {
                self->HandleRecord(current, *record);
                if (current->Stop.IsCancellationRequested()) {
                    ended = true;
                    break;
                }
            }
            if (ended) {
                break;
            }
            auto message = co_await current->Socket->ReceiveAsync();
            if (message.Type == Http::WebSocketMessageType::Close) {
                const auto code = current->Socket->CloseStatus();
                throw HubTransportException(code ? fmt::format("The server closed the WebSocket (code {}).", *code)
                                                 : std::string("The server closed the WebSocket."));
            }
            current->LastReceived = Stamp(self->clock);
            current->Splitter.Append(message.Data);
        }
    } catch (const HubTransportException& e) {
        error = e.what();
    } catch (const std::exception& e) {
        error = fmt::format("The hub connection was lost: {}", e.what());
    }
    self->EndSession(current, error, true);
    try {
        co_await current->WriterDone->WaitAsync({});
        co_await current->TimerDone->WaitAsync({});
        co_await AfterSessionAsync(self, current);
    } catch (const std::exception& e) {
        self->Log(HubLogLevel::Error, fmt::format("The hub connection's supervisor failed: {}", e.what()));
    }
}

asio::awaitable<void> HubConnection::Impl::WriterLoopAsync(std::shared_ptr<Impl> self, std::shared_ptr<Session> current) {
    std::vector<std::shared_ptr<CallResult>> written;
    try {
        for (;;) {
            co_await Async::Detail::SuspendAsync(
                CancelToken{},
                [&self, &current](const std::shared_ptr<Async::Detail::Waiter>& waiter) {
                    std::lock_guard lock(self->mutex);
                    if (!current->Writes.empty() || current->Ended) {
                        return false;
                    }
                    current->Writer = waiter;
                    return true;
                },
                [](const std::shared_ptr<Async::Detail::Waiter>&) { return false; });
            std::string frame;
            bool close = false;
            bool ended = false;
            {
                std::lock_guard lock(self->mutex);
                ended = current->Ended;
                while (!ended && !current->Writes.empty() && frame.size() < MaxBatchBytes) {
                    auto& item = current->Writes.front();
                    close = item.Close;
                    frame += item.Frame;
                    if (item.Written) {
                        written.push_back(std::move(item.Written));
                    }
                    current->Writes.pop_front();
                    if (close) {
                        break;
                    }
                }
            }
            if (ended) {
                break;
            }
            if (!frame.empty()) {
                co_await current->Socket->SendTextAsync(std::move(frame));
                current->LastSent = Stamp(self->clock);
                for (auto& call : written) {
                    call->Complete({});
                }
                written.clear();
            }
            if (close) {
                try {
                    co_await current->Socket->CloseAsync();
                } catch (const std::exception&) {
                    // A peer that does not finish the closing handshake is dropped all the same.
                }
                self->EndSession(current, std::nullopt, false);
                break;
            }
        }
    } catch (const std::exception& e) {
        const auto text = fmt::format("The hub connection was lost while writing: {}", e.what());
        for (auto& call : written) {
            call->Fail(CallResult::Failure::Transport, text);
        }
        self->EndSession(current, text, true);
    }
    current->WriterDone->Complete({});
}

asio::awaitable<void> HubConnection::Impl::TimerLoopAsync(std::shared_ptr<Impl> self, std::shared_ptr<Session> current) {
    const auto token = current->Stop.Token();
    const auto keepAlive = self->options.KeepAliveInterval;
    const auto serverTimeout = self->options.ServerTimeout;
    try {
        for (;;) {
            const auto pingAt = FromStamp(current->LastSent) + keepAlive;
            const auto timeoutAt = FromStamp(current->LastReceived) + serverTimeout;
            co_await self->clock.DelayUntilAsync(std::min(pingAt, timeoutAt), token);
            const auto now = self->clock.Now();
            if (now - FromStamp(current->LastReceived) >= serverTimeout) {
                self->EndSession(current,
                                 fmt::format("The server sent nothing for {} s; the connection is considered lost.",
                                             Seconds(serverTimeout)),
                                 true);
                break;
            }
            if (now - FromStamp(current->LastSent) >= keepAlive) {
                current->LastSent = now.time_since_epoch().count();
                self->Enqueue(current, Outgoing{FormatPing(), nullptr, false});
            }
        }
    } catch (const OperationCancelledException&) {
        // The session ended.
    } catch (const std::exception& e) {
        self->Log(HubLogLevel::Error, fmt::format("The hub connection's timer failed: {}", e.what()));
    }
    current->TimerDone->Complete({});
}

bool HubConnection::Impl::Enqueue(const std::shared_ptr<Session>& current, Outgoing item) {
    std::shared_ptr<Async::Detail::Waiter> writer;
    {
        std::lock_guard lock(mutex);
        if (current->Ended) {
            return false;
        }
        current->Writes.push_back(std::move(item));
        writer = std::move(current->Writer);
    }
    if (writer) {
        writer->Complete({});
    }
    return true;
}

} // namespace Platform::SignalR
