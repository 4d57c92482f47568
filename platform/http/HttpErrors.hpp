// The exception types of the HTTP layer, one per kind of failure a caller must tell apart.
// Plain value types; safe to copy and throw across threads.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/async/TimeoutException.hpp"

namespace Platform::Http {

// Any failure of the HTTP layer; catch this to treat every kind alike. The runtime_error is shared
// with the time-out category (see TimeoutException.hpp), so each form builds it itself.
class HttpException : public virtual std::runtime_error {
public:
    explicit HttpException(const std::string& message) : std::runtime_error(message) {}

protected:
    struct Derived {};
    explicit HttpException(Derived) : std::runtime_error(std::string()) {}
};

// The request never got a complete answer: refused or lost connection, a name that does not
// resolve, a failed TLS handshake or certificate check, a malformed answer. Worth a retry.
class HttpRequestException : public HttpException {
public:
    explicit HttpRequestException(const std::string& message) : std::runtime_error(message), HttpException(Derived{}) {}
};

// The client's own time-out ran out before the answer was complete; a time-out as well.
class HttpTimeoutException : public HttpException, public Async::TimeoutException {
public:
    explicit HttpTimeoutException(const std::string& message)
        : std::runtime_error(message),
          HttpException(HttpException::Derived{}),
          Async::TimeoutException(Async::TimeoutException::Derived{}) {}
};

// The server answered with a status outside 200 to 299 where success was required.
class HttpStatusException : public HttpException {
public:
    HttpStatusException(int statusCode, std::string reason, std::string body)
        : std::runtime_error(MakeMessage(statusCode, reason)),
          HttpException(Derived{}),
          StatusCode(statusCode),
          ReasonPhrase(std::move(reason)),
          Body(std::move(body)) {}

    int StatusCode;
    std::string ReasonPhrase;
    std::string Body;

private:
    static std::string MakeMessage(int statusCode, const std::string& reason) {
        auto text = "Response status code does not indicate success: " + std::to_string(statusCode);
        if (!reason.empty()) {
            text += " (" + reason + ")";
        }
        return text + ".";
    }
};

// Binding a listening socket failed because the port is taken.
class AddressInUseException : public HttpException {
public:
    explicit AddressInUseException(const std::string& message, int errorNumber)
        : std::runtime_error(message), HttpException(Derived{}), ErrorNumber(errorNumber) {}
    int ErrorNumber;
};

}  // namespace Platform::Http
