// The fake server's transport and lifetime: the listener, HTTP keep-alive with its routing to the
// hub, REST and control sources, the waits on the records, and stopping. Thread-safety: see
// FakeTessarineServer.hpp; everything here runs on the strand except the public members.
#include "fake-server/FakeServerImpl.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace Velmorant::Tests::FakeServer {
namespace websocket = boost::beast::websocket;

namespace {
constexpr std::size_t MaxRequestBodyBytes = std::size_t{16} << 20;
constexpr auto HttpReadTimeout = 30s;
constexpr auto StopTimeout = 10s;
}  // namespace

// --- Wire helpers.

std::string PercentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            auto hex = std::string(text.substr(i + 1, 2));
            char* end = nullptr;
            auto value = std::strtol(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 2) {
                out.push_back(static_cast<char>(value));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
    return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (PercentDecode(pair.substr(0, eq)) == name) {
            return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::optional<std::string> BearerOf(const Platform::Http::HttpHeaders& headers) {
    auto value = headers.TryGet("Authorization");
    constexpr std::string_view Prefix = "Bearer ";
    if (!value || value->size() < Prefix.size() || value->compare(0, Prefix.size(), Prefix) != 0) {
        return std::nullopt;
    }
    return value->substr(Prefix.size());
}

std::string Frame(const json::value& message) { return json::serialize(message) + RecordSeparator; }

json::value ParseRaw(const std::string& text) {
    boost::system::error_code ec;
    auto value = json::parse(text, ec);
    if (ec) {
        throw std::invalid_argument("not JSON: " + text);
    }
    return value;
}

json::array ToArray(const std::vector<std::string>& raw) {
    json::array array;
    for (const auto& item : raw) {
        array.push_back(ParseRaw(item));
    }
    return array;
}

Response MakeResponse(const Request& request, int status, std::string body, std::string contentType) {
    Response response{static_cast<http::status>(status), request.version()};
    response.set(http::field::content_type, contentType);
    response.body() = std::move(body);
    return response;
}

RestRequest ToRecord(const Request& request, RestEndpoint endpoint, std::string id) {
    RestRequest record;
    record.Endpoint = endpoint;
    record.Method = std::string(request.method_string());
    auto target = std::string(request.target());
    auto q = target.find('?');
    record.Path = target.substr(0, q);
    record.Query = q == std::string::npos ? std::string() : target.substr(q + 1);
    record.Id = std::move(id);
    for (const auto& field : request) {
        record.Headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    record.Body = request.body();
    record.At = std::chrono::system_clock::now();
    return record;
}

// --- Plumbing (strand).

FakeTessarineServer::Impl::Impl(asio::any_io_executor executor, FakeTessarineServerOptions options)
    : Strand_(asio::make_strand(executor)), Options(std::move(options)), Acceptor(Strand_) {
    if (Options.Tls) {
        Tls.emplace(ssl::context::tls_server);
        Tls->use_certificate_chain_file(Options.Tls->CertificateFile);
        Tls->use_private_key_file(Options.Tls->KeyFile, ssl::context::pem);
    }
}

void FakeTessarineServer::Impl::Changed() {
    ChangedSignal.notify_all();
    for (auto* timer : Waiters) {
        timer->cancel();
    }
}

void FakeTessarineServer::Impl::RecordProtocolError(std::string text) {
    {
        std::lock_guard lock(Mutex);
        ProtocolErrorRecords.push_back(std::move(text));
    }
    Changed();
}

void FakeTessarineServer::Impl::Spawn(asio::awaitable<void> work) {
    ++ActiveTasks;
    asio::co_spawn(Strand_, std::move(work), [self = shared_from_this()](std::exception_ptr error) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "fake server task failed: %s\n", e.what());
            }
        }
        --self->ActiveTasks;
        self->Changed();
    });
}

asio::awaitable<bool> FakeTessarineServer::Impl::SleepAsync(std::chrono::milliseconds delay) {
    if (delay <= 0ms) {
        co_return !Stopping;
    }
    asio::steady_timer timer(Strand_, delay);
    Sleepers.insert(&timer);
    co_await timer.async_wait(Tuple);
    Sleepers.erase(&timer);
    co_return !Stopping;
}

