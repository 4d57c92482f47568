// The inside of HubConnection, shared by its source files: the session record, the call's outcome
// and the Impl with its state machine. One mutex (Impl::mutex) guards the state and, per
// session, the write queue, the writer's doorbell and the pending invocations.
#pragma once

#include "platform/async/AwaitAbandonable.hpp"
#include "platform/async/CancelSource.hpp"
#include "platform/async/OneShot.hpp"
#include "platform/async/SerialWorkQueue.hpp"
#include "platform/async/Waiters.hpp"
#include "platform/http/HttpClient.hpp"
#include "platform/log/ExceptionText.hpp"
#include "platform/signalr/HubConnection.hpp"
#include "platform/signalr/HubMessage.hpp"
#include "platform/signalr/Negotiation.hpp"
#include "platform/signalr/detail/IHubTransport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace Platform::SignalR::Detail {

namespace asio = boost::asio;
using Async::CancelSource;
using Async::CancelToken;
using Async::IClock;
using Json::RawJson;

// A negotiation may point elsewhere; a loop of redirects must end.
constexpr int MaxNegotiateRedirects = 100;
// Queued messages are joined into frames of about this size.
constexpr std::size_t MaxBatchBytes = std::size_t{64} << 10;

inline std::string Describe(const std::exception_ptr& error) { return Log::ExceptionMessage(error); }

inline long long Seconds(IClock::Duration duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

inline IClock::Duration::rep Stamp(IClock& clock) { return clock.Now().time_since_epoch().count(); }

inline IClock::TimePoint FromStamp(IClock::Duration::rep stamp) { return IClock::TimePoint(IClock::Duration(stamp)); }

// A call's outcome: its value, or a failure kept as its kind and text and raised as a new
// exception where the call is awaited, so no exception object is shared between threads.
struct CallOutcome {
    enum class Failure { None, Hub, Transport };
    RawJson Value;
    Failure Kind = Failure::None;
    std::string Text;
};

using CallResult = Async::OneShot<CallOutcome>;
using Async::Wake;

// The call's answer from the receive loop, which goes straight back to its read: the caller resumes
// on that thread instead of waking another.
inline bool Succeed(CallResult& call, RawJson value) {
    return call.SetValue(CallOutcome{std::move(value), CallOutcome::Failure::None, {}}, Wake::Deferred);
}

inline bool Fail(CallResult& call, CallOutcome::Failure kind, std::string text) {
    return call.SetValue(CallOutcome{{}, kind, std::move(text)}, Wake::Deferred);
}

// The caller keeps the result alive until the wait returns.
inline asio::awaitable<RawJson> AwaitOutcomeAsync(CallResult& call, CancelToken token) {
    auto outcome = co_await call.WaitAsync(std::move(token));
    if (outcome.Kind == CallOutcome::Failure::Hub) {
        throw HubException(outcome.Text);
    }
    if (outcome.Kind == CallOutcome::Failure::Transport) {
        throw HubTransportException(outcome.Text);
    }
    co_return std::move(outcome.Value);
}

// Runs an HTTP-layer operation in the background and waits for it under the token. A cancelled
// wait leaves the operation to finish on its own (its own time-out bounds it) instead of
// cancelling it through Asio's slots, whose co_spawn forwarding can outlive the operation. A
// failure comes back as a transport failure with the prefix.
template <class T, class Start>
asio::awaitable<T> AwaitAbandonableAsync(asio::any_io_executor executor, CancelToken token, std::string failurePrefix,
                                         Start start) {
    auto work = [start = std::move(start), failurePrefix = std::move(failurePrefix)]() mutable -> asio::awaitable<T> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await start();
            } else {
                co_return co_await start();
            }
        } catch (const std::exception& e) {
            throw HubTransportException(failurePrefix + e.what());
        }
    };
    // Made outside the co_await: g++ 12 may destroy a co_await's temporaries twice, which the
    // shared_ptrs the work holds do not survive.
    auto waiting = Async::AwaitAbandonableAsync(std::move(executor), std::move(work), std::move(token));
    co_return co_await std::move(waiting);
}

struct Outgoing {
    std::string Frame;
    // Settled once the frame is written (sends); null for invocations and the client's own frames.
    std::shared_ptr<CallResult> Written;
    // The stop's marker: everything queued before it is written, then the closing handshake.
    bool Close = false;
    // Queued with QueuePlace::Ahead: later such messages go behind it, everything else after.
    bool Ahead = false;
};

