// The codex hooks check on parsed hooks files.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>

#include "Velmorant.Cli.Core/Services/CodexHooksParser.hpp"

using Platform::Json::JsonNode;
using Velmorant::Cli::Core::CodexHooksParser;

namespace {

constexpr std::string_view Events[] = {"SessionStart", "Stop"};

bool Check(std::string_view json, std::span<const std::string_view> events = Events) {
    return CodexHooksParser::HasVelmorantHooksFor(JsonNode::Parse(json), events);
}

}  // namespace

TEST(CodexHooksParser, AnswersPerEventForWellFormedFiles) {
    struct Case {
        const char* json;
        bool installed;
    };
    const Case cases[] = {
        // The second inner hook carries the command after a folder path.
        {R"({"hooks":{"SessionStart":[{"hooks":[{"command":"other"},{"command":"/usr/local/bin/velmorant codex-hook"}]}],
                      "Stop":[{"hooks":[{"command":"velmorant codex-hook stop"}]}]}})",
         true},
        // Passes for every event but one.
        {R"({"hooks":{"SessionStart":[{"hooks":[{"command":"velmorant codex-hook"}]}],
                      "Stop":[{"hooks":[{"command":"something else"}]}]}})",
         false},
        {R"({"hooks":{"SessionStart":[{"hooks":[{"command":"velmorant codex-hook"}]}]}})", false},
        {R"({"hooks":{"SessionStart":[{"hooks":[{"command":"velmorant codex-hook"}]}],"Stop":null}})", false},
        {R"({"hooks":{"SessionStart":[{"hooks":[{"command":"velmorant codex-hook"}]}],"Stop":{}}})", false},
        {R"({"hooks":{"SessionStart":[],"Stop":[]}})", false},
        // Event names and the command are exact and case-sensitive.
        {R"({"hooks":{"sessionstart":[{"hooks":[{"command":"velmorant codex-hook"}]}],
                      "Stop":[{"hooks":[{"command":"velmorant codex-hook"}]}]}})",
         false},
        {R"({"hooks":{"SessionStart":[{"hooks":[{"command":"Velmorant codex-hook"}]}],
                      "Stop":[{"hooks":[{"command":"velmorant codex-hook"}]}]}})",
         false},
        // Null entries, null items, entries without hooks and non-string commands are passed over.
        {R"({"hooks":{"SessionStart":[null,{"hooks":null},{"hooks":[null,{"command":7},{"command":"velmorant codex-hook"}]}],
                      "Stop":[{},{"hooks":[{"command":"velmorant codex-hook"}]}]}})",
         true},
        {R"({"hooks":[]})", false},
        {R"({"other":{}})", false},
        {R"([])", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Check(c.json), c.installed) << c.json;
    }
}

TEST(CodexHooksParser, NoEventNamesPassOnceHooksIsAnObject) {
    EXPECT_TRUE(Check(R"({"hooks":{}})", {}));
    EXPECT_FALSE(Check(R"({"hooks":"x"})", {}));
}

TEST(CodexHooksParser, WrongShapedEntriesRaise) {
    const char* cases[] = {
        R"({"hooks":{"SessionStart":[5]}})",
        R"({"hooks":{"SessionStart":[{"hooks":["velmorant codex-hook"]}]}})",
        R"({"hooks":{"SessionStart":[[]]}})",
    };
    for (const char* json : cases) {
        EXPECT_THROW(Check(json), std::logic_error) << json;
    }
}

TEST(CodexHooksParser, LaterEventsAreNotLookedAtOnceOneFails) {
    // The malformed second event is never reached.
    EXPECT_FALSE(Check(R"({"hooks":{"SessionStart":[],"Stop":[5]}})"));
}

TEST(CodexHooksParser, EntryTestAcceptsNull) {
    EXPECT_FALSE(CodexHooksParser::EntryReferencesVelmorantCodexHook(nullptr));
    const JsonNode null;
    EXPECT_FALSE(CodexHooksParser::EntryReferencesVelmorantCodexHook(&null));
}