asio::awaitable<bool> FakeTessarineServer::Impl::WaitUntilAsync(std::function<bool()> done,
                                                                std::chrono::milliseconds timeout) {
    auto deadline = Now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(Mutex);
            if (done()) {
                co_return true;
            }
        }
        if (Now() >= deadline || Stopping) {
            co_return false;
        }
        asio::steady_timer timer(Strand_, deadline);
        Waiters.insert(&timer);
        co_await timer.async_wait(Tuple);
        Waiters.erase(&timer);
    }
}

bool FakeTessarineServer::Impl::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(Mutex);
    return ChangedSignal.wait_for(lock, timeout, done);
}

std::optional<HubCall> FakeTessarineServer::Impl::NthCall(const std::string& method, std::size_t count) const {
    const auto counted = CallCounts.find(method);
    if (count == 0 || counted == CallCounts.end() || counted->second < count) return std::nullopt;
    std::size_t seen = 0;
    for (const auto& call : CallRecords) {
        if (call.Method == method && ++seen == count) {
            return call;
        }
    }
    return std::nullopt;
}

std::vector<HubCall> FakeTessarineServer::Impl::TakeCallsLocked(const std::optional<std::string>& method) {
    std::vector<HubCall> taken;
    std::erase_if(CallRecords, [&](HubCall& call) {
        if (method && call.Method != *method) return false;
        if (--CallCounts[call.Method] == 0) CallCounts.erase(call.Method);
        taken.push_back(std::move(call));
        return true;
    });
    return taken;
}

void FakeTessarineServer::Impl::RecordCallLocked(HubCall call) {
    ++CallCounts[call.Method];
    CallRecords.push_back(std::move(call));
}

void FakeTessarineServer::Impl::ClearRecordsLocked() {
    CallRecords.clear();
    CallCounts.clear();
    RestRecords.clear();
    ProtocolErrorRecords.clear();
    HandshakeCount = 0;
    std::erase_if(ConnectionRecords, [](const HubConnectionRecord& c) { return !c.Open; });
}

void FakeTessarineServer::Impl::Record(RestRequest record) {
    {
        std::lock_guard lock(Mutex);
        RestRecords.push_back(std::move(record));
    }
    Changed();
}

asio::awaitable<Response> FakeTessarineServer::Impl::AnswerScripted(const Request& request, RestAnswer answer) {
    bool running = co_await SleepAsync(answer.Delay);
    if (!running) {
        co_return MakeResponse(request, 503, R"({"error":"server stopping"})");
    }
    auto response = MakeResponse(request, answer.Status, std::move(answer.Body), answer.ContentType);
    for (const auto& [name, value] : answer.Headers.Fields()) {
        response.set(name, value);
    }
    if (answer.TrickleEvery > 0ms) {
        Trickles[&request] = answer.TrickleEvery;
    }
    co_return response;
}

template <class Stream>
asio::awaitable<bool> FakeTessarineServer::Impl::TrickleAsync(Stream& stream, Response& response,
                                                              std::chrono::milliseconds every) {
    // The read time-out armed for the request would otherwise cut a long trickle short.
    beast::get_lowest_layer(stream).expires_never();
    http::response_serializer<http::string_body> serializer(response);
    auto [headError, headBytes] = co_await http::async_write_header(stream, serializer, Tuple);
    if (headError) {
        co_return false;
    }
    const auto& body = response.body();
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (!co_await SleepAsync(every)) {
            co_return false;
        }
        auto [error, written] = co_await asio::async_write(stream, asio::buffer(body.data() + i, 1), Tuple);
        if (error) {
            co_return false;
        }
    }
    co_return true;
}

// --- HTTP (strand).

asio::awaitable<Response> FakeTessarineServer::Impl::RouteAsync(const Request& request) {
    auto target = std::string(request.target());
    auto path = target.substr(0, target.find('?'));
    if (path == NegotiatePath) {
        co_return co_await NegotiateAsync(request);
    }
    if (Options.ControlEndpoints && path.starts_with("/fake/")) {
        co_return co_await ControlAsync(request);
    }
    co_return co_await RestAsync(request);
}

