// Typed member lookups: integers, objects and arrays.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Velmorant.Cli.Core/Services/JsonElementExtensions.hpp"

using Platform::Json::JsonNode;
using Velmorant::Cli::Core::JsonElementExtensions;

TEST(JsonElementExtensions, NumReadsOnlyInt64Integers) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> value;
    };
    const Case cases[] = {
        {R"({"n":12})", 12},
        {R"({"n":-0})", 0},
        {R"({"n":-9223372036854775808})", INT64_MIN},
        {R"({"n":9223372036854775807})", INT64_MAX},
        {R"({"n":9223372036854775808})", std::nullopt},
        {R"({"n":1.5})", std::nullopt},
        {R"({"n":1.0})", std::nullopt},
        {R"({"n":1e2})", std::nullopt},
        {R"({"other":1})", std::nullopt},
        {R"([{"n":1}])", std::nullopt},
        {R"(12)", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonElementExtensions::Num(JsonNode::Parse(c.json), "n"), c.value) << c.json;
    }
}

TEST(JsonElementExtensions, NumRaisesForAPresentNonNumber) {
    const char* cases[] = {R"({"n":"1"})", R"({"n":null})", R"({"n":true})", R"({"n":{}})", R"({"n":[]})"};
    for (const char* json : cases) {
        EXPECT_THROW(JsonElementExtensions::Num(JsonNode::Parse(json), "n"), std::logic_error) << json;
    }
}

TEST(JsonElementExtensions, ObjAndArrReturnTheMemberOnlyOfTheirKind) {
    const JsonNode doc = JsonNode::Parse(R"({"o":{"a":1},"a":[1,2],"s":"x","z":null})");
    ASSERT_NE(JsonElementExtensions::Obj(doc, "o"), nullptr);
    EXPECT_EQ(JsonElementExtensions::Obj(doc, "o")->Find("a")->TryAsInt64(), 1);
    EXPECT_EQ(JsonElementExtensions::Obj(doc, "a"), nullptr);
    EXPECT_EQ(JsonElementExtensions::Obj(doc, "z"), nullptr);
    EXPECT_EQ(JsonElementExtensions::Obj(doc, "missing"), nullptr);
    ASSERT_NE(JsonElementExtensions::Arr(doc, "a"), nullptr);
    EXPECT_EQ(JsonElementExtensions::Arr(doc, "a")->AsArray().size(), 2U);
    EXPECT_EQ(JsonElementExtensions::Arr(doc, "o"), nullptr);
    EXPECT_EQ(JsonElementExtensions::Arr(doc, "s"), nullptr);
    // Exact, case-sensitive names; a non-object element has no members.
    EXPECT_EQ(JsonElementExtensions::Obj(doc, "O"), nullptr);
    EXPECT_EQ(JsonElementExtensions::Arr(JsonNode::Parse("[[1]]"), "0"), nullptr);
}
