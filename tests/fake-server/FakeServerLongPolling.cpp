// The fake server's Long Polling transport: the first poll starts it and is answered at once; each
// later poll takes every queued frame, or is held until one comes, the poll time-out passes (200
// empty) or the server ends the connection (204). Sends are POSTs (FakeServerHub.cpp); a DELETE ends it.
// Thread-safety: see FakeTessarineServer.hpp; everything here runs on the strand.
#include "fake-server/FakeServerImpl.hpp"

namespace Velmorant::Tests::FakeServer {

namespace {

Response NoContent(const Request& request) {
    Response response{http::status::no_content, request.version()};
    return response;
}

Response NoConnection(const Request& request) {
    return MakeResponse(request, 404, R"({"error":"No Connection with that ID"})");
}

}  // namespace

class LongPollingHubSession final : public HubSession {
public:
    explicit LongPollingHubSession(std::shared_ptr<FakeTessarineServer::Impl> server)
        : HubSession(std::move(server), HubTransport::LongPolling), wake_(server_->Strand_) {}

    // A poll after the first. No answer when the poll was reset under it.
    asio::awaitable<std::optional<Response>> PollAsync(const Request& request, std::function<void()> reset) {
        auto self = shared_from_this();  // the id may be forgotten while the poll is held
        if (finished_) {
            Forget();
            co_return NoContent(request);
        }
        if (polling_) {
            server_->RecordProtocolError("a poll while another one was held");
            co_return MakeResponse(request, 409, R"({"error":"Another poll request is in progress"})");
        }
        polling_ = true;
        reset_ = std::move(reset);
        const auto deadline = Now() + server_->Options.LongPollTimeout;
        while (outbox_.empty() && !finished_ && !dropped_ && !server_->Stopping && Now() < deadline) {
            wake_.expires_at(deadline);
            co_await wake_.async_wait(Tuple);
        }
        polling_ = false;
        reset_ = nullptr;
        lastReceived_ = Now();
        if (dropped_ || server_->Stopping) {
            co_return std::nullopt;
        }
        if (!outbox_.empty()) {
            std::string body;
            for (auto& frame : outbox_) {
                body += frame;
            }
            outbox_.clear();
            if (closing_) {
                // The close message is on its way: the connection ends with this poll.
                Finish();
            }
            co_return MakeResponse(request, 200, std::move(body), "application/octet-stream");
        }
        if (finished_) {
            Forget();
            co_return NoContent(request);
        }
        co_return MakeResponse(request, 200, "", "application/octet-stream");
    }

    // The server ends the connection: the held poll, or the next one, is answered 204.
    void Finish() {
        finished_ = true;
        wake_.cancel();
        Ended();
    }

    // The client ended it: the held poll is answered 204 and the id forgotten.
    void Delete() {
        Finish();
        if (!polling_) {
            Forget();
        }
    }

    void Drop() override {
        dropped_ = true;
        if (reset_) {
            reset_();
        }
        wake_.cancel();
        auto self = shared_from_this();
        Forget();
        Ended();
    }

    [[nodiscard]] bool Finished() const { return finished_; }

    // Later requests with the id get 404.
    void Forget() {
        server_->EndedPollIds.insert(Token);
        server_->HttpSessions.erase(Token);
    }

private:
    void Flush() override { wake_.cancel(); }
    [[nodiscard]] bool KeptAlive() const override { return polling_; }

    // Cancelled when frames wait, or the connection ends, while a poll is held.
    asio::steady_timer wake_;
    std::function<void()> reset_;
    bool polling_ = false;
    bool finished_ = false;
    bool dropped_ = false;
};

asio::awaitable<std::optional<Response>> FakeTessarineServer::Impl::PollAsync(const Request& request,
                                                                              const HubRequestFacts& facts,
                                                                              std::function<void()> reset) {
    auto found = facts.Id ? HttpSessions.find(*facts.Id) : HttpSessions.end();
    if (found == HttpSessions.end() && facts.Id && EndedPollIds.contains(*facts.Id)) {
        co_return NoConnection(request);
    }
    if (found == HttpSessions.end()) {
        // The first poll starts the transport; it is answered at once, before the handshake.
        auto taken = TakeNegotiation(facts, HubTransport::LongPolling);
        if (auto* refusal = std::get_if<1>(&taken)) {
            co_return MakeResponse(request, refusal->first, std::move(refusal->second));
        }
        auto session = std::make_shared<LongPollingHubSession>(shared_from_this());
        AddSession(session, std::get<Negotiation>(taken), facts);
        session->Begin();
        co_return MakeResponse(request, 200, "", "application/octet-stream");
    }
    if (!TokenAccepted(facts.Bearer)) {
        co_return MakeResponse(request, 401, "", "text/plain");
    }
    auto session = std::dynamic_pointer_cast<LongPollingHubSession>(found->second);
    if (!session) {
        RecordProtocolError("a poll on the id of another transport");
        co_return MakeResponse(request, 400, R"({"error":"not a long-polling connection"})");
    }
    co_return co_await session->PollAsync(request, std::move(reset));
}

Response FakeTessarineServer::Impl::DeleteLongPoll(const Request& request, const HubRequestFacts& facts) {
    if (!TokenAccepted(facts.Bearer)) {
        return MakeResponse(request, 401, "", "text/plain");
    }
    auto found = facts.Id ? HttpSessions.find(*facts.Id) : HttpSessions.end();
    if (found == HttpSessions.end()) {
        return NoConnection(request);
    }
    auto session = std::dynamic_pointer_cast<LongPollingHubSession>(found->second);
    if (!session) {
        return MakeResponse(request, 400, R"({"error":"Cannot terminate this connection using the DELETE endpoint."})");
    }
    if (session->Finished()) {
        session->Forget();
        return NoConnection(request);
    }
    session->Delete();
    return MakeResponse(request, 202, "", "text/plain");
}

std::size_t FakeTessarineServer::Impl::EndLongPollsOnStrand() {
    std::size_t ended = 0;
    auto sessions = HttpSessions;
    for (auto& [id, session] : sessions) {
        auto polling = std::dynamic_pointer_cast<LongPollingHubSession>(session);
        if (polling && polling->Open) {
            polling->Finish();
            ++ended;
        }
    }
    return ended;
}

}  // namespace Velmorant::Tests::FakeServer
