// The Long Polling transport: GET polls carry the server's records, POSTs the client's, a DELETE
// ends the connection. Polls and sends use HTTP clients of their own, so a poll the server holds
// never holds a send up. The reader alone touches what the polls leave (pending_, ended_).
#include "platform/signalr/detail/IHubTransport.hpp"

#include "platform/async/CancelSource.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/WithCancel.hpp"
#include "platform/signalr/HubErrors.hpp"
#include "platform/signalr/Negotiation.hpp"
#include "platform/signalr/detail/HttpTransportParts.hpp"

#include <boost/asio/strand.hpp>

#include <fmt/format.h>

namespace Platform::SignalR::Detail {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

long long WholeSeconds(Async::IClock::Duration duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

class LongPollingTransport final : public IHubTransport {
public:
    LongPollingTransport(HubTransportSettings settings, Async::IClock& clock)
        : settings_(std::move(settings)),
          clock_(clock),
          strand_(asio::make_strand(settings_.Executor)),
          polls_(settings_.Executor, clock_, TransportHttpOptions(settings_, 0ms)),
          posts_(settings_.Executor, clock_, TransportHttpOptions(settings_, Http::DefaultTimeout)) {}

    ~LongPollingTransport() override { Abort(); }

    HubTransportType Type() const override { return HubTransportType::LongPolling; }

    asio::any_io_executor Executor() const override { return strand_; }

    // The server answers the first poll at once: the connection is there once it has.
    asio::awaitable<void> StartAsync(std::string hubUrl, std::string connectionToken) override {
        url_ = TransportUrl(hubUrl, connectionToken);
        std::optional<Http::HttpResponse> response = co_await Async::WithTimeoutAsync(
            [&](Async::CancelToken bounded) { return polls_.SendAsync(PollRequest(), bounded); },
            settings_.StartTimeout, clock_,
            [&] {
                return HubTransportTimeoutException(
                    fmt::format("The server did not answer it within {} s.", WholeSeconds(settings_.StartTimeout)));
            },
            abort_.Token());
        if (response->StatusCode == 204) {
            throw HubTransportException("The server ended the connection at once (status 204).");
        }
        response->EnsureSuccessStatusCode();
        pending_ = std::move(response->Body);
    }

    asio::awaitable<void> SendAsync(std::string text) override {
        co_await PostTextAsync(posts_, url_, settings_, std::move(text), clock_, abort_.Token());
    }

    // An empty answer, or a poll past its own bound, is polled again at once; only 204 means the
    // server ended the connection.
    asio::awaitable<std::optional<std::string>> ReceiveAsync() override {
        if (!pending_.empty()) {
            co_return std::exchange(pending_, std::string());
        }
        while (!ended_) {
            auto bound = Async::CancelSource::CreateLinked({abort_.Token()});
            bound.CancelAfter(settings_.LongPollTimeout, clock_);
            std::optional<Http::HttpResponse> response;
            try {
                response = co_await polls_.SendAsync(PollRequest(), bound.Token());
            } catch (const Async::OperationCancelledException&) {
                if (abort_.IsCancellationRequested()) {
                    throw;
                }
            }
            if (!response) {
                continue;
            }
            if (response->StatusCode == 204) {
                ended_ = true;
                break;
            }
            if (!response->IsSuccessStatusCode()) {
                throw HubTransportException(
                    fmt::format("The server answered a poll with status {}.", response->StatusCode));
            }
            if (!response->Body.empty()) {
                co_return std::move(response->Body);
            }
        }
        co_return std::nullopt;
    }

    std::string EndedText() const override { return "The server ended the long-polling connection (status 204)."; }

    // The protocol's end of the connection; the server answers the held poll with 204.
    asio::awaitable<void> CloseAsync() override {
        auto request = TransportRequest("DELETE", url_, settings_);
        co_await posts_.SendAsync(std::move(request), abort_.Token());
    }

    void Abort() override { abort_.Cancel(); }

private:
    Http::HttpRequest PollRequest() const { return TransportRequest("GET", url_, settings_); }

    HubTransportSettings settings_;
    Async::IClock& clock_;
    asio::any_io_executor strand_;
    // No time-out of its own: each poll has its bound (LongPollTimeout).
    Http::HttpClient polls_;
    Http::HttpClient posts_;
    Async::CancelSource abort_;
    std::string url_;  // set by StartAsync, before any other call
    std::string pending_;
    bool ended_ = false;
};

}  // namespace

std::shared_ptr<IHubTransport> MakeLongPollingTransport(HubTransportSettings settings, Async::IClock& clock) {
    return std::make_shared<LongPollingTransport>(std::move(settings), clock);
}

}  // namespace Platform::SignalR::Detail