// Calls waiting for room in the write queue; a place is admitted when its item enters the queue.
using RoomLine = Async::WaiterLine<Outgoing>;
using RoomWait = RoomLine::Place;

// One physical connection, from a completed handshake until it ends.
struct Session {
    Session(std::shared_ptr<IHubTransport> transport, std::size_t maxMessageBytes)
        : Transport(std::move(transport)), Splitter(maxMessageBytes) {}

    std::shared_ptr<IHubTransport> Transport;
    std::string ConnectionId;
    RecordSplitter Splitter;  // the handshake, then the receive loop
    CancelSource Stop;        // fires when the session ends
    Async::CancelRegistration AbortOnStop;
    std::atomic<IClock::Duration::rep> LastSent{0};
    std::atomic<IClock::Duration::rep> LastReceived{0};
    std::shared_ptr<Async::OneShot<void>> WriterDone = std::make_shared<Async::OneShot<void>>();
    std::shared_ptr<Async::OneShot<void>> TimerDone = std::make_shared<Async::OneShot<void>>();

    // Guarded by Impl::mutex.
    std::deque<Outgoing> Writes;
    // Of the frames in Writes, against MaxQueuedSendBytes.
    std::size_t QueuedBytes = 0;
    // Calls made while the queue was full, in call order; the writer admits them as room frees.
    RoomLine RoomWaiters;
    Async::WaiterSlot Writer;
    // The receive loop, parked while the client holds too much (see HasReadRoom).
    Async::WaiterSlot Reader;
    std::unordered_map<std::string, std::shared_ptr<CallResult>> Pending;
    bool Ended = false;
    // Why it ended, as text: events raise it as a new exception on their own thread.
    std::optional<std::string> EndError;
    bool Reconnect = true;
};

struct Negotiation {
    // The hub URL the negotiation ended at, after redirects.
    std::string Url;
    std::optional<std::string> AccessToken;
    NegotiateEndpoint Endpoint;
};

}  // namespace Platform::SignalR::Detail

namespace Platform::SignalR {

struct HubConnection::Impl : std::enable_shared_from_this<Impl> {
    using EventHandler = std::function<boost::asio::awaitable<void>(std::exception_ptr)>;
    using ReconnectedHandler = std::function<boost::asio::awaitable<void>(std::string)>;
    using Session = Detail::Session;
    using Outgoing = Detail::Outgoing;
    using CallResult = Detail::CallResult;
    using RoomWait = Detail::RoomWait;
    using RawJson = Json::RawJson;
    using CancelToken = Async::CancelToken;
    using CancelSource = Async::CancelSource;
    template <class T>
    using awaitable = boost::asio::awaitable<T>;

    Impl(boost::asio::any_io_executor executor, Async::IClock& clock, HubConnectionOptions options);

    // Connecting (HubConnectionConnect.cpp).
    awaitable<Detail::Negotiation> NegotiateAsync(std::optional<std::string> accessToken, CancelToken token);
    // Under the negotiation's time-out.
    awaitable<Detail::Negotiation> NegotiateWithinAsync(std::optional<std::string> accessToken, CancelToken token);
    // Token, negotiation, a transport (the next allowed one when one cannot start, each after a
    // negotiation of its own) and handshake; the session's loops are not started yet.
    awaitable<std::shared_ptr<Session>> ConnectOnceAsync(CancelToken token);
    // The started transport's handshake under its time-out.
    awaitable<std::shared_ptr<Session>> HandshakeAsync(std::shared_ptr<Detail::IHubTransport> transport,
                                                       std::string connectionId, CancelToken token);

    // Lifecycle and reconnect (HubConnectionLifecycle.cpp).
    awaitable<void> StartAsync(CancelToken token);
    awaitable<void> StopAsync();
    awaitable<void> DisposeAsync();
    // Without waiting: for the owner's destructor.
    void Shutdown();
    void StartLoops(const std::shared_ptr<Session>& current);
    // First caller wins: records why the session ended, stops its loops, fails what waits on it.
    void EndSession(const std::shared_ptr<Session>& current, std::optional<std::string> error, bool reconnect);
    // After all three loops of a session have ended: reconnect or close.
    static awaitable<void> AfterSessionAsync(std::shared_ptr<Impl> self, std::shared_ptr<Session> ended);
    awaitable<void> ReconnectAsync(std::shared_ptr<CancelSource> cancel, std::optional<std::string> lastError);

