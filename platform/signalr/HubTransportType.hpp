// The transports a hub connection can run over, with their names on the wire (the negotiation's
// "transport" member). Pure values; thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace Platform::SignalR {

enum class HubTransportType { WebSockets, ServerSentEvents, LongPolling };

// "WebSockets", "ServerSentEvents" or "LongPolling".
std::string_view HubTransportName(HubTransportType type);
// Case-sensitive, as servers spell them; none for any other name.
std::optional<HubTransportType> HubTransportNamed(std::string_view name);

}  // namespace Platform::SignalR
