// Tests of the strict pull reader: what it accepts and refuses, its messages, positions and paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/JsonReader.hpp"

namespace Platform::Json {
namespace {

// Reads every token; returns the error message, or "" when the text is accepted.
std::string ReadAll(std::string_view text, ReaderOptions options = {}) {
    try {
        JsonReader reader(text, options);
        while (reader.Read()) {
        }
        return "";
    } catch (const JsonException& e) {
        return e.what();
    }
}

std::string Nested(int depth, char open, char close, std::string_view inner = "") {
    return std::string(static_cast<std::size_t>(depth), open) + std::string(inner) +
           std::string(static_cast<std::size_t>(depth), close);
}

struct AcceptCase {
    const char* name;
    std::string text;
    bool accepted;
};

class JsonReaderAcceptance : public testing::TestWithParam<AcceptCase> {};

TEST_P(JsonReaderAcceptance, AcceptsExactlyTheStrictGrammar) {
    const AcceptCase& c = GetParam();
    const std::string error = ReadAll(c.text);
    if (c.accepted) {
        EXPECT_EQ(error, "") << c.text;
    } else {
        EXPECT_NE(error, "") << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, JsonReaderAcceptance,
    testing::Values(
        AcceptCase{"Object", R"( {"a": [1, -2.5e+3, true, false, null, "x"]} )", true},
        AcceptCase{"EmptyContainers", "[{},[],{\"a\":{}}]", true}, AcceptCase{"TopLevelScalar", " 7 ", true},
        AcceptCase{"AllWhitespaceKinds", "\t\r\n [ 1 ,\n2 ] \n", true}, AcceptCase{"Empty", "", false},
        AcceptCase{"OnlyWhitespace", "  \n ", false}, AcceptCase{"LineComment", "[1] // note", false},
        AcceptCase{"BlockComment", "[/* c */ 1]", false}, AcceptCase{"TrailingCommaArray", "[1,]", false},
        AcceptCase{"TrailingCommaObject", R"({"a":1,})", false}, AcceptCase{"LeadingComma", "[,1]", false},
        AcceptCase{"DoubleComma", "[1,,2]", false}, AcceptCase{"MissingComma", "[1 2]", false},
        AcceptCase{"MissingColon", R"({"a" 1})", false}, AcceptCase{"UnquotedName", "{a:1}", false},
        AcceptCase{"SingleQuotes", "['a']", false}, AcceptCase{"UnclosedArray", "[1", false},
        AcceptCase{"UnclosedObject", R"({"a":1)", false}, AcceptCase{"UnclosedString", R"(["abc)", false},
        AcceptCase{"MismatchedClose", "[1}", false}, AcceptCase{"TwoValues", "1 2", false},
        AcceptCase{"BadLiteral", "[tru]", false}, AcceptCase{"CapitalLiteral", "True", false},
        AcceptCase{"NaN", "NaN", false}, AcceptCase{"Depth64", Nested(64, '[', ']'), true},
        AcceptCase{"Depth65", Nested(65, '[', ']'), false},
        AcceptCase{"Depth64Objects", Nested(63, '[', ']', "{}"), true},
        AcceptCase{"Depth65Objects", Nested(64, '[', ']', "{}"), false},
        AcceptCase{"ByteOrderMarkNotSkippedByDefault", "\xEF\xBB\xBF{}", false},
        // Numbers: RFC 8259 grammar exactly.
        AcceptCase{"Zero", "0", true}, AcceptCase{"NegativeZero", "-0", true}, AcceptCase{"Fraction", "0.5", true},
        AcceptCase{"ExponentForms", "[1e5,1E5,1e+5,1e-5,1.5E-0]", true},
        AcceptCase{"HugeExponent", "1e99999999999999999999", true},
        AcceptCase{"LongDigits", "123456789012345678901234567890.123456789", true},
        AcceptCase{"LeadingZero", "01", false}, AcceptCase{"NegativeLeadingZero", "-01", false},
        AcceptCase{"TrailingPoint", "1.", false}, AcceptCase{"LeadingPoint", ".5", false},
        AcceptCase{"LoneMinus", "-", false}, AcceptCase{"MinusThenLetter", "-a", false},
        AcceptCase{"PlusSign", "+1", false}, AcceptCase{"EmptyExponent", "1e", false},
        AcceptCase{"SignOnlyExponent", "1e+", false}, AcceptCase{"PointBeforeExponent", "1.e5", false},
        AcceptCase{"Hex", "0x10", false}, AcceptCase{"NumberThenLetter", "[1x]", false},
        // Strings.
        AcceptCase{"AllShortEscapes", R"("\" \\ \/ \b \f \n \r \t")", true},
        AcceptCase{"UnicodeEscape", R"("\u00e9\u00E9")", true},
        AcceptCase{"SurrogatePairEscape", R"("\uD83D\uDE00")", true}, AcceptCase{"EscapedNul", R"("\u0000")", true},
        AcceptCase{"LoneHighSurrogate", R"("\uD83D")", false},
        AcceptCase{"HighSurrogateThenText", R"("\uD83Dx")", false},
        AcceptCase{"HighSurrogateThenNonLow", R"("\uD83D\u0041")", false},
        AcceptCase{"LoneLowSurrogate", R"("\uDE00")", false},
        AcceptCase{"SwappedSurrogates", R"("\uDE00\uD83D")", false}, AcceptCase{"BadEscape", R"("\x41")", false},
        AcceptCase{"ShortUnicodeEscape", R"("\u12")", false}, AcceptCase{"NonHexUnicodeEscape", R"("\u12G4")", false},
        AcceptCase{"RawTab", "\"a\tb\"", false}, AcceptCase{"RawLineFeed", "\"a\nb\"", false},
        AcceptCase{"RawNul", std::string("\"a\0b\"", 5), false},
        AcceptCase{"RawDelete",
                   "\"a\x7F"
                   "b\"",
                   true},
        // UTF-8.
        AcceptCase{"TwoByteUtf8", "\"\xC3\xA9\"", true}, AcceptCase{"FourByteUtf8", "\"\xF0\x9F\x98\x80\"", true},
        AcceptCase{"MaxCodePoint", "\"\xF4\x8F\xBF\xBF\"", true}, AcceptCase{"LoneContinuation", "\"\x80\"", false},
        AcceptCase{"OverlongSlash", "\"\xC0\xAF\"", false}, AcceptCase{"OverlongThreeByte", "\"\xE0\x80\xAF\"", false},
        AcceptCase{"EncodedSurrogate", "\"\xED\xA0\x80\"", false},
        AcceptCase{"AboveMaxCodePoint", "\"\xF4\x90\x80\x80\"", false},
        AcceptCase{"TruncatedSequence", "\"\xE2\x82\"", false}, AcceptCase{"InvalidLeadByte", "\"\xFF\"", false},
        AcceptCase{"Utf8OutsideString", "[\xC3\xA9]", false},
        // Strings long enough for the word-at-a-time scanner, with the stop byte at every offset.
        AcceptCase{"LongPlain", "\"" + std::string(100, 'a') + "\"", true},
        AcceptCase{"LongWithControlLate", "\"" + std::string(13, 'a') + "\x01" + "\"", false},
        AcceptCase{"LongWithBadUtf8Late", "\"" + std::string(21, 'a') + "\xC3" + "\"", false}),
    [](const testing::TestParamInfo<AcceptCase>& info) { return std::string(info.param.name); });

TEST(JsonReader, FindsEveryStopByteWhateverItsOffsetInAWord) {
    for (std::size_t offset = 0; offset < 24; ++offset) {
        const std::string prefix(offset, 'x');
        EXPECT_EQ(ReadAll("\"" + prefix + "\\n" + prefix + "\""), "") << offset;
        EXPECT_NE(ReadAll("\"" + prefix + "\x1F" + prefix + "\""), "") << offset;
        EXPECT_NE(ReadAll("\"" + prefix + "\xFF" + prefix + "\""), "") << offset;
        const std::string text = "\"" + prefix + "\"" + prefix;
        JsonReader reader(text);
        // The string ends at the first quote; the rest is text after the value.
        reader.Read();
        EXPECT_EQ(reader.RawString(), prefix);
    }
}

TEST(JsonReader, SkipsAByteOrderMarkOnlyWhenAsked) {
    EXPECT_EQ(ReadAll("\xEF\xBB\xBF{\"a\":1}", {.SkipByteOrderMark = true}), "");
    EXPECT_NE(ReadAll("\xEF\xBB\xBF{\"a\":1}"), "");
    // Only at the very start, and only once.
    EXPECT_NE(ReadAll(" \xEF\xBB\xBF{}", {.SkipByteOrderMark = true}), "");
    EXPECT_NE(ReadAll("\xEF\xBB\xBF\xEF\xBB\xBF{}", {.SkipByteOrderMark = true}), "");
}

TEST(JsonReader, HonoursAConfiguredDepth) {
    EXPECT_EQ(ReadAll(Nested(3, '[', ']'), {.MaxDepth = 3}), "");
    EXPECT_NE(ReadAll(Nested(4, '[', ']'), {.MaxDepth = 3}), "");
}

struct MessageCase {
    std::string text;
    std::string message;
};

TEST(JsonReader, NamesTheOffendingCharacterAndItsPosition) {
    const MessageCase cases[] = {
        {"[1,2,x]", "'x' is an invalid start of a value. LineNumber: 0 | BytePositionInLine: 5."},
        {"{\"a\":1} x",
         "'x' is invalid after a single JSON value. Expected end of data. LineNumber: 0 | BytePositionInLine: 8."},
        {"1\n\n  }",
         "'}' is invalid after a single JSON value. Expected end of data. LineNumber: 2 | BytePositionInLine: 2."},
        {"[\n  1,\n  ]",
         "']' is invalid after a ','. A trailing comma is not allowed; expected a value. "
         "LineNumber: 2 | BytePositionInLine: 2."},
        {"[\"ab\x01\"]",
         "'0x01' is invalid within a JSON string. The string should be correctly escaped. "
         "LineNumber: 0 | BytePositionInLine: 4."},
        {"{\"a\" 1}", "'1' is invalid after a property name. Expected a ':'. LineNumber: 0 | BytePositionInLine: 5."},
        {"[\"\xC3(\"]", "'0xC3' is not valid UTF-8 text. LineNumber: 0 | BytePositionInLine: 2."},
        {"[é]", "'é' is an invalid start of a value. LineNumber: 0 | BytePositionInLine: 1."},
        {"[1", "Expected ',' or ']' but reached end of data. LineNumber: 0 | BytePositionInLine: 2."},
        {"",
         "The input does not contain any JSON value. Expected the input to start with a valid JSON token. "
         "LineNumber: 0 | BytePositionInLine: 0."},
        {Nested(65, '[', ']'),
         "The maximum configured depth of 64 has been exceeded. Cannot read next JSON array. LineNumber: 0 | "
         "BytePositionInLine: 64."},
    };
    for (const MessageCase& c : cases) EXPECT_EQ(ReadAll(c.text), c.message) << c.text;
}

TEST(JsonReader, ReportsPositionAndNoPathForMalformedText) {
    try {
        JsonReader reader("{\n  \"a\": [1,\n   x]}");
        while (reader.Read()) {
        }
        FAIL();
    } catch (const JsonException& e) {
        EXPECT_EQ(e.LineNumber(), 2);
        EXPECT_EQ(e.BytePositionInLine(), 3);
        EXPECT_EQ(e.Path(), "");
    }
}

// Reads to the n-th token whose type is `type` and returns the conversion error raised there.
JsonException ConversionErrorAt(std::string_view text, TokenType type, int nth = 1) {
    JsonReader reader(text);
    while (reader.Read()) {
        if (reader.Token() == type && --nth == 0) {
            try {
                reader.ThrowConversionError("System.Int32");
            } catch (const JsonException& e) {
                return e;
            }
        }
    }
    ADD_FAILURE() << "token not found in " << text;
    return JsonException("", "", 0, 0);
}

TEST(JsonReader, ConversionErrorGivesPathLineAndPosition) {
    const JsonException e = ConversionErrorAt("{\"review\": {\"pr_number\": \"5\"}}", TokenType::String);
    EXPECT_STREQ(e.what(),
                 "The JSON value could not be converted to System.Int32. Path: $.review.pr_number | "
                 "LineNumber: 0 | BytePositionInLine: 28.");
    EXPECT_EQ(e.Path(), "$.review.pr_number");
    EXPECT_EQ(e.LineNumber(), 0);
    EXPECT_EQ(e.BytePositionInLine(), 28);
}

TEST(JsonReader, BuildsPathsThroughArraysAndOddNames) {
    struct Case {
        std::string text;
        TokenType type;
        int nth;
        std::string path;
    };
    const Case cases[] = {
        {"5", TokenType::Number, 1, "$"},
        {"[1,2,[3,4]]", TokenType::Number, 4, "$[2][1]"},
        {R"({"items":[{"id":1},{"id":2}]})", TokenType::Number, 2, "$.items[1].id"},
        {R"({"a":{"b":1},"c":2})", TokenType::Number, 2, "$.c"},
        {R"({"a b":1})", TokenType::Number, 1, "$['a b']"},
        {R"({"x\u0041":1})", TokenType::Number, 1, "$.xA"},
        {R"({"a":{"b":1}})", TokenType::StartObject, 2, "$.a"},
        {R"({"a":[]})", TokenType::StartArray, 1, "$.a"},
        {R"({"a":[1]})", TokenType::EndArray, 1, "$.a"},
        {R"({"a":1})", TokenType::PropertyName, 1, "$.a"},
    };
    for (const Case& c : cases) EXPECT_EQ(ConversionErrorAt(c.text, c.type, c.nth).Path(), c.path) << c.text;
}

TEST(JsonReader, ConversionErrorCountsLinesAndBytesFromZero) {
    const JsonException e = ConversionErrorAt("{\n  \"a\": \"xé\"\n}", TokenType::String);
    EXPECT_EQ(e.LineNumber(), 1);
    EXPECT_EQ(e.BytePositionInLine(), 12);  // after the closing quote; é is two bytes
}

TEST(JsonReader, GivesTokensDepthsAndValues) {
    JsonReader reader(R"({"n\u0041me":"x\ty","v":[1.50,-0,true,null]})");
    struct Expect {
        TokenType type;
        int depth;
        std::string text;
    };
    const Expect expected[] = {
        {TokenType::StartObject, 0, ""}, {TokenType::PropertyName, 1, "nAme"},
        {TokenType::String, 1, "x\ty"},  {TokenType::PropertyName, 1, "v"},
        {TokenType::StartArray, 1, ""},  {TokenType::Number, 2, "1.50"},
        {TokenType::Number, 2, "-0"},    {TokenType::True, 2, ""},
        {TokenType::Null, 2, ""},        {TokenType::EndArray, 1, ""},
        {TokenType::EndObject, 0, ""},
    };
    for (const Expect& e : expected) {
        ASSERT_TRUE(reader.Read());
        EXPECT_EQ(reader.Token(), e.type);
        EXPECT_EQ(reader.Depth(), e.depth);
        if (e.type == TokenType::PropertyName || e.type == TokenType::String) {
            EXPECT_EQ(reader.GetString(), e.text);
        }
        if (e.type == TokenType::Number) {
            EXPECT_EQ(reader.NumberText(), e.text);
        }
    }
    EXPECT_FALSE(reader.Read());
    EXPECT_FALSE(reader.Read());
}

TEST(JsonReader, UnescapesEveryForm) {
    JsonReader reader(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\uD83D\uDE00\u0000")");
    ASSERT_TRUE(reader.Read());
    EXPECT_TRUE(reader.StringHasEscapes());
    EXPECT_EQ(reader.GetString(), std::string("\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\0", 19));
    std::string appended = "pre:";
    reader.AppendString(appended);
    EXPECT_EQ(appended.substr(0, 6), "pre:\"\\");
}

TEST(JsonReader, ComparesNamesExactlyOrIgnoringAsciiCase) {
    JsonReader reader(R"({"Agent_ID":1,"agent\u005Fid":2})");
    reader.Read();
    reader.Read();
    EXPECT_FALSE(reader.ValueEquals("agent_id"));
    EXPECT_TRUE(reader.ValueEquals("agent_id", true));
    EXPECT_FALSE(reader.ValueEquals("agent_i", true));
    reader.Read();
    reader.Read();
    EXPECT_TRUE(reader.ValueEquals("agent_id"));
    EXPECT_FALSE(reader.ValueEquals("agent_idx"));
}

TEST(JsonReader, TellsIntegersFromOtherNumbers) {
    const std::pair<const char*, bool> cases[] = {{"5", true},    {"-12", true},   {"5.0", false},
                                                  {"5e0", false}, {"5E+1", false}, {"0", true}};
    for (const auto& [text, integer] : cases) {
        JsonReader reader(text);
        reader.Read();
        EXPECT_EQ(reader.NumberIsInteger(), integer) << text;
    }
}

TEST(JsonReader, SkipsWholeValuesAndValidatesWhatItSkips) {
    JsonReader reader(R"({"skip":{"a":[1,{"b":2}],"c":"d"},"keep":3})");
    reader.Read();
    reader.Read();  // "skip"
    reader.Skip();
    EXPECT_EQ(reader.Token(), TokenType::EndObject);
    EXPECT_EQ(reader.Depth(), 1);
    reader.Read();
    EXPECT_TRUE(reader.ValueEquals("keep"));
    reader.Read();
    EXPECT_EQ(reader.NumberText(), "3");

    // From a member name, whatever the kind of its value; the next token is the next member.
    for (const char* value : {"1", "\"s\"", "null", "[]", "{}", "[[1],{\"x\":[2]}]"}) {
        const std::string text = std::string(R"({"skip":)") + value + R"(,"keep":3})";
        JsonReader member(text);
        member.Read();
        member.Read();
        member.Skip();
        member.Read();
        EXPECT_TRUE(member.ValueEquals("keep")) << value;
    }

    JsonReader bad(R"({"skip":[1,,2],"keep":3})");
    bad.Read();
    bad.Read();
    EXPECT_THROW(bad.Skip(), JsonException);
}

TEST(JsonReader, GivesTheSourceExtentOfEachToken) {
    const std::string text = R"( {"a": "xy", "b": [12]} )";
    JsonReader reader(text);
    std::vector<std::string> spans;
    while (reader.Read()) spans.push_back(text.substr(reader.TokenStart(), reader.TokenEnd() - reader.TokenStart()));
    const std::vector<std::string> expected = {"{", "\"a\"", "\"xy\"", "\"b\"", "[", "12", "]", "}"};
    EXPECT_EQ(spans, expected);
}

}  // namespace
}  // namespace Platform::Json
