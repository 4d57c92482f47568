// See LocalPermissionBridge.hpp.
#include "velmorant-daemon/Services/Bridge/LocalPermissionBridge.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <stdexcept>

#include "Velmorant.Cli.Core/Services/UnicodeText.hpp"
#include "platform/async/ThreadPool.hpp"
#include "platform/fs/RandomId.hpp"
#include "platform/http/HttpErrors.hpp"
#include "platform/http/HttpServer.hpp"
#include "platform/json/JsonException.hpp"
#include "platform/json/JsonNode.hpp"
#include "platform/json/JsonWriter.hpp"
#include "velmorant-daemon/Services/Launchers/Vendors.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace {

namespace asio = boost::asio;
using Platform::Http::HttpServerRequest;
using Platform::Http::HttpServerResponse;
using Platform::Json::JsonNode;

// A failure the route answers with 400 rather than as a handler error.
struct BadRequest {};

std::uint32_t ReadUnit(std::string_view bytes, std::size_t at, std::size_t width, bool bigEndian) {
    std::uint32_t unit = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[at + (bigEndian ? i : width - 1 - i)]);
        unit = (unit << 8) | byte;
    }
    return unit;
}

std::string FromUtf16(std::string_view bytes, bool bigEndian) {
    std::string out;
    std::size_t i = 0;
    while (i + 1 < bytes.size()) {
        char32_t unit = ReadUnit(bytes, i, 2, bigEndian);
        i += 2;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < bytes.size()) {
            const char32_t low = ReadUnit(bytes, i, 2, bigEndian);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        Core::UnicodeText::Append(out, (unit >= 0xD800 && unit <= 0xDFFF) ? U'\uFFFD' : unit);
    }
    if (i < bytes.size()) Core::UnicodeText::Append(out, U'\uFFFD');
    return out;
}

std::string FromUtf32(std::string_view bytes, bool bigEndian) {
    std::string out;
    std::size_t i = 0;
    for (; i + 3 < bytes.size(); i += 4) {
        const char32_t unit = ReadUnit(bytes, i, 4, bigEndian);
        Core::UnicodeText::Append(out, (unit > 0x10FFFF || (unit >= 0xD800 && unit <= 0xDFFF)) ? U'\uFFFD' : unit);
    }
    if (i < bytes.size()) Core::UnicodeText::Append(out, U'\uFFFD');
    return out;
}

// The body as UTF-8: as sent, or in the encoding its byte-order signature names.
std::string DecodeBody(std::string body) {
    const std::string_view b(body);
    if (b.starts_with("\xEF\xBB\xBF")) return body.substr(3);
    if (b.starts_with(std::string_view("\xFF\xFE\x00\x00", 4))) return FromUtf32(b.substr(4), false);
    if (b.starts_with(std::string_view("\x00\x00\xFE\xFF", 4))) return FromUtf32(b.substr(4), true);
    if (b.starts_with("\xFF\xFE")) return FromUtf16(b.substr(2), false);
    if (b.starts_with("\xFE\xFF")) return FromUtf16(b.substr(2), true);
    return body;
}

// A standalone copy of a member's value; absent and JSON null give none.
Core::RawJson ExtractElement(const JsonNode& root, std::string_view name) {
    const JsonNode* member = root.Find(name);
    if (member == nullptr || member->IsNull()) return {};
    return Core::RawJson::Parse(member->ToJson());
}

Core::Text OptionalString(const JsonNode& root, std::string_view name) {
    const JsonNode* member = root.Find(name);
    if (member == nullptr || member->IsNull()) return std::nullopt;
    if (!member->IsString()) throw std::invalid_argument(fmt::format("\"{}\" is not a string", name));
    return member->AsString();
}

