// A minimal SignalR hub on 127.0.0.1 for the hub client's tests: negotiate answers from a
// callback, the three transports (the WebSocket upgrade, the event stream with its POSTs, long
// polls with their POSTs and DELETE), the JSON handshake, and a blocking per-connection API for the
// test to read records and write frames. Thread-safe; its I/O runs on one thread of its own.
#pragma once

#include "platform/signalr/HubTransportType.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Platform::SignalR::Testing {

using namespace std::chrono_literals;

struct StubRequest {
    std::string Method;
    std::string Target;
    std::string Authorization;  // empty when absent

    bool operator==(const StubRequest&) const = default;
};

struct StubReply {
    int Status = 200;  // 0: never answer, hold the request until the client leaves
    std::string Body;
};

// Deaf: answers the handshake, then reads nothing more (a peer that never finishes a close; over
// HTTP, sends are held unanswered).
// SilentUpgrade: reads the WebSocket upgrade and never answers it, holding the connection open.
enum class HandshakeMode { Answer, Error, Silent, Deaf, SilentUpgrade };

// One connection past its transport's start: a WebSocket, an event stream or a series of polls.
class StubPeer {
public:
    virtual ~StubPeer() = default;
    // The next record, without its separator; pings skipped unless asked for. None once closed or
    // after the time-out.
    virtual std::optional<std::string> Receive(std::chrono::milliseconds timeout = 10s, bool includePings = false) = 0;
    // One WebSocket text frame, one event or one poll's worth, as given (records must carry their
    // separators). Over long polling, text sent before the next poll joins its answer.
    virtual void SendFrame(std::string text) = 0;
    // Event stream only: these bytes into the stream as they stand, event syntax and all.
    virtual void SendRaw(std::string bytes) { (void)bytes; }
    // Sends a record with its separator.
    void Send(const std::string& record) { SendFrame(record + '\x1e'); }
    // Closes the TCP connection without a closing handshake (the held poll's, over long polling,
    // whose id is forgotten then).
    virtual void Drop() = 0;
    // Long polling only: the held poll, or the next, is answered 204 (the server ended it).
    virtual void EndPolls() {}
    // Long polling: the polls received, the first included.
    virtual int PollCount() const { return 0; }
    // True once the client closed (its close, the stream closed, a DELETE) or the connection dropped.
    virtual bool WaitClosed(std::chrono::milliseconds timeout = 10s) = 0;
    virtual int PingCount() const = 0;
    // A Deaf peer starts reading now (what queued up meanwhile arrives in order).
    virtual void StartReading() = 0;
    HubTransportType Transport = HubTransportType::WebSockets;
    // The transport's start: the upgrade, the stream's GET, the first poll.
    StubRequest Upgrade;
    std::string Accept;  // of the start
    std::string HandshakeRequest;
};

class HubStub {
public:
    HubStub();
    ~HubStub();
    HubStub(const HubStub&) = delete;
    HubStub& operator=(const HubStub&) = delete;

    [[nodiscard]] std::uint16_t Port() const;
    // "http://127.0.0.1:<port><path>"
    [[nodiscard]] std::string Url(const std::string& path = "/hub") const;

    // Answers every POST whose path ends in "/negotiate". Default: the transports of SetTransports
    // offered, a fresh connection token per call.
    void SetNegotiate(std::function<StubReply(const StubRequest&)> handler);
    // What the default negotiation offers, in this order. Default: WebSockets alone, so a test of
    // one transport sees no fallback.
    void SetTransports(std::vector<HubTransportType> offered);
    void SetHandshake(HandshakeMode mode, std::string error = {});
    // The next `count` starts of `transport` (upgrades, stream GETs, first polls) are answered with
    // `status`. A connection token is spent by its first start either way: a second start with it,
    // over any transport, gets 404.
    void RefuseStarts(HubTransportType transport, std::size_t count, int status = 400);
    // An empty poll held this long is answered 200 with no body. Default: held until there is
    // something to answer.
    void SetPollHold(std::chrono::milliseconds hold);
    [[nodiscard]] std::vector<StubRequest> Requests() const;
    [[nodiscard]] std::size_t NegotiateCount() const;
    // Unanswered negotiations whose client still holds its connection.
    [[nodiscard]] std::size_t HeldNegotiations() const;

    // The next connection past its upgrade (and the handshake, unless it is Silent).
    std::shared_ptr<StubPeer> NextPeer(std::chrono::milliseconds timeout = 10s);

    static std::string DefaultNegotiateBody(const std::string& token,
                                            const std::vector<HubTransportType>& offered = {
                                                HubTransportType::WebSockets, HubTransportType::LongPolling});

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace Platform::SignalR::Testing
