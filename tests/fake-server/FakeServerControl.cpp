// The "/fake/..." control endpoints of the standalone program: another process (the JavaScript
// conformance check, a developer with curl) scripts the fake and reads its records with JSON bodies.
// Thread-safety: ControlAsync runs on the strand and takes `Mutex` for the records and scripts.
#include "fake-server/FakeServerImpl.hpp"

namespace Velmorant::Tests::FakeServer {

namespace {

json::value CallToJson(const HubCall& call) {
    json::array args;
    for (const auto& a : call.Arguments) {
        args.push_back(ParseRaw(a));
    }
    json::object o{
        {"connection_serial", call.ConnectionSerial},
        {"connection_id", call.ConnectionId},
        {"method", call.Method},
        {"arguments", std::move(args)},
        {"at_ms", std::chrono::duration_cast<std::chrono::milliseconds>(call.At.time_since_epoch()).count()}};
    o["invocation_id"] = call.InvocationId ? json::value(*call.InvocationId) : json::value(nullptr);
    return o;
}

std::int64_t Int(const json::object& o, std::string_view key, std::int64_t fallback) {
    auto* v = o.if_contains(key);
    return v && v->is_int64() ? v->as_int64() : fallback;
}

std::chrono::milliseconds Millis(const json::object& o, std::string_view key, std::chrono::milliseconds fallback) {
    return std::chrono::milliseconds(Int(o, key, fallback.count()));
}

std::string Text(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::vector<std::string> RawArguments(const json::object& o) {
    std::vector<std::string> out;
    if (auto* v = o.if_contains("arguments"); v && v->is_array()) {
        for (const auto& a : v->as_array()) {
            out.push_back(json::serialize(a));
        }
    }
    return out;
}

}  // namespace

asio::awaitable<Response> FakeTessarineServer::Impl::ControlAsync(const Request& request) {
    auto target = std::string(request.target());
    auto q = target.find('?');
    auto path = target.substr(0, q);
    auto query = q == std::string::npos ? std::string() : target.substr(q + 1);
    json::object body;
    if (!request.body().empty()) {
        boost::system::error_code ec;
        auto parsed = json::parse(request.body(), ec);
        if (ec || !parsed.is_object()) {
            co_return MakeResponse(request, 400, R"({"error":"the body must be a JSON object"})");
        }
        body = std::move(parsed.as_object());
    }
    auto ok = [&](json::value value) { return MakeResponse(request, 200, json::serialize(value)); };
    try {
        if (path == "/fake/send") {
            auto reached = SendOnStrand(Text(body, "method"), RawArguments(body));
            co_return ok(json::object{{"reached", reached}});
        }
        if (path == "/fake/invoke") {
            auto method = Text(body, "method");
            auto arguments = RawArguments(body);
            auto timeout = Millis(body, "timeout_ms", 10s);
            auto completion = co_await InvokeOnStrandAsync(std::move(method), std::move(arguments), timeout);
            json::object out;
            if (completion.ResultJson) {
                out["result"] = ParseRaw(*completion.ResultJson);
            }
            if (completion.Error) {
                out["error"] = *completion.Error;
            }
            co_return ok(out);
        }
        if (path == "/fake/close") {
            std::optional<std::string> error;
            if (auto* e = body.if_contains("error"); e && e->is_string()) {
                error = std::string(e->as_string());
            }
            auto* allow = body.if_contains("allow_reconnect");
            co_return ok(json::object{{"closed", CloseOnStrand(error, allow && allow->is_bool() && allow->as_bool())}});
        }
        if (path == "/fake/drop") {
            co_return ok(json::object{{"dropped", DropOnStrand()}});
        }
        if (path == "/fake/answer") {
            HubAnswer answer =
                body.contains("error") ? HubAnswer::Error(Text(body, "error"))
                : body.contains("no_answer")
                    ? HubAnswer::None()
                    : HubAnswer::Result(body.contains("result") ? json::serialize(body.at("result")) : "null");
            answer.Delay = Millis(body, "delay_ms", 0ms);
            auto* once = body.if_contains("once");
            std::lock_guard lock(Mutex);
            if (once && once->is_bool() && once->as_bool()) {
                QueuedAnswers[Text(body, "method")].push_back(answer);
            } else {
                Answers[Text(body, "method")] = answer;
            }
            co_return ok(json::object{});
        }
        if (path == "/fake/refuse") {
            std::lock_guard lock(Mutex);
            auto count = Int(body, "count", 1);
            for (std::int64_t i = 0; i < count; ++i) {
                NegotiateQueue.push_back(RestAnswer::Of(static_cast<int>(Int(body, "status", 503)), "", "text/plain"));
            }
            co_return ok(json::object{});
        }
        if (path == "/fake/negotiate-answer") {
            auto* given = body.if_contains("body");
            auto text = given == nullptr     ? std::string()
                        : given->is_string() ? std::string(given->as_string())
                                             : json::serialize(*given);
            std::lock_guard lock(Mutex);
            NegotiateQueue.push_back(RestAnswer::Of(static_cast<int>(Int(body, "status", 200)), text));
            co_return ok(json::object{});
        }
        if (path == "/fake/fail-handshake") {
            std::lock_guard lock(Mutex);
            auto count = Int(body, "count", 1);
            for (std::int64_t i = 0; i < count; ++i) {
                HandshakeFaults.push_back(body.contains("error") ? std::optional<std::string>(Text(body, "error"))
                                                                 : std::nullopt);
            }
            co_return ok(json::object{});
        }
        if (path == "/fake/transports") {
            std::vector<HubTransport> offered;
            auto* given = body.if_contains("transports");
            if (given == nullptr || !given->is_array()) {
                co_return MakeResponse(request, 400, R"({"error":"transports must be an array of names"})");
            }
            for (const auto& name : given->as_array()) {
                auto transport = name.is_string() ? HubTransportNamed(name.as_string()) : std::nullopt;
                if (!transport) {
                    co_return MakeResponse(
                        request, 400,
                        json::serialize(json::object{{"error", "unknown transport " + json::serialize(name)}}));
                }
                offered.push_back(*transport);
            }
            std::lock_guard lock(Mutex);
            OfferedTransports = std::move(offered);
            co_return ok(json::object{});
        }
        if (path == "/fake/refuse-upgrade" || path == "/fake/refuse-event-stream") {
            std::lock_guard lock(Mutex);
            auto& refusals = path == "/fake/refuse-upgrade" ? RefusedUpgrades : RefusedEventStreams;
            refusals.insert(refusals.end(), static_cast<std::size_t>(std::max<std::int64_t>(Int(body, "count", 1), 0)),
                            static_cast<int>(Int(body, "status", 400)));
            co_return ok(json::object{});
        }
        if (path == "/fake/end-polls") {
            co_return ok(json::object{{"ended", EndLongPollsOnStrand()}});
        }
        if (path == "/fake/rest-answer") {
            auto endpoint = RestEndpointNamed(Text(body, "endpoint"));
            if (!endpoint) {
                co_return MakeResponse(request, 400, R"({"error":"unknown endpoint"})");
            }
            auto answer =
                RestAnswer::Of(static_cast<int>(Int(body, "status", 200)), Text(body, "body"),
                               body.contains("content_type") ? Text(body, "content_type") : "application/json",
                               Millis(body, "delay_ms", 0ms));
            std::lock_guard lock(Mutex);
            RestAnswers[*endpoint] = answer;
            co_return ok(json::object{});
        }
        if (path == "/fake/calls") {
            auto method = QueryValue(query, "method");
            json::array out;
            std::lock_guard lock(Mutex);
            if (QueryValue(query, "take") == std::optional<std::string>("1")) {
                for (const auto& call : TakeCallsLocked(method)) {
                    out.push_back(CallToJson(call));
                }
                co_return ok(out);
            }
            for (const auto& call : CallRecords) {
                if (!method || call.Method == *method) {
                    out.push_back(CallToJson(call));
                }
            }
            co_return ok(out);
        }
        if (path == "/fake/wait-call") {
            auto method = Text(body, "method");
            auto count = static_cast<std::size_t>(Int(body, "count", 1));
            std::function<bool()> done = [&] { return NthCall(method, count).has_value(); };
            auto timeout = Millis(body, "timeout_ms", 10s);
            auto found = co_await WaitUntilAsync(std::move(done), timeout);
            if (!found) {
                co_return MakeResponse(request, 504, R"({"error":"no such call in time"})");
            }
            std::lock_guard lock(Mutex);
            co_return ok(CallToJson(*NthCall(method, count)));
        }
        if (path == "/fake/wait-handshakes") {
            auto count = static_cast<std::size_t>(Int(body, "count", 1));
            std::function<bool()> enough = [&] { return HandshakeCount >= count; };
            auto timeout = Millis(body, "timeout_ms", 10s);
            auto done = co_await WaitUntilAsync(std::move(enough), timeout);
            co_return done ? ok(json::object{})
                           : MakeResponse(request, 504, R"({"error":"too few handshakes in time"})");
        }
        if (path == "/fake/connections") {
            json::array out;
            std::lock_guard lock(Mutex);
            for (const auto& c : ConnectionRecords) {
                json::object o{{"serial", c.Serial},
                               {"connection_id", c.ConnectionId},
                               {"transport", HubTransportName(c.Transport)},
                               {"open", c.Open},
                               {"handshake_done", c.HandshakeDone},
                               {"pings_received", c.PingsReceived},
                               {"token_in_query", c.TokenInQuery},
                               {"client_sent_close", c.ClientSentClose}};
                o["bearer_token"] = c.BearerToken ? json::value(*c.BearerToken) : json::value(nullptr);
                o["negotiate_bearer_token"] =
                    c.NegotiateBearerToken ? json::value(*c.NegotiateBearerToken) : json::value(nullptr);
                o["client_close_error"] = c.ClientCloseError ? json::value(*c.ClientCloseError) : json::value(nullptr);
                out.push_back(std::move(o));
            }
            co_return ok(out);
        }
        if (path == "/fake/protocol-errors") {
            json::array out;
            std::lock_guard lock(Mutex);
            for (const auto& e : ProtocolErrorRecords) {
                out.push_back(json::string(e));
            }
            co_return ok(out);
        }
        if (path == "/fake/clear") {
            std::lock_guard lock(Mutex);
            ClearRecordsLocked();
            co_return ok(json::object{});
        }
    } catch (const std::exception& e) {
        co_return MakeResponse(request, 500, json::serialize(json::object{{"error", e.what()}}));
    }
    co_return MakeResponse(request, 404, R"({"error":"no such control endpoint"})");
}

}  // namespace Velmorant::Tests::FakeServer
