// A tiny HTTP proxy for the tests on 127.0.0.1: CONNECT tunnels to the named host and port; a
// plain request in absolute form is answered by the proxy itself with "proxied!". It records
// every request head it receives. Thread-safe: records sit behind a mutex.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Platform::Http::Testing {

class TestProxy {
public:
    explicit TestProxy(boost::asio::any_io_executor executor);
    ~TestProxy();

    [[nodiscard]] std::uint16_t Port() const;
    [[nodiscard]] std::vector<std::string> RequestHeads() const;
    void Stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace Platform::Http::Testing
