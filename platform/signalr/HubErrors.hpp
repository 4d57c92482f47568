// The failures of the hub client, one type per kind a caller must tell apart. Cancellation is the
// platform's OperationCancelledException. Plain value types; safe to copy and throw across threads.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/async/TimeoutException.hpp"

namespace Platform::SignalR {

// The server answered an invocation with an error; what() is the server's text, unchanged.
class HubException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The call was made while the connection was not connected; nothing was sent.
class HubNotConnectedException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The connection failed or was lost: negotiation, WebSocket, handshake, time-out, a server close,
// a malformed message. A call under way when it happened fails with this. The runtime_error is
// shared with the time-out category, so each form builds it itself.
class HubTransportException : public virtual std::runtime_error {
public:
    explicit HubTransportException(const std::string& message) : std::runtime_error(message) {}

protected:
    struct Derived {};
    explicit HubTransportException(Derived) : std::runtime_error(std::string()) {}
};

// The server did not answer a step of the connection (negotiation, transport start, handshake)
// within its bound: a lost connection and a time-out alike.
class HubTransportTimeoutException : public HubTransportException, public Async::TimeoutException {
public:
    explicit HubTransportTimeoutException(const std::string& message)
        : std::runtime_error(message),
          HubTransportException(HubTransportException::Derived{}),
          Async::TimeoutException(Async::TimeoutException::Derived{}) {}
};

// Start while not disconnected, or any use after dispose.
class HubInvalidOperationException : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

}  // namespace Platform::SignalR
