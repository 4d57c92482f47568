// HubConnection's dispatch: incoming records (completions settle pending calls, server calls go
// to their handlers off the receive loop) and outgoing calls put on the session's write queue.
// Handler tables and pending calls are read and changed under Impl::mutex.
#include "platform/signalr/detail/HubConnectionImpl.hpp"

#include "platform/async/OperationCancelledException.hpp"
#include "platform/signalr/HubLog.hpp"
#include "platform/trace/StageTrace.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace Platform::SignalR {

using namespace Detail;
using Async::OperationCancelledException;

namespace {

// The exception is made on the queue's thread, so it never crosses threads.
std::exception_ptr MakeError(const std::optional<std::string>& error) {
    return error ? std::make_exception_ptr(HubTransportException(*error)) : nullptr;
}

}  // namespace

void HubConnection::Impl::HandleRecord(const std::shared_ptr<Session>& current, const std::string& record) {
    HubMessage message;
    try {
        message = ParseHubMessage(record);
    } catch (const std::exception& e) {
        EndSession(current, fmt::format("The server sent an invalid hub message: {}", e.what()), true);
        return;
    }
    switch (static_cast<HubMessageType>(message.Type)) {
        case HubMessageType::Invocation:
            if (message.InvocationId) {
                DispatchRequest(current, std::move(message));
            } else {
                DispatchCommand(std::move(message));
            }
            break;
        case HubMessageType::Completion: {
            std::shared_ptr<CallResult> call;
            if (message.InvocationId) {
                std::lock_guard lock(mutex);
                auto found = current->Pending.find(*message.InvocationId);
                if (found != current->Pending.end()) {
                    call = std::move(found->second);
                    current->Pending.erase(found);
                }
            }
            if (!call) {
                HubLog::LogUnknownCompletion(options.Logger);
            } else if (message.Error) {
                Fail(*call, CallOutcome::Failure::Hub, std::move(*message.Error));
            } else {
                Succeed(*call, std::move(message.Result));
            }
            break;
        }
        case HubMessageType::Ping:
            break;
        case HubMessageType::Close:
            EndSession(current,
                       message.Error ? std::optional<std::string>(fmt::format(
                                           "The server closed the connection with an error: {}", *message.Error))
                                     : std::nullopt,
                       message.AllowReconnect);
            break;
        case HubMessageType::StreamInvocation:
            if (message.InvocationId) {
                Enqueue(current, Outgoing{FormatCompletionError(*message.InvocationId,
                                                                "Streaming is not supported by this client."),
                                          nullptr, false});
            }
            break;
        case HubMessageType::StreamItem:
        case HubMessageType::CancelInvocation:
            HubLog::LogStreamMessageIgnored(options.Logger);
            break;
        default:
            // Newer protocol messages (acknowledgements, sequences) are optional for a client.
            break;
    }
}

void HubConnection::Impl::DispatchCommand(HubMessage message) {
    HubCommandHandler handler;
    {
        std::lock_guard lock(mutex);
        if (auto found = commandHandlers.find(message.Target); found != commandHandlers.end()) {
            handler = found->second;
        }
    }
    if (!handler) {
        HubLog::LogNoHandler(options.Logger, message.Target);
        return;
    }
    auto self = shared_from_this();
    {
        std::lock_guard lock(mutex);
        ++serverCallsInFlight;
    }
    VELMORANT_STAGE("command posted");
    // The receive loop goes back to its socket at once: an idle queue takes the command on this
    // thread once it has, instead of waking another (a keystroke's way to its terminal).
    const bool posted = commands->Post(
        [self, handler = std::move(handler), target = std::move(message.Target),
         arguments = std::move(message.Arguments)]() { return RunCommandAsync(self, handler, target, arguments); },
        Async::Wake::Deferred);
    if (!posted) {
        ServerCallDone();
    }
}

asio::awaitable<void> HubConnection::Impl::RunCommandAsync(std::shared_ptr<Impl> self, HubCommandHandler handler,
                                                           std::string target, HubArguments arguments) {
    VELMORANT_STAGE("command dispatched");
    try {
        auto work = handler(std::move(arguments));
        co_await std::move(work);
    } catch (const std::exception& e) {
        HubLog::LogCommandFailed(self->options.Logger, std::current_exception(), target);
    }
    self->ServerCallDone();
}

void HubConnection::Impl::DispatchRequest(const std::shared_ptr<Session>& current, HubMessage message) {
    HubRequestHandler handler;
    {
        std::lock_guard lock(mutex);
        if (auto found = requestHandlers.find(message.Target); found != requestHandlers.end()) {
            handler = found->second;
        }
    }
    if (!handler) {
        Enqueue(current,
                Outgoing{FormatCompletionError(*message.InvocationId,
                                               fmt::format("The client has no handler for '{}'.", message.Target)),
                         nullptr, false});
        return;
    }
    {
        std::lock_guard lock(mutex);
        ++serverCallsInFlight;
    }
    asio::co_spawn(executor,
                   RunRequestAsync(shared_from_this(), current, std::move(handler), std::move(*message.InvocationId),
                                   std::move(message.Target), std::move(message.Arguments)),
                   asio::detached);
}

asio::awaitable<void> HubConnection::Impl::RunRequestAsync(std::shared_ptr<Impl> self, std::shared_ptr<Session> current,
                                                           HubRequestHandler handler, std::string id,
                                                           std::string target, HubArguments arguments) {
    std::string frame;
    try {
        auto work = handler(std::move(arguments));
        auto result = co_await std::move(work);
        frame = FormatCompletionResult(id, result);
    } catch (const std::exception& e) {
        HubLog::LogRequestFailed(self->options.Logger, std::current_exception(), target);
        frame = FormatCompletionError(id, e.what());
    }
    self->Enqueue(current, Outgoing{std::move(frame), nullptr, false});
    self->ServerCallDone();
}

