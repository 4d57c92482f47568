// HubConnection's lifecycle: start, stop, dispose, the end of a session and the reconnect loop that
// follows it. State changes happen under Impl::mutex; events are raised outside it.
#include "platform/signalr/detail/HubConnectionImpl.hpp"

#include "platform/async/Delay.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/signalr/HubLog.hpp"

#include <fmt/format.h>

namespace Platform::SignalR {

using namespace Detail;
using Async::OperationCancelledException;

asio::awaitable<void> HubConnection::Impl::StartAsync(CancelToken token) {
    auto self = shared_from_this();
    std::shared_ptr<CancelSource> cancel;
    std::shared_ptr<Async::OneShot<void>> run;
    {
        std::lock_guard lock(mutex);
        if (disposed) {
            throw HubInvalidOperationException("The hub connection has been disposed.");
        }
        if (state != HubConnectionState::Disconnected) {
            throw HubInvalidOperationException("The hub connection can only be started when it is Disconnected.");
        }
        state = HubConnectionState::Connecting;
        stopping = false;
        cancel = std::make_shared<CancelSource>(CancelSource::CreateLinked({token}));
        connectCancel = cancel;
        run = std::make_shared<Async::OneShot<void>>();
        runDone = run;
    }
    HubLog::LogStarting(options.Logger, options.Url);
    std::shared_ptr<Session> established;
    std::exception_ptr failure;
    try {
        established = co_await ConnectOnceAsync(cancel->Token());
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(mutex);
        connectCancel.reset();
        if (cancel->IsCancellationRequested() || stopping || disposed) {
            failure = std::make_exception_ptr(OperationCancelledException(token));
        }
        if (failure) {
            state = HubConnectionState::Disconnected;
            runDone.reset();
        } else {
            state = HubConnectionState::Connected;
            session = established;
        }
    }
    if (failure) {
        if (established) {
            established->Transport->Abort();
        }
        run->SetValue();
        std::rethrow_exception(failure);
    }
    StartLoops(established);
    HubLog::LogConnected(options.Logger);
}

asio::awaitable<void> HubConnection::Impl::StopAsync() {
    auto self = shared_from_this();
    std::shared_ptr<Async::OneShot<void>> run;
    std::shared_ptr<Session> current;
    std::shared_ptr<CancelSource> cancel;
    {
        std::lock_guard lock(mutex);
        if (state != HubConnectionState::Disconnected) {
            stopping = true;
            run = runDone;
            current = session;
            cancel = connectCancel;
        }
    }
    if (!run) {
        co_return;
    }
    if (cancel) {
        cancel->Cancel();
    }
    CancelSource force;
    Async::CancelRegistration abort;
    if (current) {
        Enqueue(current, Outgoing{{}, nullptr, true});
        force.CancelAfter(options.StopTimeout, clock);
        abort = force.Token().Register([transport = current->Transport] { transport->Abort(); });
    }
    co_await run->WaitAsync();
}

asio::awaitable<void> HubConnection::Impl::DisposeAsync() {
    {
        std::lock_guard lock(mutex);
        disposed = true;
    }
    co_await StopAsync();
    commands->Close();
    events->Close();
}

void HubConnection::Impl::Shutdown() {
    std::shared_ptr<Session> current;
    std::shared_ptr<CancelSource> cancel;
    {
        std::lock_guard lock(mutex);
        disposed = true;
        stopping = true;
        current = session;
        cancel = connectCancel;
    }
    if (cancel) {
        cancel->Cancel();
    }
    if (current) {
        EndSession(current, std::nullopt, false);
    }
    commands->Close();
    events->Close();
}

void HubConnection::Impl::StartLoops(const std::shared_ptr<Session>& current) {
    auto self = shared_from_this();
    current->LastSent = Stamp(clock);
    current->LastReceived = Stamp(clock);
    current->AbortOnStop = current->Stop.Token().Register([transport = current->Transport] { transport->Abort(); });
    // The reader and the writer run on the transport's strand, where its reads and writes
    // complete: a message then costs no hop between the pool and the strand. Handlers never run there.
    const auto socketExecutor = current->Transport->Executor();
    asio::co_spawn(socketExecutor, WriterLoopAsync(self, current), asio::detached);
    asio::co_spawn(executor, TimerLoopAsync(self, current), asio::detached);
    asio::co_spawn(socketExecutor, ReceiveLoopAsync(self, current), asio::detached);
}

void HubConnection::Impl::EndSession(const std::shared_ptr<Session>& current, std::optional<std::string> error,
                                     bool reconnect) {
    std::deque<Outgoing> writes;
    std::vector<Async::Wakeup> roomWaiters;
    std::unordered_map<std::string, std::shared_ptr<CallResult>> pending;
    Async::Wakeup writer;
    {
        std::lock_guard lock(mutex);
        if (current->Ended) {
            return;
        }
        current->Ended = true;
        current->EndError = error;
        current->Reconnect = reconnect;
        writes.swap(current->Writes);
        current->QueuedBytes = 0;
        current->RoomWaiters.DropAll(roomWaiters);
        pending.swap(current->Pending);
        writer = current->Writer.Take();
    }
    current->Stop.Cancel();
    // Never admitted: their calls fail as lost.
    for (auto& wait : roomWaiters) {
        wait.Resume();
    }
    writer.Resume();
    const auto lost = error ? fmt::format("The hub connection closed before the call completed: {}", *error)
                            : std::string("The hub connection closed before the call completed.");
    for (auto& item : writes) {
        if (item.Written) {
            Fail(*item.Written, CallOutcome::Failure::Transport, lost);
        }
    }
    for (auto& [id, call] : pending) {
        Fail(*call, CallOutcome::Failure::Transport, lost);
    }
}

asio::awaitable<void> HubConnection::Impl::AfterSessionAsync(std::shared_ptr<Impl> self,
                                                             std::shared_ptr<Session> ended) {
    std::shared_ptr<CancelSource> cancel;
    std::shared_ptr<Async::OneShot<void>> run;
    std::optional<std::string> error;
    bool reconnect = false;
    {
        std::lock_guard lock(self->mutex);
        if (self->session != ended) {
            co_return;
        }
        self->session.reset();
        if (!self->stopping) {
            error = ended->EndError;
        }
        reconnect = ended->Reconnect && !self->stopping && !self->disposed && self->options.Reconnect;
        if (reconnect) {
            self->state = HubConnectionState::Reconnecting;
            cancel = std::make_shared<CancelSource>();
            self->connectCancel = cancel;
        } else {
            self->state = HubConnectionState::Disconnected;
            run = std::move(self->runDone);
        }
    }
    if (!reconnect) {
        if (error) {
            HubLog::LogClosedWithError(self->options.Logger, *error);
        } else {
            HubLog::LogClosed(self->options.Logger);
        }
        self->RaiseClosed(error);
        if (run) {
            run->SetValue();
        }
        co_return;
    }
    HubLog::LogReconnecting(self->options.Logger, error.value_or("no error"));
    self->RaiseReconnecting(error);
    co_await self->ReconnectAsync(cancel, error);
}

asio::awaitable<void> HubConnection::Impl::ReconnectAsync(std::shared_ptr<CancelSource> cancel,
                                                          std::optional<std::string> lastError) {
    auto token = cancel->Token();
    for (int retry = 0;; ++retry) {
        std::optional<IClock::Duration> delay;
        try {
            delay = options.Reconnect(retry);
        } catch (...) {
            delay.reset();
        }
        if (!delay) {
            HubLog::LogReconnectGivenUp(options.Logger, retry);
            break;
        }
        try {
            co_await Async::DelayAsync(*delay, clock, token);
        } catch (const OperationCancelledException&) {
            break;
        }
        std::shared_ptr<Session> established;
        std::exception_ptr failure;
        try {
            established = co_await ConnectOnceAsync(token);
        } catch (...) {
            failure = std::current_exception();
        }
        bool giveUp = false;
        {
            std::lock_guard lock(mutex);
            if (stopping || disposed || token.IsCancellationRequested()) {
                giveUp = true;
            } else if (!failure) {
                state = HubConnectionState::Connected;
                session = established;
                connectCancel.reset();
            }
        }
        if (giveUp) {
            if (established) {
                established->Transport->Abort();
            }
            break;
        }
        if (!failure) {
            StartLoops(established);
            HubLog::LogReconnected(options.Logger);
            RaiseReconnected(established->ConnectionId);
            co_return;
        }
        lastError = Describe(failure);
        HubLog::LogReconnectAttemptFailed(options.Logger, retry + 1, *lastError);
    }
    std::shared_ptr<Async::OneShot<void>> run;
    {
        std::lock_guard lock(mutex);
        state = HubConnectionState::Disconnected;
        connectCancel.reset();
        run = std::move(runDone);
        if (stopping) {
            lastError.reset();
        }
    }
    RaiseClosed(lastError);
    if (run) {
        run->SetValue();
    }
}

}  // namespace Platform::SignalR