template <class Stream>
asio::awaitable<void> FakeTessarineServer::Impl::ServeHttpAsync(Stream stream, std::uint64_t serial) {
    auto* lowest = &beast::get_lowest_layer(stream);
    HttpClosers[serial] = [lowest] { lowest->close(); };
    beast::flat_buffer buffer;
    bool upgraded = false;
    std::optional<Request> upgrade;
    std::optional<Request> eventStream;
    // What a fault that resets the transport does to a request held on this connection.
    auto reset = [lowest] {
        beast::error_code ignored;
        lowest->socket().set_option(asio::socket_base::linger(true, 0), ignored);
        lowest->close();
    };
    while (!Stopping) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(MaxRequestBodyBytes);
        lowest->expires_after(HttpReadTimeout);
        auto [readError, readBytes] = co_await http::async_read(stream, buffer, parser, Tuple);
        if (readError) {
            break;
        }
        auto request = parser.release();
        if (websocket::is_upgrade(request)) {
            upgrade = std::move(request);
            upgraded = true;
            break;
        }
        if (IsEventStreamRequest(request)) {
            eventStream = std::move(request);
            break;
        }
        auto target = std::string_view(request.target());
        std::optional<Response> answer;
        if (target.substr(0, target.find('?')) == HubPath) {
            answer = co_await HubRequestAsync(request, reset);
        } else {
            answer = co_await RouteAsync(request);
        }
        if (!answer) {
            break;
        }
        auto& response = *answer;
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        if (auto trickle = Trickles.find(&request); trickle != Trickles.end()) {
            const auto every = trickle->second;
            Trickles.erase(trickle);
            if (!co_await TrickleAsync(stream, response, every) || !response.keep_alive()) {
                break;
            }
            continue;
        }
        // The read's deadline has passed when the answer was held (a long poll).
        lowest->expires_after(HttpReadTimeout);
        auto [writeError, written] = co_await http::async_write(stream, response, Tuple);
        if (writeError || !response.keep_alive()) {
            break;
        }
    }
    if (eventStream && !Stopping) {
        HttpClosers.erase(serial);
        lowest->expires_never();
        if (!buffer.size()) {
            co_await EventStreamAsync(std::move(stream), std::move(*eventStream));
        } else {
            RecordProtocolError("bytes after the event stream's request");
        }
        co_return;
    }
    bool ignore = false;
    if (upgraded && !Stopping) {
        std::lock_guard lock(Mutex);
        if (IgnoredUpgrades > 0) {
            --IgnoredUpgrades;
            ignore = true;
        }
    }
    if (ignore) {
        Record(ToRecord(*upgrade, RestEndpoint::Other, {}));
        // Silent until the client gives up; the stop closes it through its closer.
        lowest->expires_never();
        char byte = 0;
        for (;;) {
            auto [error, n] = co_await lowest->async_read_some(asio::buffer(&byte, 1), Tuple);
            if (error) {
                break;
            }
        }
        HttpClosers.erase(serial);
        lowest->close();
        co_return;
    }
    HttpClosers.erase(serial);
    if (upgraded && !Stopping) {
        lowest->expires_never();
        if (!buffer.size()) {
            co_await HubAsync(std::move(stream), std::move(*upgrade));
        } else {
            RecordProtocolError("bytes after the upgrade request, before the upgrade answer");
        }
        co_return;
    }
    beast::error_code ignored;
    lowest->socket().shutdown(tcp::socket::shutdown_send, ignored);
    lowest->close();
}

