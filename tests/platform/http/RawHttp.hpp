// A blocking HTTP/1.1 connection for tests that must control every byte on the wire.
// One thread at a time.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "platform/text/Ascii.hpp"

#include <chrono>
#include <cstdint>
#include <poll.h>
#include <string>

namespace Platform::Http::Testing {

struct RawResponse {
    int Status = 0;
    std::string Head;
    std::string Body;
};

class RawHttp {
public:
    explicit RawHttp(std::uint16_t port) : socket_(io_) {
        socket_.connect({boost::asio::ip::address_v4::loopback(), port});
    }

    void Send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

    // Reads one response with a Content-Length body (the server under test always sends one).
    RawResponse Read() {
        auto end = boost::asio::read_until(socket_, boost::asio::dynamic_buffer(buffer_), "\r\n\r\n");
        RawResponse response;
        response.Head = buffer_.substr(0, end);
        buffer_.erase(0, end);
        response.Status = std::stoi(response.Head.substr(9, 3));
        std::size_t length = 0;
        const auto lower = Platform::Text::ToLower(response.Head);
        if (auto at = lower.find("content-length:"); at != std::string::npos) {
            length = std::stoul(lower.substr(at + 15));
        }
        if (buffer_.size() < length) {
            boost::asio::read(socket_, boost::asio::dynamic_buffer(buffer_),
                              boost::asio::transfer_exactly(length - buffer_.size()));
        }
        response.Body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return response;
    }

    // True when the server closed the connection (after any buffered bytes).
    bool ReadsEndOfStream() {
        boost::system::error_code ec;
        char byte;
        if (!buffer_.empty()) {
            return false;
        }
        auto n = socket_.read_some(boost::asio::buffer(&byte, 1), ec);
        return n == 0 && (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset);
    }

    // True when the server has closed the connection within `limit` (after any buffered bytes).
    bool EndsWithin(std::chrono::milliseconds limit) {
        if (!buffer_.empty()) {
            return false;
        }
        pollfd readable{socket_.native_handle(), POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(limit.count())) <= 0) {
            return false;
        }
        return ReadsEndOfStream();
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::string buffer_;
};

}  // namespace Platform::Http::Testing
