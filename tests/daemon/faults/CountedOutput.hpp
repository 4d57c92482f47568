// What the tests read from the fake server about an agent running the fake agent's "count": the
// terminal output one hub connection carried, and whether it is one unbroken piece of the count.
// Plain functions over the server's locked records; safe from any test thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/agents/AgentCalls.hpp"

namespace Velmorant::Tests::Faults {

using Orchestrator::DecodeBase64;
using Platform::Json::JsonNode;

inline constexpr std::string_view CountEnd = "COUNT-END\n";
inline constexpr std::size_t CountLineBytes = 16;

// The agent's terminal output as it reached the server on one hub connection, in arrival order.
inline std::string OutputOn(const FakeServer::FakeTessarineServer& server, const std::string& agentId,
                            std::uint64_t connection) {
    std::string out;
    for (const auto& call : server.CallsNamed("SendTerminalOutput")) {
        if (call.ConnectionSerial != connection) continue;
        const auto message = JsonNode::Parse(call.Arguments.at(0));
        if (message.Find("agent_id")->AsString() == agentId)
            out += DecodeBase64(message.Find("base64_data")->AsString());
    }
    return out;
}

inline std::string CountLine(std::uint64_t line) {
    char text[CountLineBytes + 1];
    std::snprintf(text, sizeof text, "%015llu\n", static_cast<unsigned long long>(line));
    return {text, CountLineBytes};
}

// Where `seen` starts in the count when every byte of it is the count's byte at that place: no gap,
// no repeat, nothing out of order. Otherwise the first place that breaks it, in words.
struct CountSlice {
    std::uint64_t Offset = 0;
    std::optional<std::string> Fault;
};

inline CountSlice FindInCount(std::string_view seen) {
    const auto newline = seen.find('\n');
    if (newline == std::string_view::npos || newline >= CountLineBytes || seen.size() < newline + 1 + CountLineBytes)
        return {0, "too short to place in the count: " + std::to_string(seen.size()) + " bytes"};
    const auto first = std::strtoull(std::string(seen.substr(newline + 1, CountLineBytes - 1)).c_str(), nullptr, 10);
    if (first * CountLineBytes < newline + 1)
        return {0, "the first whole line is the count's line " + std::to_string(first)};
    const std::uint64_t offset = first * CountLineBytes - (newline + 1);
    std::uint64_t at = offset;
    std::size_t position = 0;
    while (position < seen.size()) {
        const auto line = CountLine(at / CountLineBytes);
        const auto inLine = static_cast<std::size_t>(at % CountLineBytes);
        const auto length = std::min(CountLineBytes - inLine, seen.size() - position);
        if (seen.compare(position, length, line, inLine, length) != 0)
            return {offset, "byte " + std::to_string(position) + " of " + std::to_string(seen.size()) +
                                " breaks the count at its offset " + std::to_string(at) + ": \"" +
                                std::string(seen.substr(position, std::min<std::size_t>(32, seen.size() - position))) +
                                "\""};
        position += length;
        at += length;
    }
    return {offset, std::nullopt};
}

}  // namespace Velmorant::Tests::Faults
