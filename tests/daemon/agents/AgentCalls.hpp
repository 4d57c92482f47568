// What the fake server heard about agents, read per agent id (statuses, output, session ends,
// events), and the LaunchAgent argument the tests send. Shared by the in-process orchestrator tests
// and the daemon's end-to-end tests; reads only the server's locked records.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake-server/FakeTessarineServer.hpp"
#include "platform/json/JsonNode.hpp"
#include "support/Await.hpp"

namespace Velmorant::Tests::Orchestrator {

using namespace std::chrono_literals;
using Platform::Json::JsonNode;

inline std::string DecodeBase64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    int bits = 0;
    unsigned buffer = 0;
    for (const char c : text) {
        const int v = value(c);
        if (v < 0) continue;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

// The byte count of standard padded Base64 text, without decoding it.
inline std::size_t DecodedLength(std::string_view base64) {
    std::size_t padding = 0;
    while (!base64.empty() && base64.back() == '=') {
        base64.remove_suffix(1);
        ++padding;
    }
    return (base64.size() + padding) / 4 * 3 - padding;
}

// One LaunchAgent command; the fake agent takes its scenario from the prompt.
struct LaunchSpec {
    std::string AgentId = "agent-1";
    std::string Scenario = "echo";
    std::string Vendor = "claude";
    std::optional<std::string> RepoPath{};  // the caller's repository when absent
    std::string Effort = "high";
    std::string Model = "sonnet";
    std::string Kind = "Default";
    // Instead of the scenario's prompt (the fake agent then echoes).
    std::optional<std::string> Prompt{};
    std::vector<std::string> AttachmentIds{};
    std::string Extra{};  // more members, each with its leading comma

    static std::string Quote(const std::string& text) { return JsonNode(text).ToJson(); }

    std::string Json(const std::string& defaultRepo) const {
        std::string ids;
        for (const auto& id : AttachmentIds) ids += (ids.empty() ? "" : ",") + Quote(id);
        return fmt::format(R"({{"agent_id":{},"prompt":{},"model":{},"effort":{},"repo_path":{},"tools":["Read"],)"
                           R"("attachment_ids":[{}],"vendor":{},"kind":{}{}}})",
                           Quote(AgentId), Quote(Prompt.value_or("fake-scenario=" + Scenario)), Quote(Model),
                           Quote(Effort), Quote(RepoPath.value_or(defaultRepo)), ids, Quote(Vendor), Quote(Kind),
                           Extra);
    }
};

class AgentCalls {
public:
    explicit AgentCalls(const FakeServer::FakeTessarineServer& server) : server_(server) {}

    // The calls of `method` whose one record argument names the agent.
    std::vector<JsonNode> ArgumentsOf(const std::string& method, const std::string& agentId) const {
        std::vector<JsonNode> found;
        for (const auto& call : server_.CallsNamed(method)) {
            auto argument = JsonNode::Parse(call.Arguments.at(0));
            const auto* id = argument.IsObject() ? argument.Find("agent_id") : nullptr;
            if (id != nullptr && id->IsString() && id->AsString() == agentId) found.push_back(std::move(argument));
        }
        return found;
    }
    std::vector<std::string> StatusesOf(const std::string& agentId) const {
        std::vector<std::string> statuses;
        for (const auto& call : ArgumentsOf("AgentStatusChanged", agentId))
            statuses.push_back(call.Find("status")->AsString());
        return statuses;
    }
    std::vector<std::string> LaunchFailuresOf(const std::string& agentId) const {
        std::vector<std::string> reasons;
        for (const auto& call : ArgumentsOf("LaunchFailed", agentId))
            reasons.push_back(call.Find("reason")->AsString());
        return reasons;
    }
    std::string OutputOf(const std::string& agentId) const {
        std::string out;
        for (const auto& call : ArgumentsOf("SendTerminalOutput", agentId))
            out += DecodeBase64(call.Find("base64_data")->AsString());
        return out;
    }
    // What the agent's terminal sent on one hub connection.
    std::string OutputOn(const std::string& agentId, std::uint64_t connection) const {
        std::string out;
        for (const auto& call : server_.CallsNamed("SendTerminalOutput")) {
            if (call.ConnectionSerial != connection) continue;
            const auto message = JsonNode::Parse(call.Arguments.at(0));
            if (message.Find("agent_id")->AsString() == agentId)
                out += DecodeBase64(message.Find("base64_data")->AsString());
        }
        return out;
    }
    bool WaitForOutput(const std::string& agentId, const std::string& text,
                       std::chrono::milliseconds timeout = 20s) const {
        return Support::WaitUntil([&] { return OutputOf(agentId).find(text) != std::string::npos; }, timeout);
    }
    // EndAgentSession carries two arguments: the agent id and the reason.
    std::vector<std::string> SessionEndsOf(const std::string& agentId) const {
        std::vector<std::string> reasons;
        for (const auto& call : server_.CallsNamed("EndAgentSession"))
            if (JsonNode::Parse(call.Arguments.at(0)).AsString() == agentId)
                reasons.push_back(JsonNode::Parse(call.Arguments.at(1)).AsString());
        return reasons;
    }
    std::size_t UnregistrationsOf(const std::string& agentId) const {
        return ArgumentsOf("AgentUnregistered", agentId).size();
    }
    // The agent-run events posted for the agent, each as "<event type> <data as JSON>".
    std::vector<std::string> EventsOf(const std::string& agentId) const {
        std::vector<std::string> events;
        for (const auto& request : server_.RestRequestsTo(FakeServer::RestEndpoint::AgentRunEvents)) {
            if (request.Id != agentId) continue;
            const auto body = JsonNode::Parse(request.Body);
            events.push_back(body.Find("event_type")->AsString() + " " + body.Find("data")->ToJson());
        }
        return events;
    }

private:
    const FakeServer::FakeTessarineServer& server_;
};

}  // namespace Velmorant::Tests::Orchestrator
