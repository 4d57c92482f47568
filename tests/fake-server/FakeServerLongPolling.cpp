// The fake server's Long Polling transport, not served yet: no poll or DELETE finds a connection.
// Thread-safety: see FakeTessarineServer.hpp; everything here runs on the strand.
#include "fake-server/FakeServerImpl.hpp"

namespace Velmorant::Tests::FakeServer {

asio::awaitable<std::optional<Response>> FakeTessarineServer::Impl::PollAsync(const Request& request, const HubRequestFacts&,
                                                                              std::function<void()>) {
    co_return MakeResponse(request, 404, R"({"error":"No Connection with that ID"})");
}

Response FakeTessarineServer::Impl::DeleteLongPoll(const Request& request, const HubRequestFacts&) {
    return MakeResponse(request, 404, R"({"error":"No Connection with that ID"})");
}

std::size_t FakeTessarineServer::Impl::EndLongPollsOnStrand() { return 0; }

} // namespace Velmorant::Tests::FakeServer
