// The Server-Sent Events transport: one GET whose event stream carries the server's records, and
// the client's records as POSTs to the same URL. The stream's request runs on its own strand and
// hands text to the reader through EventStream, whose buffer is guarded by its mutex.
#include "platform/signalr/detail/IHubTransport.hpp"

#include "platform/async/CancelSource.hpp"
#include "platform/async/OneShot.hpp"
#include "platform/async/Waiters.hpp"
#include "platform/async/WithCancel.hpp"
#include "platform/signalr/EventStreamReader.hpp"
#include "platform/signalr/HubErrors.hpp"
#include "platform/signalr/Negotiation.hpp"
#include "platform/signalr/detail/HttpTransportParts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <mutex>

namespace Platform::SignalR::Detail {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Text read from the stream and not yet taken by the reader: beyond it the stream is not read on,
// so a client that stops reading (its calls in flight at their bound) slows the server down.
constexpr std::size_t MaxUnreadStreamBytes = std::size_t{64} << 10;

// What the stream's request shares with the transport; it may outlive the transport by a moment.
struct EventStream {
    EventStream(HubTransportSettings settings, Async::IClock& clock)
        : Settings(std::move(settings)),
          Clock(clock),
          Http(Settings.Executor, Clock, TransportHttpOptions(Settings, 0ms)),
          Reader(Settings.MaxMessageBytes) {}

    HubTransportSettings Settings;
    Async::IClock& Clock;
    // No time-out of its own: the stream lasts as long as the connection.
    Http::HttpClient Http;
    EventStreamReader Reader;  // the request's strand only
    Async::CancelSource Abort;
    // None once the stream's head said 200; otherwise why it did not open.
    Async::OneShot<std::optional<std::string>> Opened;

    std::mutex Mutex;
    std::string Unread;
    bool Ended = false;
    // Why the stream failed; none when the server ended it.
    std::optional<std::string> Failure;
    Async::WaiterSlot ReaderWaiter;
    Async::WaiterSlot Feeder;