void WriteDecision(Platform::Json::JsonWriter& writer, const Core::PermissionDecision& decision, bool withExtras) {
    writer.StartObject();
    writer.PropertyName("hookSpecificOutput");
    writer.StartObject();
    writer.PropertyName("hookEventName");
    writer.String("PermissionRequest");
    writer.PropertyName("decision");
    writer.StartObject();
    writer.PropertyName("behavior");
    if (decision.Behavior) {
        writer.String(*decision.Behavior);
    } else {
        writer.Null();
    }
    if (withExtras) {
        if (decision.ApplyPermissions && decision.ApplyPermissions->HasValue()) {
            const auto permissions = JsonNode::Parse(decision.ApplyPermissions->Text());
            writer.PropertyName("applyPermissions");
            permissions.WriteTo(writer);
            // The claude program reads the rules to keep under this name only.
            writer.PropertyName("updatedPermissions");
            permissions.WriteTo(writer);
        }
        if (decision.UpdatedInput && decision.UpdatedInput->HasValue()) {
            writer.PropertyName("updatedInput");
            JsonNode::Parse(decision.UpdatedInput->Text()).WriteTo(writer);
        }
    }
    writer.EndObject();
    writer.EndObject();
    writer.EndObject();
}

}  // namespace

LocalPermissionBridge::LocalPermissionBridge(std::shared_ptr<IPermissionRequester> server, Platform::Log::Logger logger,
                                             Platform::Async::IClock& clock, LocalPermissionBridgeOptions options)
    : server_(std::move(server)), logger_(std::move(logger)), clock_(clock), options_(std::move(options)) {
    if (!options_.ReservePort) options_.ReservePort = &LocalPermissionBridge::ReserveFreeLoopbackPort;
}

LocalPermissionBridge::~LocalPermissionBridge() = default;

std::uint16_t LocalPermissionBridge::ReserveFreeLoopbackPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    const auto port = acceptor.local_endpoint().port();
    acceptor.close();
    return port;
}

bool LocalPermissionBridge::IsAddressInUse(int errorNumber) {
    return errorNumber == 48 || errorNumber == 98 || errorNumber == 10048;
}

std::optional<std::string> LocalPermissionBridge::BaseUrl() const {
    std::lock_guard lock(mutex_);
    return baseUrl_;
}

asio::awaitable<void> LocalPermissionBridge::StartAsync(Platform::Async::CancelToken) {
    Platform::Http::HttpServerOptions serverOptions;
    serverOptions.MaxRequestBodyBytes = options_.MaxRequestBodyBytes;
    serverOptions.RequestReadTimeout = options_.RequestReadTimeout;
    // The token is the route's first segment, so a request shows it with its request line, before
    // any body is read; until then a connection is one of the few awaiting their header.
    serverOptions.HeaderReadTimeout = options_.HeaderReadTimeout;
    serverOptions.MaxConnectionsAwaitingHeader = options_.MaxConnectionsWithoutToken;
    // Requests that showed the token wait on a person's decision, as many as the agents ask at once.
    serverOptions.MaxConnections = std::numeric_limits<std::size_t>::max();
    serverOptions.Logger = logger_;

    for (int attempt = 1;; ++attempt) {
        const std::uint16_t port = options_.ReservePort();
        const std::string token = Platform::Fs::NewRandomId();
        const std::string prefix = "/" + token + "/";
        auto listener =
            std::make_shared<Platform::Http::HttpServer>(Platform::Async::SharedExecutor(), clock_, serverOptions);
        listener->MapPrefix("POST", prefix, [this, prefix](HttpServerRequest request, Platform::Async::CancelToken) {
            return HandleAsync(std::move(request), prefix);
        });
        try {
            listener->Start(port);
        } catch (const Platform::Http::AddressInUseException& e) {
            if (!IsAddressInUse(e.ErrorNumber) || attempt >= MaxBindAttempts) throw;
            std::string reason = e.what();
            // The listener never sees the token in its errors, but the reason must not carry it either.
            for (auto at = reason.find(token); at != std::string::npos; at = reason.find(token)) {
                reason.replace(at, token.size(), "***");
            }
            LogBindRetry(logger_, attempt, port, reason);
            continue;
        }
        const std::string origin = fmt::format("http://127.0.0.1:{}", listener->Port());
        {
            std::lock_guard lock(mutex_);
            listener_ = std::move(listener);
            baseUrl_ = origin + "/" + token;
        }
        LogBridgeStarted(logger_, origin);
        co_return;
    }
}

