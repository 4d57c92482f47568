// Hub messages about agents, the launch kind, terminal output and the agent-run events.
#include <boost/beast/core/detail/base64.hpp>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ContractTestSupport.hpp"

namespace {

using namespace Velmorant::Cli::Core;
using ContractTests::Hub;
using ContractTests::Own;
using ContractTests::ReadError;

TEST(LaunchAgentCommand, WritesElevenMembersInOrderUnderBothProfiles) {
    const LaunchAgentCommand command{"a1",
                                     "fix <it>",
                                     "m",
                                     "high",
                                     "/repo",
                                     MakeList<Text>({"Bash"}),
                                     nullptr,
                                     "claude",
                                     LaunchKind::Review,
                                     ReviewLaunchInfo{"o", "r", 12},
                                     std::nullopt};
    EXPECT_EQ(Own().LaunchAgentCommand().Serialize(command),
              R"({"agent_id":"a1","prompt":"fix \u003Cit\u003E","model":"m","effort":"high","repo_path":"/repo",)"
              R"("tools":["Bash"],"attachment_ids":null,"vendor":"claude","kind":"Review",)"
              R"("review":{"owner":"o","repo":"r","pr_number":12},"base_ref":null})");
    EXPECT_EQ(Hub().LaunchAgentCommand().Serialize(command),
              R"({"agent_id":"a1","prompt":"fix <it>","model":"m","effort":"high","repo_path":"/repo",)"
              R"("tools":["Bash"],"attachment_ids":null,"vendor":"claude","kind":"Review",)"
              R"("review":{"owner":"o","repo":"r","pr_number":12},"base_ref":null})");
    EXPECT_EQ(Own().LaunchAgentCommand().Serialize(LaunchAgentCommand{}),
              R"({"agent_id":null,"prompt":null,"model":null,"effort":null,"repo_path":null,"tools":null,)"
              R"("attachment_ids":null,"vendor":null,"kind":"Default","review":null,"base_ref":null})");
}

TEST(LaunchAgentCommand, ReadsMissingMembersAsEmpty) {
    const auto command =
        Hub().LaunchAgentCommand().Deserialize(R"({"agent_id":"a","repo_path":"/r","vendor":"codex"})");
    EXPECT_EQ(command, (LaunchAgentCommand{.AgentId = "a", .RepoPath = "/r", .Vendor = "codex"}));
    EXPECT_EQ(command.Kind, LaunchKind::Default);
    EXPECT_EQ(command.Review, std::nullopt);
    EXPECT_EQ(Hub().LaunchAgentCommand().Deserialize(R"({"review":null})").Review, std::nullopt);
    EXPECT_EQ(Hub().LaunchAgentCommand().Deserialize(R"({"review":{"owner":"o","repo":"r","pr_number":12}})").Review,
              (ReviewLaunchInfo{"o", "r", 12}));
}

// The position after the offending token; for an object or array, after its opening bracket.
std::size_t ExpectedWidth(std::string_view kind) { return kind[0] == '{' || kind[0] == '[' ? 1 : kind.size(); }

TEST(LaunchKind, ReadsNumbersNamesAndCommaListsLeniently) {
    struct Case {
        const char* Kind;
        std::optional<std::int32_t> Expected;  // empty: the read fails
    };
    const Case cases[] = {
        {"1", 1},
        {"\"1\"", 1},
        {"\" +1 \"", 1},
        {"\"Review\"", 1},
        {"\"review\"", 1},
        {"\"REVIEW\"", 1},
        {"\" Review \"", 1},
        {"0", 0},
        {"\"Default\"", 0},
        {"\"Default, Review\"", 1},
        {"\"review,default\"", 1},
        {"7", 7},
        {"-3", -3},
        {"\"-3\"", -3},
        {"\"\"", std::nullopt},
        {"\"  \"", std::nullopt},
        {"\"Reviewer\"", std::nullopt},
        {"\"Default,\"", std::nullopt},
        {"\"1,Review\"", std::nullopt},
        {"\"99999999999\"", std::nullopt},
        {"2147483648", std::nullopt},
        {"1.0", std::nullopt},
        {"true", std::nullopt},
        {"false", std::nullopt},
        {"null", std::nullopt},
        {"{}", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string json = std::string(R"({"kind":)") + c.Kind + "}";
        if (c.Expected) {
            EXPECT_EQ(static_cast<std::int32_t>(Hub().LaunchAgentCommand().Deserialize(json).Kind), *c.Expected)
                << c.Kind;
        } else {
            EXPECT_EQ(ReadError(Hub().LaunchAgentCommand(), json),
                      "The JSON value could not be converted to Velmorant.Cli.Core.LaunchKind. Path: $.kind | "
                      "LineNumber: 0 | BytePositionInLine: " +
                          std::to_string(8 + ExpectedWidth(c.Kind)) + ".")
                << c.Kind;
        }
    }
}

TEST(LaunchKind, WritesANumberThatNamesNoMemberAsANumber) {
    const auto command = Hub().LaunchAgentCommand().Deserialize(R"({"kind":7})");
    EXPECT_EQ(Hub().LaunchKind().Serialize(command.Kind), "7");
    EXPECT_EQ(Own().LaunchKind().Serialize(LaunchKind::Default), "\"Default\"");
    EXPECT_EQ(Platform::Json::ToText(ReviewLaunchInfo{}), "ReviewLaunchInfo { Owner = , Repo = , PrNumber = 0 }");
    EXPECT_NE(Platform::Json::ToText(command).find("Kind = 7,"), std::string::npos);
}

TEST(AgentCommands, ReadTheSmallCommands) {
    EXPECT_EQ(Hub().ResizeTerminalCommand().Deserialize(R"({"agent_id":"a"})"), (ResizeTerminalCommand{"a", 0, 0}));
    EXPECT_EQ(Hub().FindRepoForRemoteRequest().Deserialize(R"({"owner":"o","repo":"r"})").CandidatePaths, nullptr);
    const auto input = Hub().SendInputCommand().Deserialize(R"({"Agent_Id":"a","TEXT":"hi","attachment_ids":["x"]})");
    EXPECT_EQ(input.Text, "hi");
    EXPECT_EQ(*input.AttachmentIds, std::vector<Text>{"x"});
    // The answer to FindRepoForRemote is a plain list of text.
    EXPECT_EQ(Hub().ListString().Serialize(MakeList<Text>({"/a", "/b"})), R"(["/a","/b"])");
}

TEST(DaemonConnect, WritesEveryMemberEmptyListsAsArraysAndNullsAsNull) {
    EXPECT_EQ(Hub().DaemonConnect().Serialize(DaemonConnect{}),
              R"({"name":null,"platform":null,"repo_paths":null,"max_agents":0,"live_agent_ids":null,)"
              R"("instance_id":null,"version":null,"supported_vendors":null})");
    const DaemonConnect atStart{"box",     "Linux 6.1 X64",  MakeList<Text>({"/a"}),
                                3,         MakeList<Text>(), "0123456789abcdef0123456789abcdef",
                                "unknown", MakeList<Text>()};
    EXPECT_EQ(Hub().DaemonConnect().Serialize(atStart),
              R"({"name":"box","platform":"Linux 6.1 X64","repo_paths":["/a"],"max_agents":3,"live_agent_ids":[],)"
              R"("instance_id":"0123456789abcdef0123456789abcdef","version":"unknown","supported_vendors":[]})");
    EXPECT_EQ(Hub().DaemonConnect().Deserialize("{}"), DaemonConnect{});
    EXPECT_EQ(Hub().AgentStatusChanged().Serialize(AgentStatusChanged{"a", "Running", std::nullopt}),
              R"({"agent_id":"a","status":"Running","session_id":null})");
    EXPECT_EQ(Hub().AgentRegistered().Serialize(AgentRegistered{"a", "p", std::nullopt, std::nullopt, "/r"}),
              R"({"agent_id":"a","prompt":"p","model":null,"effort":null,"repo_path":"/r"})");
}

TEST(TerminalOutput, CarriesTheChunkAsPaddedBase64) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xFF\xFE", 3), "AP/+"},
    };
    for (const auto& [bytes, base64] : vectors) EXPECT_EQ(EncodeBase64(bytes), base64);
    // Every byte value in each place of a group, and both short ends, against another encoder.
    std::string every;
    for (int i = 0; i < 3 * 256 + 2; ++i) every.push_back(static_cast<char>(i & 0xFF));
    for (const std::size_t size : {every.size() - 2, every.size() - 1, every.size()}) {
        const std::string_view bytes(every.data(), size);
        std::string expected(boost::beast::detail::base64::encoded_size(size), '\0');
        expected.resize(boost::beast::detail::base64::encode(expected.data(), bytes.data(), size));
        EXPECT_EQ(EncodeBase64(bytes), expected) << size << " bytes";
    }
    EXPECT_EQ(TerminalOutput::FromChunk("a", std::string(1, '\x1B')).Base64Data, "Gw==");
    EXPECT_EQ(TerminalOutput::FromChunk("a", std::string(4096, '\xE2')).Base64Data->size(), 5464u);
    EXPECT_EQ(Hub().TerminalOutput().Serialize(TerminalOutput::FromChunk("a", "hi")),
              R"({"agent_id":"a","base64_data":"aGk="})");
}

