// An HTTP and WebSocket server for the client tests, plain or TLS, on 127.0.0.1. It answers HTTP
// through a callback and runs a scripted WebSocket echo. Records what it saw behind a mutex.
#pragma once

#include "platform/http/HttpHeaders.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Http::Testing {

struct TestRequest {
    std::string Method;
    std::string Target;
    HttpHeaders Headers;
    std::string Body;
};

struct TestReply {
    int Status = 200;  // 0: never answer, keep the connection open
    HttpHeaders Headers;
    std::string Body;
};

struct TestTls {
    std::string CertFile;
    std::string KeyFile;
};

// WebSocket script, by the text received: "fragments:N" answers one message of N "x" sent in
// N frames; "ping" sends a ping, then "after-ping"; "pongs?" answers "pongs=<count>";
// "close:<code>" closes with that code; "deaf" reads nothing more; anything else is echoed. Target "/reject" refuses
// the upgrade with 401.
class TestServer {
public:
    TestServer(boost::asio::any_io_executor executor, std::optional<TestTls> tls,
               std::function<TestReply(const TestRequest&)> handler = {});
    ~TestServer();

    [[nodiscard]] std::uint16_t Port() const;
    [[nodiscard]] std::vector<TestRequest> Requests() const;
    [[nodiscard]] std::vector<std::string> WebSocketMessages() const;
    // Waits (at most 10 s) until a client's close frame has been handled.
    [[nodiscard]] std::optional<std::uint16_t> WaitForClientCloseCode() const;
    // Closes the listener and every connection.
    void Stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace Platform::Http::Testing