asio::awaitable<void> LocalPermissionBridge::StopAsync(Platform::Async::CancelToken) {
    // Requests waiting for a decision see the cancellation and answer "deny" at once.
    cancel_.Cancel();
    std::shared_ptr<Platform::Http::HttpServer> listener;
    {
        std::lock_guard lock(mutex_);
        listener = listener_;
    }
    if (listener) co_await listener->StopAsync();
}

asio::awaitable<void> LocalPermissionBridge::DisposeAsync() {
    co_await StopAsync({});
    std::lock_guard lock(mutex_);
    listener_.reset();
}

asio::awaitable<HttpServerResponse> LocalPermissionBridge::HandleAsync(HttpServerRequest request, std::string prefix) {
    const auto empty = [](int status) { return HttpServerResponse::Status(status); };
    try {
        // The listener matched the method and the token; the rest of the route is checked here.
        const std::string_view path = request.Path;
        if (path.size() < prefix.size() + RouteSuffix.size() - 1 || !path.ends_with(RouteSuffix)) co_return empty(404);
        // In "/<token>/permission-request" prefix and suffix share the "/": the vendor is empty.
        const std::size_t vendorEnd = path.size() - RouteSuffix.size();
        const std::string vendor(vendorEnd > prefix.size() ? path.substr(prefix.size(), vendorEnd - prefix.size())
                                                           : std::string_view());
        if (!Vendors::HookAnswerShapeOf(vendor)) co_return empty(404);

        JsonNode root;
        Core::Text sessionId;
        try {
            root = JsonNode::Parse(DecodeBody(std::move(request.Body)));
            if (root.IsNull()) throw BadRequest{};
        } catch (const Platform::Json::JsonException&) {
            co_return empty(400);
        } catch (const BadRequest&) {
            co_return empty(400);
        }
        if (!root.IsObject()) throw std::invalid_argument("the hook's body is not a JSON object");
        sessionId = OptionalString(root, "session_id");
        if (!sessionId) co_return empty(400);
        std::erase(*sessionId, '-');
        auto toolName = OptionalString(root, "tool_name");
        auto toolInput = ExtractElement(root, "tool_input");
        auto suggestions = ExtractElement(root, "permission_suggestions");

        Core::PermissionDecision decision;
        try {
            decision = co_await server_->RequestPermissionAsync(sessionId, std::move(toolName), std::move(toolInput),
                                                                std::move(suggestions), cancel_.Token());
        } catch (...) {
            LogRequestPermissionFailed(logger_, std::current_exception(), *sessionId);
            decision = Core::PermissionDecision{std::string("deny"), std::nullopt, std::nullopt};
        }

        HttpServerResponse response;
        response.StatusCode = 200;
        response.Headers.Set("Content-Type", "application/json");
        response.Body = BuildHookResponseJson(vendor, decision);
        co_return response;
    } catch (...) {
        LogBridgeHandlerError(logger_, std::current_exception());
    }
    co_return empty(500);
}

std::string LocalPermissionBridge::BuildHookResponseJson(std::string_view vendor,
                                                         const Core::PermissionDecision& decision) {
    return Vendors::HookAnswerShapeOf(vendor) == Vendors::HookAnswerShape::DecisionOnly ? BuildCodexResponse(decision)
                                                                                        : BuildClaudeResponse(decision);
}

std::string LocalPermissionBridge::BuildClaudeResponse(const Core::PermissionDecision& decision) {
    std::string out;
    Platform::Json::JsonWriter writer(out);
    WriteDecision(writer, decision, true);
    return out;
}

std::string LocalPermissionBridge::BuildCodexResponse(const Core::PermissionDecision& decision) {
    std::string out;
    Platform::Json::JsonWriter writer(out);
    WriteDecision(writer, decision, false);
    return out;
}

}  // namespace Velmorant::Cli::Daemon::Services