TEST(AgentRunEvents, WriteEveryMemberInOrder) {
    EXPECT_EQ(Own().AgentRunHeartbeat().Serialize(AgentRunHeartbeat{}), R"({"session_id":null})");
    EXPECT_EQ(Own().AgentRunStarted().Serialize(AgentRunStarted{"p", "m", std::nullopt, "/r", "/w", "claude"}),
              R"({"prompt":"p","model":"m","effort":null,"repo_path":"/r","worktree_path":"/w","vendor":"claude"})");
    EXPECT_EQ(Own().AgentRunStopped().Serialize(AgentRunStopped{"failed", 3}), R"({"reason":"failed","exit_code":3})");
    EXPECT_EQ(Own().AgentRunStopped().Serialize(AgentRunStopped{"exited", 0}), R"({"reason":"exited","exit_code":0})");
}

TEST(AgentRunEvents, ArePostedInAnEnvelopeNamingTheirType) {
    EXPECT_EQ(SerializeAgentRunEvent(MakeRef(AgentRunStopped{"user", std::nullopt})),
              R"({"event_type":"AgentRunStopped","data":{"reason":"user","exit_code":null}})");
    EXPECT_EQ(SerializeAgentRunEvent(MakeRef(AgentRunHeartbeat{"s"})),
              R"({"event_type":"AgentRunHeartbeat","data":{"session_id":"s"}})");
    // The envelope uses the default escaping, whatever the record holds.
    EXPECT_EQ(SerializeAgentRunEvent(MakeRef(AgentRunStarted{"<\xC3\xA9>", {}, {}, {}, {}, "codex"})),
              R"({"event_type":"AgentRunStarted","data":{"prompt":"\u003C\u00E9\u003E","model":null,"effort":null,)"
              R"("repo_path":null,"worktree_path":null,"vendor":"codex"}})");
}

TEST(EndAgentSessionResult, ReadsStrictBooleansAndNullAsNoRecord) {
    const auto contract = Hub().EndAgentSessionResult();
    EXPECT_EQ(contract.Deserialize("null"), nullptr);
    EXPECT_EQ(*contract.Deserialize("{}"), (EndAgentSessionResult{false, std::nullopt}));
    EXPECT_EQ(*contract.Deserialize(R"({"GENERATE_WHATS_DONE":true,"Session_Id":"s","extra":[1]})"),
              (EndAgentSessionResult{true, "s"}));
    for (const char* bad :
         {R"({"generate_whats_done":"true"})", R"({"generate_whats_done":1})", R"({"generate_whats_done":null})"}) {
        EXPECT_NE(ReadError(contract, bad), "") << bad;
    }
}

}  // namespace
