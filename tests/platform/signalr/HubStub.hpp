// A minimal SignalR hub on 127.0.0.1 for the hub client's tests: negotiate answers from a
// callback, the WebSocket upgrade, the JSON handshake, and a blocking per-connection API for the
// test to read records and write frames. Thread-safe; its I/O runs on one thread of its own.
#pragma once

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
    std::string Authorization; // empty when absent

    bool operator==(const StubRequest&) const = default;
};

struct StubReply {
    int Status = 200; // 0: never answer, hold the request until the client leaves
    std::string Body;
};

// Deaf: answers the handshake, then reads nothing more (a peer that never finishes a close).
// SilentUpgrade: reads the WebSocket upgrade and never answers it, holding the connection open.
enum class HandshakeMode { Answer, Error, Silent, Deaf, SilentUpgrade };

// One accepted WebSocket connection.
class StubPeer {
public:
    virtual ~StubPeer() = default;
    // The next record, without its separator; pings skipped unless asked for. None once closed or
    // after the time-out.
    virtual std::optional<std::string> Receive(std::chrono::milliseconds timeout = 10s, bool includePings = false) = 0;
    // One WebSocket text frame, as given (records must carry their separators).
    virtual void SendFrame(std::string text) = 0;
    // Sends a record with its separator.
    void Send(const std::string& record) { SendFrame(record + '\x1e'); }
    // Closes the TCP connection without a closing handshake.
    virtual void Drop() = 0;
    // True once the client closed or the connection dropped.
    virtual bool WaitClosed(std::chrono::milliseconds timeout = 10s) = 0;
    virtual int PingCount() const = 0;
    // A Deaf peer starts reading now (what queued up meanwhile arrives in order).
    virtual void StartReading() = 0;
    StubRequest Upgrade;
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

    // Answers every POST whose path ends in "/negotiate". Default: WebSockets offered, a fresh
    // connection token per call.
    void SetNegotiate(std::function<StubReply(const StubRequest&)> handler);
    void SetHandshake(HandshakeMode mode, std::string error = {});
    // The next `count` WebSocket upgrades are answered with `status` and no upgrade.
    void RefuseUpgrades(std::size_t count, int status = 400);
    [[nodiscard]] std::vector<StubRequest> Requests() const;
    [[nodiscard]] std::size_t NegotiateCount() const;
    // Unanswered negotiations whose client still holds its connection.
    [[nodiscard]] std::size_t HeldNegotiations() const;

    // The next connection past its upgrade (and the handshake, unless it is Silent).
    std::shared_ptr<StubPeer> NextPeer(std::chrono::milliseconds timeout = 10s);

    static std::string DefaultNegotiateBody(const std::string& token);

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace Platform::SignalR::Testing
