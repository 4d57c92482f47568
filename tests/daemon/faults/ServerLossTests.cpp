// The built daemon when its server goes away while agents flood their terminals: every live agent
// is announced again, and what reaches the server after the reconnect is the agent's buffered
// output and then its live output, with no byte lost inside the buffer's window and none repeated.
#include <map>
#include <utility>

#include "daemon/faults/DaemonFaultFixture.hpp"

namespace Velmorant::Tests::Faults {
namespace {

class ServerLoss : public DaemonFaultFixture {
protected:
    // The output each agent's stream carried on each connection, taken from the server's records as
    // it arrives: a wait that copied and decoded the whole flood on every look slowed the server
    // itself, enough under ThreadSanitizer for the daemon's pings to miss their deadline.
    const std::string& OutputOn(const std::string& agentId, std::uint64_t connection) {
        for (const auto& call : server.TakeCalls("SendTerminalOutput")) {
            const auto message = JsonNode::Parse(call.Arguments.at(0));
            output_[{message.Find("agent_id")->AsString(), call.ConnectionSerial}] +=
                DecodeBase64(message.Find("base64_data")->AsString());
        }
        return output_[{agentId, connection}];
    }

    // The connection the agent was last announced on: its stream goes on there, whichever
    // reconnect that was.
    std::uint64_t AnnouncedOn(const std::string& agentId) const {
        std::uint64_t serial = 0;
        for (const auto& call : server.CallsNamed("AgentRegistered"))
            if (JsonNode::Parse(call.Arguments.at(0)).Find("agent_id")->AsString() == agentId)
                serial = call.ConnectionSerial;
        return serial;
    }

private:
    std::map<std::pair<std::string, std::uint64_t>, std::string> output_;
};

TEST_F(ServerLoss, AfterTheServerDiesMidFloodEachAgentsOutputGoesOnWithoutGapOrRepeat) {
    StartDaemon();
    const std::vector<std::string> ids{"flood-1", "flood-2", "flood-3"};
    for (const auto& id : ids) Launch({.AgentId = id, .Scenario = "count"});
    const auto first = Connection(1);
    ASSERT_TRUE(Support::WaitUntil(
        [&] {
            for (const auto& id : ids)
                if (OutputOn(id, first).size() < 256 * 1024) return false;
            return true;
        },
        60s, 100ms))
        << "the agents did not flood";

    // Down for two reconnect attempts: the agents go on writing into their buffers meanwhile.
    server.RefuseConnections(1);
    ASSERT_EQ(server.DropConnections(), 1u);
    const auto again = server.WaitForCall("DaemonConnect", 2, 60s);
    ASSERT_TRUE(again) << "no registration after the server came back";
    std::vector<std::string> live;
    const auto registration = JsonNode::Parse(again->Arguments.at(0));
    for (const auto& node : registration.Find("live_agent_ids")->AsArray()) live.push_back(node.AsString());
    std::sort(live.begin(), live.end());
    EXPECT_EQ(live, ids);
    for (const auto& id : ids)
        ASSERT_TRUE(Support::WaitUntil([&] { return calls.ArgumentsOf("AgentRegistered", id).size() == 2; }, 60s))
            << id;

    // Still counting after the replay; input ends each count.
    for (const auto& id : ids)
        ASSERT_EQ(server.Send("SendInput", {R"({"agent_id":")" + id + R"(","text":"enough","attachment_ids":[]})"}),
                  1u);
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(Support::WaitUntil([&] { return OutputOn(id, AnnouncedOn(id)).ends_with(CountEnd); }, 60s, 200ms))
            << "the count's end never reached the server";
        std::string after = OutputOn(id, AnnouncedOn(id));
        const std::string before = OutputOn(id, first);
        after.resize(after.size() - CountEnd.size());

        const auto live = FindInCount(before);
        EXPECT_FALSE(live.Fault) << "before the loss: " << *live.Fault;
        EXPECT_EQ(live.Offset, 0u);
        const auto replayed = FindInCount(after);
        ASSERT_FALSE(replayed.Fault) << "after the reconnect: " << *replayed.Fault;
        // The replay starts with the oldest chunk the buffer kept: all of the window is there
        // (less one terminal read at most), unless the agent had written less than that.
        constexpr std::uint64_t Window = 2 * 1024 * 1024;
        if (replayed.Offset + after.size() >= Window) {
            EXPECT_GE(after.size(), Window - 4096);
        }
    }
    EXPECT_EQ(StopDaemon(), 0);
}

}  // namespace
}  // namespace Velmorant::Tests::Faults
