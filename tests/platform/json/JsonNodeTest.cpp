// Tests of the mutable document model and of raw values held as source text.
#include <gtest/gtest.h>

#include <string>

#include "platform/json/JsonNode.hpp"
#include "platform/json/RawJson.hpp"

namespace Platform::Json {
namespace {

TEST(JsonNode, KeepsMemberOrderDuplicatesAndNumberDigits) {
    const JsonNode node = JsonNode::Parse(R"( {"b": 1.50, "a": [1e5, -0], "b": "x\u0041"} )");
    ASSERT_TRUE(node.IsObject());
    const auto& members = node.AsObject();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].first, "b");
    EXPECT_EQ(members[0].second.AsNumberText(), "1.50");
    EXPECT_EQ(members[1].second.AsArray()[0].AsNumberText(), "1e5");
    EXPECT_EQ(node.Find("b")->AsString(), "xA");  // the last of a name wins on lookup
    EXPECT_EQ(node.ToJson(), R"({"b":1.50,"a":[1e5,-0],"b":"xA"})");
}

TEST(JsonNode, ParsesUnderTheReaderRules) {
    EXPECT_THROW(JsonNode::Parse("[1,]"), JsonException);
    EXPECT_THROW(JsonNode::Parse("{} {}"), JsonException);
    EXPECT_THROW(JsonNode::Parse("\xEF\xBB\xBF[]"), JsonException);
    EXPECT_NO_THROW(JsonNode::Parse("\xEF\xBB\xBF[]", {.SkipByteOrderMark = true}));
}

TEST(JsonNode, EditsObjectsInPlace) {
    JsonNode root = JsonNode::Parse(R"({"keep":true,"hooks":{"a":1},"drop":1,"drop":2})");
    root.GetOrAddObject("hooks").Set("b", JsonNode::MakeArray());
    root.GetOrAddObject("added").Set("n", 5);
    root.Set("keep", false);
    EXPECT_TRUE(root.Remove("drop"));
    EXPECT_FALSE(root.Remove("drop"));
    EXPECT_EQ(root.ToJson({.Escape = Escaping::Minimal, .Indented = true}),
              "{\n  \"keep\": false,\n  \"hooks\": {\n    \"a\": 1,\n    \"b\": []\n  },\n  \"added\": {\n    \"n\": "
              "5\n  }\n}");
}

TEST(JsonNode, ConvertsNumbersOnlyWhenExact) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {{"5", 5},
                                                                         {"-9223372036854775808", INT64_MIN},
                                                                         {"9223372036854775808", std::nullopt},
                                                                         {"5.0", std::nullopt},
                                                                         {"5e0", std::nullopt},
                                                                         {"9007199254740993", 9007199254740993}};
    for (const auto& [digits, value] : cases) EXPECT_EQ(JsonNode::MakeNumber(digits).TryAsInt64(), value) << digits;
    EXPECT_THROW(JsonNode::MakeNumber("01"), std::invalid_argument);
    EXPECT_THROW(JsonNode::MakeNumber("1 "), std::invalid_argument);
    EXPECT_EQ(JsonNode(std::int64_t{-3}).AsNumberText(), "-3");
}

TEST(JsonNode, RefusesTheWrongKind) {
    const JsonNode text("x");
    EXPECT_THROW(text.AsBool(), std::logic_error);
    EXPECT_THROW(text.AsArray(), std::logic_error);
    EXPECT_THROW(text.Find("a"), std::logic_error);
    EXPECT_FALSE(text.TryAsInt64().has_value());
}

TEST(JsonNode, ComparesByValue) {
    EXPECT_EQ(JsonNode::Parse(R"({"a":[1,"x",null]})"), JsonNode::Parse(R"( { "a" : [ 1 , "\u0078" , null ] } )"));
    EXPECT_NE(JsonNode::Parse("1.0"), JsonNode::Parse("1"));  // digits, not numeric value
    EXPECT_NE(JsonNode::Parse(R"({"a":1,"b":2})"), JsonNode::Parse(R"({"b":2,"a":1})"));
}

TEST(RawJson, KeepsTheSourceTextAndReemitsWithoutBlanks) {
    const RawJson raw = RawJson::Parse(" { \"a\" : 1.50 , \"b\" : \"\\u0041<\" } ");
    EXPECT_EQ(raw.Text(), "{ \"a\" : 1.50 , \"b\" : \"\\u0041<\" }");
    std::string own;
    JsonWriter ownWriter(own);
    raw.WriteTo(ownWriter);
    EXPECT_EQ(own, R"({"a":1.50,"b":"A\u003C"})");
    std::string hub;
    JsonWriter hubWriter(hub, {.Escape = Escaping::Minimal});
    raw.WriteTo(hubWriter);
    EXPECT_EQ(hub, R"({"a":1.50,"b":"A<"})");
}

TEST(RawJson, TakesOneValueFromAReader) {
    const std::string text = R"({"before":1,"raw":{"x":[1, 2]},"after":"s"})";
    JsonReader reader(text);
    RawJson raw;
    RawJson scalar;
    while (reader.Read()) {
        if (reader.Token() != TokenType::PropertyName) continue;
        if (reader.ValueEquals("raw")) {
            raw = RawJson::ReadFrom(reader);  // from the member name: takes its value
        } else if (reader.ValueEquals("after")) {
            reader.Read();
            scalar = RawJson::ReadFrom(reader);
        }
    }
    EXPECT_EQ(raw.Text(), R"({"x":[1, 2]})");
    EXPECT_EQ(scalar.Text(), R"("s")");
}

TEST(RawJson, ComparesByIdentityAndWritesNullWhenEmpty) {
    const RawJson a = RawJson::Parse("[1]");
    const RawJson copy = a;
    EXPECT_EQ(a, copy);
    EXPECT_NE(a, RawJson::Parse("[1]"));
    const RawJson none;
    EXPECT_FALSE(none.HasValue());
    EXPECT_EQ(none.Text(), "null");
    std::string out;
    JsonWriter writer(out);
    none.WriteTo(writer);
    EXPECT_EQ(out, "null");
}

TEST(RawJson, RefusesAnythingButExactlyOneValue) {
    for (const char* text : {"", "1 2", "[1,]", "{", "\"\\uD800\""})
        EXPECT_THROW(RawJson::Parse(text), JsonException) << text;
}

}  // namespace
}  // namespace Platform::Json