asio::awaitable<void> FakeTessarineServer::Impl::ServeTcpAsync(tcp::socket socket) {
    auto serial = ++NextSerial;
    beast::tcp_stream stream(std::move(socket));
    if (!Tls) {
        co_await ServeHttpAsync(std::move(stream), serial);
        co_return;
    }
    beast::ssl_stream<beast::tcp_stream> tlsStream(std::move(stream), *Tls);
    auto* lowest = &beast::get_lowest_layer(tlsStream);
    HttpClosers[serial] = [lowest] { lowest->close(); };
    lowest->expires_after(HttpReadTimeout);
    auto [handshakeError] = co_await tlsStream.async_handshake(ssl::stream_base::server, Tuple);
    HttpClosers.erase(serial);
    if (handshakeError || Stopping) {
        lowest->close();
        co_return;
    }
    co_await ServeHttpAsync(std::move(tlsStream), serial);
}

asio::awaitable<void> FakeTessarineServer::Impl::AcceptLoopAsync() {
    while (!Stopping) {
        auto [error, socket] = co_await Acceptor.async_accept(asio::any_io_executor(Strand_), Tuple);
        if (error) {
            if (Stopping || error == asio::error::operation_aborted) {
                co_return;
            }
            continue;
        }
        bool reset = false;
        {
            std::lock_guard lock(Mutex);
            if (ResetCount > 0) {
                --ResetCount;
                reset = true;
            }
        }
        if (reset) {
            beast::error_code ignored;
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            continue;
        }
        // Small answers leave at once instead of waiting behind Nagle's algorithm for an acknowledgement.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        Spawn(ServeTcpAsync(std::move(socket)));
    }
}

asio::awaitable<void> FakeTessarineServer::Impl::StopOnStrandAsync() {
    Stopping = true;
    beast::error_code ignored;
    Acceptor.close(ignored);
    for (auto& [serial, close] : HttpClosers) {
        close();
    }
    DropOnStrand();
    // Ended long-polling ids wait here for a last poll; they hold the server.
    HttpSessions.clear();
    for (auto& [id, pending] : Pending) {
        pending->Timer.cancel();
    }
    for (auto* timer : Sleepers) {
        timer->cancel();
    }
    for (auto* timer : Waiters) {
        timer->cancel();
    }
    auto deadline = Now() + StopTimeout;
    while (ActiveTasks > 0 && Now() < deadline) {
        asio::steady_timer timer(Strand_, deadline);
        Waiters.insert(&timer);
        co_await timer.async_wait(Tuple);
        Waiters.erase(&timer);
    }
    Stopped = true;
}

// --- Public members: lifetime and the records' waits.

FakeTessarineServer::FakeTessarineServer(asio::any_io_executor executor, FakeTessarineServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

FakeTessarineServer::~FakeTessarineServer() {
    if (impl_->Started && !impl_->Stopped) {
        auto work = impl_->StopOnStrandAsync();
        asio::co_spawn(impl_->Strand_, std::move(work), asio::use_future).get();
    }
}

void FakeTessarineServer::Start(std::uint16_t port) {
    impl_->OnStrand([&] {
        tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
        impl_->Acceptor.open(endpoint.protocol());
        impl_->Acceptor.set_option(asio::socket_base::reuse_address(true));
        impl_->Acceptor.bind(endpoint);
        impl_->Acceptor.listen();
        impl_->BoundPort = impl_->Acceptor.local_endpoint().port();
        impl_->Started = true;
        impl_->Spawn(impl_->AcceptLoopAsync());
        return 0;
    });
}

std::uint16_t FakeTessarineServer::Port() const { return impl_->BoundPort; }

std::string FakeTessarineServer::BaseUrl() const {
    return std::string(impl_->Tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port());
}

std::string FakeTessarineServer::HubUrl() const { return BaseUrl() + HubPath; }

asio::awaitable<void> FakeTessarineServer::StopAsync() {
    auto work = impl_->StopOnStrandAsync();
    co_await asio::co_spawn(impl_->Strand_, std::move(work), asio::use_awaitable);
}

std::vector<std::string> FakeTessarineServer::ProtocolErrors() const {
    std::lock_guard lock(impl_->Mutex);
    return impl_->ProtocolErrorRecords;
}

void FakeTessarineServer::ClearRecords() {
    std::lock_guard lock(impl_->Mutex);
    impl_->ClearRecordsLocked();
}

}  // namespace Velmorant::Tests::FakeServer
