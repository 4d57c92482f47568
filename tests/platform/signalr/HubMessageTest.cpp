// The hub protocol's records: parsing what a server sends, formatting what the client sends, and
// splitting a stream on the record separator.
#include "platform/signalr/HubErrors.hpp"
#include "platform/signalr/HubMessage.hpp"

#include <gtest/gtest.h>

namespace Platform::SignalR {
namespace {

TEST(HubMessage, ParsesEveryMessageTheClientActsOn) {
    auto invocation = ParseHubMessage(
        R"({"type":1,"target":"LaunchAgent","arguments":[{"agent_id":"a1","n":[1,2]},"x",null],"headers":{"h":"v"}})");
    EXPECT_EQ(invocation.Type, 1);
    EXPECT_FALSE(invocation.InvocationId);
    EXPECT_EQ(invocation.Target, "LaunchAgent");
    ASSERT_EQ(invocation.Arguments.size(), 3U);
    EXPECT_EQ(invocation.Arguments[0].Text(), R"({"agent_id":"a1","n":[1,2]})");
    EXPECT_EQ(invocation.Arguments[1].Text(), R"("x")");
    EXPECT_EQ(invocation.Arguments[2].Text(), "null");

    auto request = ParseHubMessage(R"({"invocationId":"7","type":1,"target":"FindRepoForRemote","arguments":[]})");
    EXPECT_EQ(request.InvocationId.value_or(""), "7");

    auto result = ParseHubMessage(R"({"type":3,"invocationId":"2","result":{"ok":true}})");
    EXPECT_TRUE(result.HasResult);
    EXPECT_EQ(result.Result.Text(), R"({"ok":true})");
    EXPECT_FALSE(result.Error);

    auto empty = ParseHubMessage(R"({"type":3,"invocationId":"3"})");
    EXPECT_FALSE(empty.HasResult);
    EXPECT_FALSE(empty.Result.HasValue());

    auto error = ParseHubMessage(R"({"type":3,"invocationId":"4","error":"DAEMON_NAME_IN_USE: \"x\" \u00e9"})");
    EXPECT_EQ(error.Error.value_or(""), "DAEMON_NAME_IN_USE: \"x\" \xc3\xa9");

    auto close = ParseHubMessage(R"({"type":7,"error":"bye","allowReconnect":true})");
    EXPECT_EQ(close.Error.value_or(""), "bye");
    EXPECT_TRUE(close.AllowReconnect);
    EXPECT_FALSE(ParseHubMessage(R"({"type":7})").AllowReconnect);
    EXPECT_EQ(ParseHubMessage(R"({"type":6})").Type, 6);
}

TEST(HubMessage, RejectsRecordsThatAreNoHubMessage) {
    const char* cases[] = {
        "[]",
        R"({"target":"x"})",
        R"({"type":"1"})",
        R"({"type":1.5})",
        R"({"type":1,"arguments":{}})",
        R"({"type":7,"allowReconnect":"yes"})",
        R"({"type":1,"target":3})",
        "{",
        R"({"type":1} x)",
    };
    for (const char* text : cases) {
        EXPECT_ANY_THROW(ParseHubMessage(text)) << text;
    }
}

TEST(HubMessage, FormatsRecordsWithTheSeparator) {
    const std::string id = "12";
    std::vector<Json::RawJson> arguments{Json::RawJson::Parse(R"({"a":1})"), Json::RawJson(),
                                         Json::RawJson::Parse("[]")};
    EXPECT_EQ(FormatInvocation(&id, "Agent\"Registered", arguments),
              "{\"type\":1,\"invocationId\":\"12\",\"target\":\"Agent\\\"Registered\",\"arguments\":[{\"a\":1},null,[]]"
              "}\x1e");
    EXPECT_EQ(FormatInvocation(nullptr, "SendTerminalOutput", {}),
              "{\"type\":1,\"target\":\"SendTerminalOutput\",\"arguments\":[]}\x1e");
    EXPECT_EQ(FormatCompletionResult("3", Json::RawJson::Parse("[\"/w\"]")),
              "{\"type\":3,\"invocationId\":\"3\",\"result\":[\"/w\"]}\x1e");
    EXPECT_EQ(FormatCompletionError("3", "no\nhandler"),
              "{\"type\":3,\"invocationId\":\"3\",\"error\":\"no\\nhandler\"}\x1e");
    EXPECT_EQ(FormatPing(), "{\"type\":6}\x1e");
    EXPECT_EQ(FormatHandshakeRequest(), "{\"protocol\":\"json\",\"version\":1}\x1e");
    // What the client writes, it reads back.
    auto record = FormatInvocation(&id, "M", arguments);
    record.pop_back();
    EXPECT_EQ(ParseHubMessage(record).Arguments.size(), 3U);
}

// A frame waits in the write queue as formatted, so what it allocates beyond its bytes is held
// for every message of a flood that waits.
TEST(HubMessage, AFrameWithALargeArgumentHoldsLittleMoreThanItsBytes) {
    const std::vector<Json::RawJson> arguments{Json::RawJson::Parse("\"" + std::string(22 * 1024, 'A') + "\"")};
    const auto frame = FormatInvocation(nullptr, "SendTerminalOutput", arguments);
    EXPECT_LE(frame.capacity(), frame.size() + 128);
}

TEST(RecordSplitter, JoinsAndSplitsFramesOnTheSeparator) {
    RecordSplitter splitter(1024);
    splitter.Append("{\"type\":6}\x1e{\"ty");
    EXPECT_EQ(splitter.Next().value_or(""), "{\"type\":6}");
    EXPECT_FALSE(splitter.Next());
    splitter.Append("pe\":1}");
    EXPECT_FALSE(splitter.Next());
    splitter.Append("\x1e\x1e{}\x1e");
    EXPECT_EQ(splitter.Next().value_or(""), "{\"type\":1}");
    EXPECT_EQ(splitter.Next().value_or("x"), "");
    EXPECT_EQ(splitter.Next().value_or(""), "{}");
    EXPECT_FALSE(splitter.Next());
}

TEST(RecordSplitter, RefusesAnUnfinishedRecordPastTheLimit) {
    RecordSplitter splitter(8);
    splitter.Append("12345678");
    EXPECT_THROW(splitter.Append("9"), HubTransportException);
}

}  // namespace
}  // namespace Platform::SignalR
