// Rules every record follows: escaping by profile, member matching, duplicates, required members,
// strict numbers, nulls, raw values, value semantics and the text form.
#include <gtest/gtest.h>

#include <string>

#include "ContractTestSupport.hpp"

namespace {

using namespace Velmorant::Cli::Core;
using ContractTests::Hub;
using ContractTests::Own;
using ContractTests::ReadError;

TEST(TextEscaping, DependsOnTheProfile) {
    struct Case {
        const char* Reason;
        const char* OwnJson;
        const char* HubJson;
    };
    const Case cases[] = {
        {"<&'+\"\t\xC3\xA9", R"(\u003C\u0026\u0027\u002B\u0022\t\u00E9)", "<&'+\\\"\\t\xC3\xA9"},
        {"\xF0\x9F\x98\x80", R"(\uD83D\uDE00)", R"(\uD83D\uDE00)"},  // above U+FFFF: surrogates
        {"a\xC2\xA0z", R"(a\u00A0z)", R"(a\u00A0z)"},                // no-break space: both
        {"`\\/\x7F", R"(\u0060\\/\u007F)", R"(`\\/\u007F)"},
    };
    for (const auto& c : cases) {
        const LaunchFailed value{"a", c.Reason};
        EXPECT_EQ(Own().LaunchFailed().Serialize(value),
                  std::string(R"({"agent_id":"a","reason":")") + c.OwnJson + "\"}");
        EXPECT_EQ(Hub().LaunchFailed().Serialize(value),
                  std::string(R"({"agent_id":"a","reason":")") + c.HubJson + "\"}");
        // Either form reads back to the same text.
        EXPECT_EQ(Own().LaunchFailed().Deserialize(Own().LaunchFailed().Serialize(value)).Reason, c.Reason);
        EXPECT_EQ(Hub().LaunchFailed().Deserialize(Hub().LaunchFailed().Serialize(value)).Reason, c.Reason);
    }
}

TEST(RecordRead, TakesMembersInAnyOrderSkipsUnknownOnesAndKeepsTheLastDuplicate) {
    const auto read = Own().AgentStatusChanged().Deserialize(
        R"({"session_id":"s","extra":{"deep":[1,{"x":null}]},"status":"Running","agent_id":"first",)"
        R"("agent_id":"second"})");
    EXPECT_EQ(read, (AgentStatusChanged{"second", "Running", "s"}));
}

TEST(RecordRead, MatchesNamesExactlyInTheOwnProfileAndIgnoringCaseOnTheHub) {
    const char* json = R"({"AGENT_ID":"a","Repo_Path":"/r","REVIEW":{"PR_NUMBER":12,"Owner":"o"}})";
    const auto own = Own().LaunchAgentCommand().Deserialize(json);
    EXPECT_FALSE(own.AgentId.has_value());
    EXPECT_FALSE(own.Review.has_value());

    const auto hub = Hub().LaunchAgentCommand().Deserialize(json);
    EXPECT_EQ(hub.AgentId, "a");
    EXPECT_EQ(hub.RepoPath, "/r");
    ASSERT_TRUE(hub.Review.has_value());  // the profile reaches the nested record
    EXPECT_EQ(hub.Review->PrNumber, 12);
    EXPECT_EQ(hub.Review->Owner, "o");

    // Escaped names are compared after unescaping.
    EXPECT_EQ(Own().LaunchAgentCommand().Deserialize(R"({"agent\u005Fid":"x"})").AgentId, "x");
}

TEST(RecordRead, NamesTheFirstMissingRequiredMembersCutAfterSixtyCharacters) {
    struct Case {
        std::string Error;
        const char* Expected;
    };
    const Case cases[] = {
        {ReadError(Own().JudgeFact(), "{}"),
         "JSON deserialization for type 'Velmorant.Cli.Core.JudgeFact' was missing required properties "
         "including: 'category', 'fact', 'source_session_id', 'source_eval_run_id'."},
        {ReadError(Own().EvalFactSnapshotPayload(), R"({"fact":"f"})"),
         "JSON deserialization for type 'Velmorant.Cli.Core.EvalFactSnapshotPayload' was missing required "
         "properties including: 'category', 'fact_hash', 'retainer_github_id', 'source_session_id'."},
        {ReadError(Own().EvalFactSnapshotPayload(), "{}"),
         "JSON deserialization for type 'Velmorant.Cli.Core.EvalFactSnapshotPayload' was missing required "
         "properties including: 'category', 'fact_hash', 'fact', 'retainer_github_id', 'source_session_id'."},
        {ReadError(Own().StoredTokens(), R"({"access_token":null,"expires_at":"2025-03-01"})"),
         "JSON deserialization for type 'Velmorant.Cli.Core.Auth.StoredTokens' was missing required "
         "properties including: 'github_username'."},
        {ReadError(Own().RepoEntry(), R"({"path":"/a"})"),
         "JSON deserialization for type 'Velmorant.Cli.Core.RepoEntry' was missing required properties "
         "including: 'last_used'."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.Error, c.Expected);
}

TEST(RecordRead, GivesEmptyValuesForARecordWithoutRequiredMembers) {
    EXPECT_EQ(Own().PrepareResult().Deserialize("{}"), PrepareResult{});
    const auto entry = Own().GitCacheEntry().Deserialize("{}");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->CachedAt.ToString(), "0001-01-01T00:00:00+00:00");
}

TEST(IntegerMembers, AcceptOnlyIntegralNumbersInRange) {
    struct Case {
        const char* Cols;
        bool Reads;
    };
    const Case cases[] = {
        {"5", true},      {"-2147483648", true}, {"2147483647", true}, {"-0", true},    {"5.0", false}, {"5e0", false},
        {"\"5\"", false}, {"2147483648", false}, {"null", false},      {"true", false}, {"[]", false},  {"{}", false},
    };
    for (const auto& c : cases) {
        const std::string json = std::string(R"({"agent_id":"a","cols":)") + c.Cols + "}";
        const auto error = ReadError(Own().ResizeTerminalCommand(), json);
        if (c.Reads) {
            EXPECT_EQ(error, "") << c.Cols;
        } else {
            EXPECT_EQ(error.rfind("The JSON value could not be converted to Int32. Path: $.cols | LineNumber: 0 | "
                                  "BytePositionInLine: ",
                                  0),
                      0u)
                << c.Cols << ": " << error;
        }
    }
}

TEST(IntegerMembers, WriteAndReadSixtyFourBitValuesInFull) {
    constexpr std::int64_t big = (std::int64_t{1} << 53) + 1;
    EXPECT_EQ(Own().Int64().Serialize(big), "9007199254740993");
    EXPECT_EQ(Own().Int64().Deserialize("9007199254740993"), big);
    EXPECT_EQ(Own().Int64().Deserialize("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_NE(ReadError(Own().Int64(), "9223372036854775808"), "");
    EXPECT_NE(ReadError(Own().Int64(), "9007199254740993.0"), "");
}

TEST(ConversionErrors, NameTheTargetTypePathAndPosition) {
    struct Case {
        std::string Error;
        const char* Expected;
    };
    const Case cases[] = {
        {ReadError(Own().LaunchAgentCommand(), R"({"review":{"owner":"o","pr_number":"12"}})"),
         "The JSON value could not be converted to Int32. Path: $.review.pr_number | LineNumber: 0 | "
         "BytePositionInLine: 39."},
        {ReadError(Own().LaunchAgentCommand(), "{\n  \"agent_id\": 5\n}"),
         "The JSON value could not be converted to String. Path: $.agent_id | LineNumber: 1 | "
         "BytePositionInLine: 15."},
        {ReadError(Own().LaunchAgentCommand(), R"({"review":[]})"),
         "The JSON value could not be converted to Velmorant.Cli.Core.ReviewLaunchInfo. Path: $.review | "
         "LineNumber: 0 | BytePositionInLine: 11."},
        {ReadError(Own().PrepareEvalCommand(), R"({"questions":[{},7]})"),
         "JSON deserialization for type 'Velmorant.Cli.Core.EvalQuestionDto' was missing required properties "
         "including: 'category', 'id', 'text', 'prompt'."},
        {ReadError(Own().LaunchAgentCommand(), "null"),
         "The JSON value could not be converted to Velmorant.Cli.Core.LaunchAgentCommand. Path: $ | "
         "LineNumber: 0 | BytePositionInLine: 4."},
        {ReadError(Own().EndAgentSessionResult(), R"({"generate_whats_done":"true"})"),
         "The JSON value could not be converted to Boolean. Path: $.generate_whats_done | LineNumber: 0 | "
         "BytePositionInLine: 29."},
        {ReadError(Own().RepoEntryArray(), R"([{"path":"/a","last_used":"2025-03-01 09:30:00"}])"),
         "The JSON value could not be converted to DateTimeOffset. Path: $[0].last_used | LineNumber: 0 | "
         "BytePositionInLine: 47."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.Error, c.Expected);
}

TEST(DocumentRead, RefusesTrailingTextAndSkipsAByteOrderMarkOnlyInHttpBodies) {
    EXPECT_NE(ReadError(Own().AgentUnregistered(), R"({"agent_id":"a"} {})"), "");
    EXPECT_NE(ReadError(Own().AgentUnregistered(), ""), "");
    EXPECT_NE(ReadError(Own().AgentUnregistered(), "\xEF\xBB\xBF{}"), "");
    EXPECT_EQ(Own().AgentUnregistered().DeserializeHttpBody("\xEF\xBB\xBF{\"agent_id\":\"a\"}").AgentId, "a");
}

TEST(NullHandling, NullIsAbsentForOptionalListsAndReferencesAndRefusedForValues) {
    // A reference record read from null is no record; a value record cannot be null.
    EXPECT_EQ(Own().EndAgentSessionResult().Deserialize("null"), nullptr);
    EXPECT_EQ(Own().NullableReviewLaunchInfo().Deserialize("null"), std::nullopt);
    EXPECT_EQ(Own().StringArray().Deserialize("null"), nullptr);
    EXPECT_EQ(Own().NullableInt32().Deserialize("null"), std::nullopt);
    EXPECT_EQ(Own().NullableInt32().Serialize(std::nullopt), "null");
    EXPECT_NE(ReadError(Own().Int32(), "null"), "");
    EXPECT_NE(ReadError(Own().Boolean(), "null"), "");
    EXPECT_NE(ReadError(Own().DateTimeOffset(), "null"), "");
    EXPECT_NE(ReadError(Own().Int32Array(), "[1,null]"), "");
    // Elements of text lists and record lists may be null.
    const auto texts = Own().StringArray().Deserialize(R"(["a",null])");
    ASSERT_EQ(texts->size(), 2u);
    EXPECT_EQ((*texts)[1], std::nullopt);
    EXPECT_EQ(Own().StringArray().Serialize(texts), R"(["a",null])");
    const auto entries = Own().ListErrorEntry().Deserialize("[null]");
    EXPECT_EQ((*entries)[0], nullptr);
    // A member declared never null still reads JSON null as no value.
    EXPECT_EQ(Own().EvalQuestionDto().Deserialize(R"({"category":null,"id":"i","text":"t","prompt":"p"})")->Category,
              std::nullopt);
}

TEST(RawValues, KeepTokensAndDigitsButDropWhitespaceAndReescape) {
    const auto decision = Own().PermissionDecision().Deserialize(
        "{\"behavior\":\"allow\",\"apply_permissions\":null,\"updated_input\":"
        "{ \"a\" : 1.50 , \"b\" : \"\\u0041<\" , \"a\" : [ true , null ] }}");
    EXPECT_EQ(decision.ApplyPermissions, std::nullopt);
    ASSERT_TRUE(decision.UpdatedInput.has_value());
    EXPECT_EQ(decision.UpdatedInput->Text(), R"({ "a" : 1.50 , "b" : "\u0041<" , "a" : [ true , null ] })");
    EXPECT_EQ(
        Own().PermissionDecision().Serialize(decision),
        R"({"behavior":"allow","apply_permissions":null,"updated_input":{"a":1.50,"b":"A\u003C","a":[true,null]}})");
    EXPECT_EQ(Hub().PermissionDecision().Serialize(decision),
              R"({"behavior":"allow","apply_permissions":null,"updated_input":{"a":1.50,"b":"A<","a":[true,null]}})");
    // A plain raw entry holds a JSON null as a value of its own.
    const auto rawNull = Own().RawJson().Deserialize("null");
    EXPECT_TRUE(rawNull.HasValue());
    EXPECT_EQ(Own().RawJson().Serialize(rawNull), "null");
}

TEST(ValueSemantics, ComparesMembersByValueAndListsAndRawValuesByIdentity) {
    const auto paths = MakeList<Text>({"/a"});
    const DaemonConnect a{"d", "Linux X64", paths, 4, MakeList<Text>(), "id", "1.0", MakeList<Text>({"claude"})};
    DaemonConnect b = a;
    EXPECT_EQ(a, b);
    b.RepoPaths = MakeList<Text>({"/a"});  // equal content, another list
    EXPECT_NE(a, b);

    // Member records compare by value, whoever holds them.
    const auto verdict = [] {
        return MakeRef(EvalQuestionVerdict{"c", "q", 4, "pass", "f", std::nullopt, "r", std::nullopt});
    };
    EXPECT_EQ((QuestionResult{true, verdict(), std::nullopt, 0, 0}),
              (QuestionResult{true, verdict(), std::nullopt, 0, 0}));
    EXPECT_NE((QuestionResult{true, verdict(), std::nullopt, 0, 0}),
              (QuestionResult{true, nullptr, std::nullopt, 0, 0}));
    // Timestamps compare by instant.
    const auto utc = *DateTimeOffset::TryParse("2025-03-01T09:30:00Z");
    const auto plusOne = *DateTimeOffset::TryParse("2025-03-01T10:30:00+01:00");
    EXPECT_EQ((RepoEntry{"/r", utc}), (RepoEntry{"/r", plusOne}));
    // Raw values: the same parsed value only.
    const auto raw = Platform::Json::RawJson::Parse("{}");
    EXPECT_EQ((PermissionDecision{"allow", raw, std::nullopt}), (PermissionDecision{"allow", raw, std::nullopt}));
    EXPECT_NE((PermissionDecision{"allow", raw, std::nullopt}),
              (PermissionDecision{"allow", Platform::Json::RawJson::Parse("{}"), std::nullopt}));
}

TEST(TextForm, ShowsMembersInOrderWithLabelsForListsAndNothingForNull) {
    EXPECT_EQ(Platform::Json::ToText(ReviewLaunchInfo{"o", "r", 12}),
              "ReviewLaunchInfo { Owner = o, Repo = r, PrNumber = 12 }");
    EXPECT_EQ(Platform::Json::ToText(LaunchAgentCommand{.AgentId = "a",
                                                        .Tools = MakeList<Text>({"x"}),
                                                        .Kind = LaunchKind::Review,
                                                        .Review = ReviewLaunchInfo{"o", "r", 1}}),
              "LaunchAgentCommand { AgentId = a, Prompt = , Model = , Effort = , RepoPath = , Tools = List<String>, "
              "AttachmentIds = , Vendor = , Kind = Review, Review = ReviewLaunchInfo { Owner = o, Repo = r, "
              "PrNumber = 1 }, BaseRef =  }");
    EXPECT_EQ(Platform::Json::ToText(PrepareResult{}),
              "PrepareResult { Success = False, Error = , CanonicalSessionId = , TraceEntries = 0, TraceChars = 0, "
              "ToolResultsTotal = 0, ToolResultsTruncated = 0, BytesSaved = 0 }");
    EXPECT_EQ(
        Platform::Json::ToText(PermissionDecision{"deny", Platform::Json::RawJson::Parse("[1, 2]"), std::nullopt}),
        "PermissionDecision { Behavior = deny, ApplyPermissions = [1, 2], UpdatedInput =  }");
}

}  // namespace

namespace {

// Other tables (the configuration file's) reuse the machinery with an indented profile.
TEST(Profiles, CarryIndentationToNestedRecordsAndTimestamps) {
    const Platform::Json::JsonProfile indented{Platform::Json::NameMatching::Exact, Platform::Json::Escaping::Default,
                                               true};
    const Platform::Json::JsonTypeInfo<Velmorant::Cli::Core::FinalizeResult> contract(indented);
    const Velmorant::Cli::Core::FinalizeResult result{
        true, std::nullopt,
        Velmorant::Cli::Core::MakeRef(Velmorant::Cli::Core::SessionEvalCompletedPayload{
            .EvalRunId = "r", .JudgeModel = "m", .OverallScore = 5, .Summary = "s"})};
    EXPECT_EQ(
        contract.Serialize(result),
        "{\n  \"success\": true,\n  \"error\": null,\n  \"aggregate\": {\n    \"eval_run_id\": \"r\",\n"
        "    \"judge_model\": \"m\",\n    \"categories\": [],\n    \"overall_score\": 5,\n    \"summary\": \"s\",\n"
        "    \"retrospective\": null,\n    \"facts_used\": []\n  }\n}");
    const Platform::Json::JsonTypeInfo<Velmorant::Cli::Core::Ref<Velmorant::Cli::Core::RepoEntry>> entries(indented);
    EXPECT_EQ(entries.Serialize(Velmorant::Cli::Core::RepoEntry{"/a", {}}),
              "{\n  \"path\": \"/a\",\n  \"last_used\": \"0001-01-01T00:00:00+00:00\"\n}");
}

}  // namespace

namespace {

TEST(TimestampMembers, ReadTheIsoFormsEscapedOrNotAndWriteTheOffsetForm) {
    struct Case {
        const char* Json;
        const char* Written;  // nullptr: the read fails
    };
    const Case cases[] = {
        {R"("2025-03-01T09:30:00Z")", "\"2025-03-01T09:30:00+00:00\""},
        {R"("2025-03-01T09:30+02:00")", "\"2025-03-01T09:30:00+02:00\""},
        {R"("2025-03-01T09:30:00.5-05:00")", "\"2025-03-01T09:30:00.5-05:00\""},
        {R"("2025-03-01T09:30:00.123456789+01")", "\"2025-03-01T09:30:00.1234567+01:00\""},
        {R"("2025-03-01T09:30:00\u002B01:00")", "\"2025-03-01T09:30:00+01:00\""},  // escapes resolved first
        {R"("2025-03-01 09:30:00")", nullptr},
        {R"("2025-03-01T09:30:00+2:00")", nullptr},
        {R"("2025-03-01T09:30:00+14:01")", nullptr},
        {R"(20250301)", nullptr},
    };
    for (const auto& c : cases) {
        if (c.Written) {
            EXPECT_EQ(Own().DateTimeOffset().Serialize(Own().DateTimeOffset().Deserialize(c.Json)), c.Written)
                << c.Json;
        } else {
            EXPECT_NE(ReadError(Own().DateTimeOffset(), c.Json), "") << c.Json;
        }
    }
    // Without an offset the text is local time, given the local offset at that instant.
    const auto local = Own().DateTimeOffset().Deserialize(R"("2025-03-01")");
    EXPECT_EQ(local.LocalTicks(), Own().DateTimeOffset().Deserialize(R"("2025-03-01T00:00:00Z")").LocalTicks());
    EXPECT_EQ(Own().NullableDateTimeOffset().Serialize(std::nullopt), "null");
}

}  // namespace
