// The fake server's REST endpoints: the route table, the records of the requests and the scripted
// answers. Thread-safety: see FakeTessarineServer.hpp; RestAsync runs on the strand.
//
// A new route: a `RestEndpoint` value in FakeTessarineServer.hpp and one row in `Routes()`. Its
// requests are then recorded, its answers scriptable with SetRestAnswer, QueueRestAnswer and
// SetRestAnswerFor (one id), and by name through "/fake/rest-answer".
#include "fake-server/FakeServerImpl.hpp"

#include <algorithm>

namespace Velmorant::Tests::FakeServer {

namespace {

struct RestRoute {
    RestEndpoint Endpoint;
    std::string_view Name;  // the control endpoints' name
    std::string_view Method;
    std::string_view Path;  // "{id}" stands for one path segment, recorded as sent
    int DefaultStatus;
    std::string_view DefaultBody;
};

const std::vector<RestRoute>& Routes() {
    static const std::vector<RestRoute> routes = {
        {RestEndpoint::AgentRunEvents, "agent-run-events", "POST", "/api/agent-runs/{id}/events", 200, "{}"},
        {RestEndpoint::Attachment, "attachment", "GET", "/api/attachments/{id}", 404, R"({"error":"not found"})"},
        {RestEndpoint::EvalContext, "eval-context", "GET", "/api/sessions/{id}/eval-context", 404,
         R"({"error":"not found"})"},
        {RestEndpoint::Evals, "evals", "POST", "/api/sessions/{id}/evals", 200, "{}"},
        {RestEndpoint::JudgeFacts, "judge-facts", "POST", "/api/sessions/{id}/judge-facts", 200, "{}"},
        {RestEndpoint::AuthConfig, "auth-config", "GET", "/auth/config", 200, R"({"provider":"None"})"},
        {RestEndpoint::AuthRefresh, "auth-refresh", "POST", "/auth/refresh", 200,
         R"({"access_token":"fake-refreshed-access-token","expires_in":3600,"username":"fake-user"})"},
    };
    return routes;
}

// The id segment when `path` matches the route's pattern; an empty string for a pattern without one.
std::optional<std::string> Match(std::string_view pattern, std::string_view path) {
    auto marker = pattern.find("{id}");
    if (marker == std::string_view::npos) {
        return pattern == path ? std::optional<std::string>(std::string()) : std::nullopt;
    }
    auto prefix = pattern.substr(0, marker);
    auto suffix = pattern.substr(marker + 4);
    if (path.size() <= prefix.size() + suffix.size() || !path.starts_with(prefix) || !path.ends_with(suffix)) {
        return std::nullopt;
    }
    auto id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    if (id.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(id);
}

}  // namespace

std::optional<RestEndpoint> RestEndpointNamed(std::string_view name) {
    for (const auto& route : Routes()) {
        if (route.Name == name) {
            return route.Endpoint;
        }
    }
    return std::nullopt;
}

asio::awaitable<Response> FakeTessarineServer::Impl::RestAsync(const Request& request) {
    auto target = std::string(request.target());
    auto path = target.substr(0, target.find('?'));
    const RestRoute* route = nullptr;
    std::string id;
    for (const auto& candidate : Routes()) {
        if (auto matched = Match(candidate.Path, path)) {
            route = &candidate;
            id = std::move(*matched);
            break;
        }
    }
    if (route == nullptr) {
        Record(ToRecord(request, RestEndpoint::Other, {}));
        co_return MakeResponse(request, 404, R"({"error":"not found"})");
    }
    auto record = ToRecord(request, route->Endpoint, id);
    Record(record);
    if (record.Method != route->Method) {
        co_return MakeResponse(request, 405, R"({"error":"method not allowed"})");
    }
    // A queued answer first, then one scripted for this id, then the endpoint's standing answer.
    std::optional<RestAnswer> answer;
    {
        std::lock_guard lock(Mutex);
        auto& queue = QueuedRestAnswers[route->Endpoint];
        if (!queue.empty()) {
            answer = std::move(queue.front());
            queue.pop_front();
        } else if (auto a = RestAnswersById.find({route->Endpoint, id}); a != RestAnswersById.end()) {
            answer = a->second;
        } else if (auto s = RestAnswers.find(route->Endpoint); s != RestAnswers.end()) {
            answer = s->second;
        }
    }
    auto chosen = answer ? std::move(*answer) : RestAnswer::Of(route->DefaultStatus, std::string(route->DefaultBody));
    co_return co_await AnswerScripted(request, std::move(chosen));
}

// --- Public members: REST records and scripts.

std::vector<RestRequest> FakeTessarineServer::RestRequests() const {
    std::lock_guard lock(impl_->Mutex);
    return impl_->RestRecords;
}

std::vector<RestRequest> FakeTessarineServer::RestRequestsTo(RestEndpoint endpoint) const {
    std::lock_guard lock(impl_->Mutex);
    std::vector<RestRequest> out;
    std::copy_if(impl_->RestRecords.begin(), impl_->RestRecords.end(), std::back_inserter(out),
                 [&](const RestRequest& r) { return r.Endpoint == endpoint; });
    return out;
}

bool FakeTessarineServer::WaitForRestRequest(RestEndpoint endpoint, std::size_t count,
                                             std::chrono::milliseconds timeout) const {
    return impl_->WaitUntil(
        [&] {
            return static_cast<std::size_t>(
                       std::count_if(impl_->RestRecords.begin(), impl_->RestRecords.end(),
                                     [&](const RestRequest& r) { return r.Endpoint == endpoint; })) >= count;
        },
        timeout);
}

void FakeTessarineServer::SetRestAnswer(RestEndpoint endpoint, RestAnswer answer) {
    std::lock_guard lock(impl_->Mutex);
    impl_->RestAnswers[endpoint] = std::move(answer);
}

void FakeTessarineServer::QueueRestAnswer(RestEndpoint endpoint, RestAnswer answer) {
    std::lock_guard lock(impl_->Mutex);
    impl_->QueuedRestAnswers[endpoint].push_back(std::move(answer));
}

void FakeTessarineServer::SetRestAnswerFor(RestEndpoint endpoint, const std::string& id, RestAnswer answer) {
    std::lock_guard lock(impl_->Mutex);
    impl_->RestAnswersById[{endpoint, id}] = std::move(answer);
}

void FakeTessarineServer::SetAttachment(const std::string& id, std::string bytes, std::string contentType) {
    SetRestAnswerFor(RestEndpoint::Attachment, id, RestAnswer::Of(200, std::move(bytes), std::move(contentType)));
}

}  // namespace Velmorant::Tests::FakeServer
