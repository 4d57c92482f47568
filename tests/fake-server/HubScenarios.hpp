// The hub scenarios that every client must pass against the fake server, on each transport: the
// official JavaScript client runs them in conformance.mjs, the C++ hub client's tests run the same list.
// Constant data; safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace Velmorant::Tests::FakeServer {

struct HubScenario {
    std::string_view Name;
    // What the client does and what the fake must observe.
    std::string_view Script;
};

inline constexpr std::array<HubScenario, 17> HubScenarios{{
    {"connect",
     "negotiate (version 1) with the bearer token, the transport started with id = connectionToken and "
     "the token, handshake; the record names the transport; a stop sends a close message (over the HTTP "
     "transports it may race the end of the stream or the DELETE)"},
    {"invoke-with-result",
     "invoke DaemonPing -> true; a scripted EndAgentSession result object comes back unchanged, "
     "the fake records both arguments and an invocation id"},
    {"invoke-without-result", "invoke AgentUnregistered -> a completion with a null result; arguments recorded"},
    {"invoke-error",
     "DaemonConnect answered with the error \"DAEMON_NAME_IN_USE: ...\", then with another error: "
     "each is the client's hub error carrying the server's text unchanged; the next call succeeds"},
    {"invoke-late-answer", "DaemonPing answered false after 300 ms: the invocation waits for it"},
    {"send-in-order", "50 sends of SendTerminalOutput arrive in order, without invocation ids"},
    {"server-call-without-result",
     "the fake sends LaunchAgent and two SendSpecialKey: the handlers receive the "
     "arguments, in order"},
    {"server-call-with-result",
     "the fake invokes FindRepoForRemote and PrepareEval (an asynchronous handler): "
     "the client's completions carry the handlers' results"},
    {"server-call-handler-error",
     "a throwing handler, and a method without a handler, are answered with "
     "completion errors; the connection stays open"},
    {"server-pings",
     "with a 1.5 s server time-out on the client and fake pings every 200 ms, 3.5 s of silence keep "
     "the connection open; the client's own keep-alive pings reach the fake (not over long polling, "
     "which keeps itself alive)"},
    {"server-close-with-reconnect",
     "a close message with an error and allowReconnect: the client reports the "
     "error and reconnects through a fresh negotiate and handshake"},
    {"server-close-without-reconnect",
     "a close message with an error and no allowReconnect: the client closes "
     "with the error and does not reconnect"},
    {"dropped-connection", "the fake resets the TCP connection without a close message: the client reconnects"},
    {"negotiate-redirect",
     "the negotiate answer names the hub URL again and another access token: the client "
     "negotiates there with that token and connects with it"},
    {"refused-negotiate", "the next negotiate is answered 503: the start fails; the following start succeeds"},
    {"handshake-failure",
     "the next handshake is answered with an error: the start fails with the server's text; "
     "the following start succeeds"},
    {"transport-fallback",
     "a client allowed every transport: each transport the fake offers ahead of the run's one "
     "fails to start (the upgrade, the event stream refused); the client negotiates again and "
     "connects on the run's transport"},
}};

}  // namespace Velmorant::Tests::FakeServer
