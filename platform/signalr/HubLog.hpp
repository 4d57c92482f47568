// The hub client's log messages, one definition each, written through the Logger of
// HubConnectionOptions. Immutable; safe to use from any thread.
#pragma once

#include "platform/log/LogDefinition.hpp"

#include <string_view>

namespace Platform::SignalR::HubLog {

using Log::LogDefinition;
using Log::LogLevel;

// The category the owner should create the hub client's logger for.
inline constexpr std::string_view Category = "Platform.SignalR.HubConnection";

inline constexpr LogDefinition<std::string_view> LogStarting{"LogStarting", LogLevel::Debug,
                                                             "Starting the hub connection to {Url}."};
inline constexpr LogDefinition<> LogConnected{"LogConnected", LogLevel::Information,
                                              "The hub connection is connected."};
inline constexpr LogDefinition<> LogClosed{"LogClosed", LogLevel::Information, "The hub connection closed."};
inline constexpr LogDefinition<std::string_view> LogClosedWithError{"LogClosedWithError", LogLevel::Warning,
                                                                    "The hub connection closed: {Error}"};
inline constexpr LogDefinition<std::string_view> LogReconnecting{"LogReconnecting", LogLevel::Warning,
                                                                 "The hub connection was lost, reconnecting: {Error}"};
inline constexpr LogDefinition<int> LogReconnectGivenUp{"LogReconnectGivenUp", LogLevel::Information,
                                                        "Reconnecting given up after {Retries} retries."};
inline constexpr LogDefinition<int, std::string_view> LogReconnectAttemptFailed{
    "LogReconnectAttemptFailed", LogLevel::Warning, "Reconnect attempt {Attempt} failed: {Error}"};
inline constexpr LogDefinition<std::string_view, std::string_view> LogTransportFailed{
    "LogTransportFailed", LogLevel::Warning, "The {Transport} transport could not start: {Error}"};
inline constexpr LogDefinition<> LogReconnected{"LogReconnected", LogLevel::Information,
                                                "The hub connection is reconnected."};
// Which background part (the supervisor, the timer, a queue of handlers) dropped the error.
inline constexpr LogDefinition<std::string_view> LogBackgroundFailed{"LogBackgroundFailed", LogLevel::Error,
                                                                     "{Part} of the hub connection failed"};
inline constexpr LogDefinition<> LogUnknownCompletion{"LogUnknownCompletion", LogLevel::Debug,
                                                      "A completion for no pending invocation was ignored."};
inline constexpr LogDefinition<> LogStreamMessageIgnored{
    "LogStreamMessageIgnored", LogLevel::Debug, "A stream message was ignored: this client starts no streams."};
inline constexpr LogDefinition<std::string_view> LogNoHandler{
    "LogNoHandler", LogLevel::Warning, "No handler for the hub method '{Method}'; the call was dropped."};
inline constexpr LogDefinition<std::string_view> LogCommandFailed{"LogCommandFailed", LogLevel::Error,
                                                                  "The handler of the hub method '{Method}' failed"};
inline constexpr LogDefinition<std::string_view> LogRequestFailed{"LogRequestFailed", LogLevel::Warning,
                                                                  "The handler of the hub request '{Method}' failed"};

}  // namespace Platform::SignalR::HubLog