    // The session's loops (HubSessionLoops.cpp).
    static awaitable<void> ReceiveLoopAsync(std::shared_ptr<Impl> self, std::shared_ptr<Session> current);
    static awaitable<void> WriterLoopAsync(std::shared_ptr<Impl> self, std::shared_ptr<Session> current);
    static awaitable<void> TimerLoopAsync(std::shared_ptr<Impl> self, std::shared_ptr<Session> current);
    // The client's own frames (answers, pings, the close marker): never wait for room but count
    // against it. False when the session has ended: the frame is dropped.
    bool Enqueue(const std::shared_ptr<Session>& current, Outgoing item);
    // Under mutex, after the writer took frames: admits waiting calls into the room freed, in
    // order. The waiters (calls and the reader) to resume outside the lock are added to `wake`.
    void AdmitWaitersLocked(Session& current, std::vector<Async::Wakeup>& wake);
    // Under mutex: whether the receive loop may take the next record.
    bool HasReadRoomLocked(const Session& current) const;
    bool HasReadRoom(const Session& current) const;
    // Suspends the receive loop until HasReadRoom; raises when the session ends meanwhile.
    awaitable<void> WaitForReadRoomAsync(std::shared_ptr<Session> current);
    // A server call is done (its answer, if any, is queued): may wake the reader.
    void ServerCallDone();

    // Dispatch of incoming messages and outgoing calls (HubConnectionDispatch.cpp).
    void HandleRecord(const std::shared_ptr<Session>& current, const std::string& record);
    void DispatchCommand(HubMessage message);
    static awaitable<void> RunCommandAsync(std::shared_ptr<Impl> self, HubCommandHandler handler, std::string target,
                                           HubArguments arguments);
    void DispatchRequest(const std::shared_ptr<Session>& current, HubMessage message);
    // The answer goes to the connection the request came on; it is dropped when that one ended.
    static awaitable<void> RunRequestAsync(std::shared_ptr<Impl> self, std::shared_ptr<Session> current,
                                           HubRequestHandler handler, std::string id, std::string target,
                                           HubArguments arguments);
    awaitable<RawJson> Call(std::string method, HubArguments arguments, CancelToken token, bool expectsResult,
                            QueuePlace place);
    // Raised where the call is awaited, as the caller's thread may not be that one.
    enum class CallRefusal { None, Cancelled, Disposed, NotConnected };
    // `deferred`: the message found the queue full and waits for room here first.
    static awaitable<RawJson> AwaitCallAsync(std::shared_ptr<Impl> self, std::shared_ptr<Session> current,
                                             std::string method, std::string id, std::shared_ptr<CallResult> call,
                                             CallRefusal refusal, std::shared_ptr<Detail::RoomWait> deferred,
                                             CancelToken token);
    // Until the writer admitted the call; a cancelled wait takes it out of the line unsent.
    awaitable<void> WaitForRoomAsync(std::shared_ptr<Session> current, std::shared_ptr<Detail::RoomWait> wait,
                                     CancelToken token);
    void RaiseClosed(std::optional<std::string> error);
    void RaiseReconnecting(std::optional<std::string> error);
    void RaiseReconnected(std::string connectionId);
    void RaiseWithError(EventHandler Impl::*which, std::optional<std::string> error);

    boost::asio::any_io_executor executor;
    HubConnectionOptions options;
    Async::IClock& clock;
    Http::HttpClient http;
    std::shared_ptr<Async::SerialWorkQueue> commands;
    std::shared_ptr<Async::SerialWorkQueue> events;
    std::atomic<std::uint64_t> nextInvocationId{0};

    mutable std::mutex mutex;
    HubConnectionState state = HubConnectionState::Disconnected;
    bool disposed = false;
    bool stopping = false;
    std::shared_ptr<Session> session;
    // Server calls queued or running, across sessions (the command queue outlives them).
    std::size_t serverCallsInFlight = 0;
    std::shared_ptr<CancelSource> connectCancel;
    // Settled when a started connection is Disconnected again.
    std::shared_ptr<Async::OneShot<void>> runDone;
    std::unordered_map<std::string, HubCommandHandler> commandHandlers;
    std::unordered_map<std::string, HubRequestHandler> requestHandlers;
    EventHandler closedHandler;
    EventHandler reconnectingHandler;
    ReconnectedHandler reconnectedHandler;
};

}  // namespace Platform::SignalR