    void End(std::optional<std::string> failure) {
        Async::Wakeup reader;
        Async::Wakeup feeder;
        {
            std::lock_guard lock(Mutex);
            if (!Ended) {
                Ended = true;
                Failure = std::move(failure);
            }
            reader = ReaderWaiter.Take();
            feeder = Feeder.Take();
        }
        reader.Resume();
        feeder.Resume();
    }
};

asio::awaitable<void> FeedAsync(std::shared_ptr<EventStream> stream, std::vector<std::string> events) {
    Async::Wakeup reader;
    {
        std::lock_guard lock(stream->Mutex);
        if (stream->Ended) {
            throw HubTransportException("The event stream has ended.");
        }
        for (auto& event : events) {
            stream->Unread += event;
        }
        reader = stream->ReaderWaiter.Take();
    }
    reader.Resume();
    EventStream* shared = stream.get();
    co_await shared->Feeder.WaitAsync(
        shared->Mutex, [shared] { return shared->Ended || shared->Unread.size() < MaxUnreadStreamBytes; },
        stream->Abort.Token());
}

// The head first (a status other than 200 ends the request: the stream never opened), then the
// body's pieces, each parsed and handed over before the next is read.
asio::awaitable<void> SinkAsync(std::shared_ptr<EventStream> stream, int status, std::string reason,
                                std::string_view piece) {
    if (!stream->Opened.IsSet()) {
        if (status != 200) {
            throw Http::HttpStatusException(status, std::move(reason), {});
        }
        stream->Opened.SetValue(std::nullopt);
    }
    std::vector<std::string> events;
    stream->Reader.Append(piece, events);
    if (!events.empty()) {
        co_await FeedAsync(std::move(stream), std::move(events));
    }
}

asio::awaitable<void> RunStreamAsync(std::shared_ptr<EventStream> stream, std::string url) {
    std::optional<std::string> failure;
    try {
        auto request = TransportRequest("GET", std::move(url), stream->Settings);
        request.Headers.Set("Accept", "text/event-stream");
        request.Headers.Set("Cache-Control", "no-cache");
        request.StreamBody = [stream](const Http::HttpResponse& head, std::string_view piece) {
            return SinkAsync(stream, head.StatusCode, head.ReasonPhrase, piece);
        };
        co_await stream->Http.SendAsync(std::move(request), stream->Abort.Token());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    stream->Opened.SetValue(failure.value_or("The server ended the event stream before it opened."));
    stream->End(std::move(failure));
}

class ServerSentEventsTransport final : public IHubTransport {
public:
    ServerSentEventsTransport(HubTransportSettings settings, Async::IClock& clock)
        : strand_(asio::make_strand(settings.Executor)),
          posts_(settings.Executor, clock, TransportHttpOptions(settings, Http::DefaultTimeout)),
          stream_(std::make_shared<EventStream>(std::move(settings), clock)) {}

    ~ServerSentEventsTransport() override { Abort(); }

    HubTransportType Type() const override { return HubTransportType::ServerSentEvents; }

    asio::any_io_executor Executor() const override { return strand_; }

    asio::awaitable<void> StartAsync(std::string hubUrl, std::string connectionToken) override {
        url_ = TransportUrl(hubUrl, connectionToken);
        auto stream = stream_;
        asio::co_spawn(stream->Settings.Executor, RunStreamAsync(stream, url_), asio::detached);
        std::optional<std::string> failure;
        try {
            failure = co_await Async::WithTimeoutAsync(
                [&](Async::CancelToken bounded) { return stream->Opened.WaitAsync(bounded); },
                stream->Settings.StartTimeout, stream->Clock,
                [&] {
                    return HubTransportTimeoutException(fmt::format(
                        "The server did not open it within {} s.",
                        std::chrono::duration_cast<std::chrono::seconds>(stream->Settings.StartTimeout).count()));
                },
                {});
        } catch (const HubTransportTimeoutException&) {
            Abort();
            throw;
        }
        if (failure) {
            Abort();
            throw HubTransportException(*failure);
        }
    }

    asio::awaitable<void> SendAsync(std::string text) override {
        auto stream = stream_;
        co_await PostTextAsync(posts_, url_, stream->Settings, std::move(text), stream->Clock, stream->Abort.Token());
    }

    asio::awaitable<std::optional<std::string>> ReceiveAsync() override {
        auto stream = stream_;
        EventStream* shared = stream.get();
        for (;;) {
            std::string text;
            bool ended = false;
            std::optional<std::string> failure;
            Async::Wakeup feeder;
            // No token: End() always wakes the reader.
            co_await shared->ReaderWaiter.WaitAsync(shared->Mutex, [&, shared] {
                if (!shared->Unread.empty()) {
                    text.swap(shared->Unread);
                    feeder = shared->Feeder.Take();
                    return true;
                }
                if (shared->Ended) {
                    ended = true;
                    failure = shared->Failure;
                    return true;
                }
                return false;
            });
            feeder.Resume();
            if (!text.empty()) {
                co_return std::move(text);
            }
            if (ended) {
                if (failure) {
                    throw std::runtime_error(*failure);
                }
                co_return std::nullopt;
            }
        }
    }

    std::string EndedText() const override { return "The server ended the event stream."; }

    // The protocol's end of the connection: the stream is closed.
    asio::awaitable<void> CloseAsync() override {
        Abort();
        co_return;
    }

    void Abort() override {
        stream_->Abort.Cancel();
        stream_->End(std::string("The event stream was closed by the client."));
    }

private:
    asio::any_io_executor strand_;
    // Sends keep the platform's default time-out.
    Http::HttpClient posts_;
    std::shared_ptr<EventStream> stream_;
    std::string url_;  // set by StartAsync, before any send
};

}  // namespace

std::shared_ptr<IHubTransport> MakeServerSentEventsTransport(HubTransportSettings settings, Async::IClock& clock) {
    return std::make_shared<ServerSentEventsTransport>(std::move(settings), clock);
}

}  // namespace Platform::SignalR::Detail
