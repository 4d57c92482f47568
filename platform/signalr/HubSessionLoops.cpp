// The three loops of one hub session: receive (splits records and dispatches them), the one writer
// (drains the session's queue into frames) and the timer (keep-alive pings, server time-out).
// Each loop owns its part of the session; the queue is shared under Impl::mutex.
#include "platform/signalr/detail/HubConnectionImpl.hpp"

#include "platform/async/OperationCancelledException.hpp"
#include "platform/signalr/HubLog.hpp"
#include "platform/trace/StageTrace.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace Platform::SignalR {

using namespace Detail;
using Async::OperationCancelledException;

asio::awaitable<void> HubConnection::Impl::ReceiveLoopAsync(std::shared_ptr<Impl> self,
                                                            std::shared_ptr<Session> current) {
    std::optional<std::string> error;
    try {
        bool ended = false;
        while (!ended) {
            while (auto record = current->Splitter.Next()) {
                if (!self->HasReadRoom(*current)) {
                    co_await self->WaitForReadRoomAsync(current);
                }
                self->HandleRecord(current, *record);
                if (current->Stop.IsCancellationRequested()) {
                    ended = true;
                    break;
                }
            }
            if (ended) {
                break;
            }
            auto text = co_await current->Transport->ReceiveAsync();
            if (!text) {
                throw HubTransportException(current->Transport->EndedText());
            }
            VELMORANT_STAGE("frame read");
            current->LastReceived = Stamp(self->clock);
            current->Splitter.Append(*text);
        }
    } catch (const HubTransportException& e) {
        error = e.what();
    } catch (const std::exception& e) {
        error = fmt::format("The hub connection was lost: {}", e.what());
    }
    self->EndSession(current, error, true);
    try {
        // Off the ended socket's strand: the reconnect and the events run on the pool.
        co_await asio::post(self->executor, asio::use_awaitable);
        co_await current->WriterDone->WaitAsync();
        co_await current->TimerDone->WaitAsync();
        co_await AfterSessionAsync(self, current);
    } catch (const std::exception& e) {
        HubLog::LogBackgroundFailed(self->options.Logger, std::current_exception(), "The supervisor");
    }
}

asio::awaitable<void> HubConnection::Impl::WriterLoopAsync(std::shared_ptr<Impl> self,
                                                           std::shared_ptr<Session> current) {
    std::vector<std::shared_ptr<CallResult>> written;
    std::vector<Async::Wakeup> wake;
    try {
        for (;;) {
            co_await current->Writer.WaitAsync(self->mutex,
                                               [&current] { return !current->Writes.empty() || current->Ended; });
            std::string frame;
            bool close = false;
            bool ended = false;
            wake.clear();
            {
                std::lock_guard lock(self->mutex);
                ended = current->Ended;
                // The frame's size first: it is allocated once, and a lone message moves into it.
                std::size_t batch = 0;
                std::size_t size = 0;
                for (auto item = current->Writes.begin();
                     !ended && item != current->Writes.end() && size < MaxBatchBytes; ++item) {
                    size += item->Frame.size();
                    ++batch;
                    if (item->Close) {
                        break;
                    }
                }
                const bool lone = batch == 1;
                if (!lone) {
                    frame.reserve(size);
                }
                for (; batch > 0; --batch) {
                    auto& item = current->Writes.front();
                    close = item.Close;
                    current->QueuedBytes -= item.Frame.size();
                    if (lone) {
                        frame = std::move(item.Frame);
                    } else {
                        frame += item.Frame;
                    }
                    if (item.Written) {
                        written.push_back(std::move(item.Written));
                    }
                    current->Writes.pop_front();
                    if (close) {
                        break;
                    }
                }
                if (!ended) {
                    self->AdmitWaitersLocked(*current, wake);
                }
            }
            for (auto& waiter : wake) {
                waiter.Resume();
            }
            if (ended) {
                break;
            }
            if (!frame.empty()) {
                VELMORANT_STAGE("frame writing");
                co_await current->Transport->SendAsync(std::move(frame));
                VELMORANT_STAGE("frame written");
                current->LastSent = Stamp(self->clock);
                for (auto& call : written) {
                    Succeed(*call, {});
                }
                written.clear();
            }
            if (close) {
                try {
                    co_await current->Transport->CloseAsync();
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
            Fail(*call, CallOutcome::Failure::Transport, text);
        }
        self->EndSession(current, text, true);
    }
    current->WriterDone->SetValue();
}

asio::awaitable<void> HubConnection::Impl::TimerLoopAsync(std::shared_ptr<Impl> self,
                                                          std::shared_ptr<Session> current) {
    // A long-polling connection keeps itself alive: each poll is held by the server, which sends no
    // pings over it, so neither pings nor the server time-out run there (the protocol's own
    // clients do the same). The application's own calls still go out as usual.
    if (current->Transport->Type() == HubTransportType::LongPolling) {
        current->TimerDone->SetValue();
        co_return;
    }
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
        HubLog::LogBackgroundFailed(self->options.Logger, std::current_exception(), "The timer");
    }
    current->TimerDone->SetValue();
}

bool HubConnection::Impl::Enqueue(const std::shared_ptr<Session>& current, Outgoing item) {
    Async::Wakeup writer;
    {
        std::lock_guard lock(mutex);
        if (current->Ended) {
            return false;
        }
        current->QueuedBytes += item.Frame.size();
        current->Writes.push_back(std::move(item));
        writer = current->Writer.Take();
    }
    writer.Resume();
    return true;
}

void HubConnection::Impl::AdmitWaitersLocked(Session& current, std::vector<Async::Wakeup>& wake) {
    const auto limit = options.MaxQueuedSendBytes;
    current.RoomWaiters.AdmitWhile(
        [&current, limit](Outgoing& item) {
            const auto size = item.Frame.size();
            // One frame above the limit still goes, alone, or it could never be sent.
            if (current.QueuedBytes != 0 && current.QueuedBytes + size > limit) {
                return false;
            }
            current.QueuedBytes += size;
            current.Writes.push_back(std::move(item));
            return true;
        },
        wake);
    if (current.Reader.Occupied() && HasReadRoomLocked(current)) {
        wake.push_back(current.Reader.Take());
    }
}

bool HubConnection::Impl::HasReadRoom(const Session& current) const {
    std::lock_guard lock(mutex);
    return HasReadRoomLocked(current);
}

bool HubConnection::Impl::HasReadRoomLocked(const Session& current) const {
    return serverCallsInFlight < options.MaxServerCallsInFlight && current.QueuedBytes < options.MaxQueuedSendBytes;
}

// A server that sends faster than its calls finish (or stops reading their answers) finds its
// records unread: TCP's window closes and its own sends block. The server time-out still counts,
// so a handler that waits on the server behind a full queue ends the session instead of hanging.
asio::awaitable<void> HubConnection::Impl::WaitForReadRoomAsync(std::shared_ptr<Session> current) {
    // A plain pointer in the condition: the frame holds the session.
    Session* session = current.get();
    co_await session->Reader.WaitAsync(
        mutex, [this, session] { return HasReadRoomLocked(*session); }, current->Stop.Token());
}

void HubConnection::Impl::ServerCallDone() {
    Async::Wakeup reader;
    {
        std::lock_guard lock(mutex);
        --serverCallsInFlight;
        if (session && session->Reader.Occupied() && HasReadRoomLocked(*session)) {
            reader = session->Reader.Take();
        }
    }
    reader.Resume();
}

}  // namespace Platform::SignalR