asio::awaitable<RawJson> HubConnection::Impl::Call(std::string method, HubArguments arguments, CancelToken token,
                                                   bool expectsResult, QueuePlace place) {
    auto call = std::make_shared<CallResult>();
    std::string id;
    if (expectsResult) {
        id = std::to_string(nextInvocationId.fetch_add(1) + 1);
    }
    auto frame = FormatInvocation(expectsResult ? &id : nullptr, method, arguments);
    Outgoing item{std::move(frame), expectsResult ? nullptr : call, false};
    std::shared_ptr<RoomWait> deferred;
    std::shared_ptr<Session> current;
    CallRefusal refusal = CallRefusal::None;
    Async::Wakeup writer;
    if (token.IsCancellationRequested()) {
        refusal = CallRefusal::Cancelled;
    } else {
        std::lock_guard lock(mutex);
        if (disposed) {
            refusal = CallRefusal::Disposed;
        } else if (state != HubConnectionState::Connected || !session || session->Ended) {
            refusal = CallRefusal::NotConnected;
        } else {
            current = session;
            if (expectsResult) {
                current->Pending.emplace(id, call);
            }
            const auto size = item.Frame.size();
            if (place == QueuePlace::Ahead) {
                // Bulk senders can keep megabytes waiting for room: a call with a deadline behind
                // them misses it on any link slower than their output.
                item.Ahead = true;
                current->QueuedBytes += size;
                const auto at = std::find_if(current->Writes.begin(), current->Writes.end(),
                                             [](const Outgoing& queued) { return !queued.Ahead; });
                current->Writes.insert(at, std::move(item));
                writer = current->Writer.Take();
            } else if (current->RoomWaiters.Empty() &&  // so a call never overtakes one made before it
                       (current->QueuedBytes == 0 || current->QueuedBytes + size <= options.MaxQueuedSendBytes)) {
                current->QueuedBytes += size;
                current->Writes.push_back(std::move(item));
                writer = current->Writer.Take();
            } else {
                // Takes its place now, so calls keep their order whenever they are awaited.
                deferred = current->RoomWaiters.Join(std::move(item));
            }
        }
    }
    // The caller suspends right after: its thread rings the writer in instead of waking one.
    writer.Resume(Async::Wake::Deferred);
    return AwaitCallAsync(shared_from_this(), std::move(current), std::move(method), std::move(id), std::move(call),
                          refusal, std::move(deferred), std::move(token));
}

asio::awaitable<void> HubConnection::Impl::WaitForRoomAsync(std::shared_ptr<Session> current,
                                                            std::shared_ptr<RoomWait> wait, CancelToken token) {
    // The frame holds both the session and the place for the wait.
    co_await current->RoomWaiters.WaitAsync(mutex, *wait, token);
    std::lock_guard lock(mutex);
    if (!wait->Admitted()) {
        throw HubTransportException(
            current->EndError
                ? fmt::format("The hub connection closed before the call completed: {}", *current->EndError)
                : std::string("The hub connection closed before the call completed."));
    }
}

asio::awaitable<RawJson> HubConnection::Impl::AwaitCallAsync(std::shared_ptr<Impl> self,
                                                             std::shared_ptr<Session> current, std::string method,
                                                             std::string id, std::shared_ptr<CallResult> call,
                                                             CallRefusal refusal, std::shared_ptr<RoomWait> deferred,
                                                             CancelToken token) {
    switch (refusal) {
        case CallRefusal::Cancelled:
            throw OperationCancelledException(token);
        case CallRefusal::Disposed:
            throw HubInvalidOperationException("The hub connection has been disposed.");
        case CallRefusal::NotConnected:
            throw HubNotConnectedException(
                fmt::format("The hub connection is not connected; '{}' was not sent.", method));
        case CallRefusal::None:
            break;
    }
    try {
        if (deferred) {
            co_await self->WaitForRoomAsync(current, std::move(deferred), token);
        }
        auto result = co_await AwaitOutcomeAsync(*call, token);
        co_return result;
    } catch (const OperationCancelledException&) {
        if (!id.empty()) {
            std::lock_guard lock(self->mutex);
            current->Pending.erase(id);
        }
        throw;
    }
}

void HubConnection::Impl::RaiseClosed(std::optional<std::string> error) {
    RaiseWithError(&Impl::closedHandler, std::move(error));
}

void HubConnection::Impl::RaiseReconnecting(std::optional<std::string> error) {
    RaiseWithError(&Impl::reconnectingHandler, std::move(error));
}

void HubConnection::Impl::RaiseWithError(EventHandler Impl::*which, std::optional<std::string> error) {
    EventHandler handler;
    {
        std::lock_guard lock(mutex);
        handler = this->*which;
    }
    if (handler) {
        events->Post([handler = std::move(handler), error] { return handler(MakeError(error)); });
    }
}

void HubConnection::Impl::RaiseReconnected(std::string connectionId) {
    ReconnectedHandler handler;
    {
        std::lock_guard lock(mutex);
        handler = reconnectedHandler;
    }
    if (handler) {
        events->Post([handler = std::move(handler), connectionId] { return handler(connectionId); });
    }
}

}  // namespace Platform::SignalR
