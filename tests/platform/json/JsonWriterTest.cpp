// Tests of the writer: both escaping modes, layout, invalid input and token-by-token re-emission.
#include <gtest/gtest.h>

#include <string>

#include "platform/json/JsonWriter.hpp"
#include "platform/json/UnicodeEscapeTable.hpp"

namespace Platform::Json {
namespace {

std::string Quoted(std::string_view text, Escaping mode) {
    std::string out;
    JsonWriter::AppendQuoted(out, text, mode);
    return out;
}

struct EscapeCase {
    const char* name;
    std::string input;
    std::string defaultForm;  // without the quotes
    std::string minimalForm;
};

class JsonWriterEscaping : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonWriterEscaping, WritesBothModesExactly) {
    const EscapeCase& c = GetParam();
    EXPECT_EQ(Quoted(c.input, Escaping::Default), "\"" + c.defaultForm + "\"");
    EXPECT_EQ(Quoted(c.input, Escaping::Minimal), "\"" + c.minimalForm + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Characters, JsonWriterEscaping,
    testing::Values(
        EscapeCase{"Plain", "abc XYZ 019 /", "abc XYZ 019 /", "abc XYZ 019 /"},
        EscapeCase{"LessThan", "<", "\\u003C", "<"}, EscapeCase{"GreaterThan", ">", "\\u003E", ">"},
        EscapeCase{"Ampersand", "&", "\\u0026", "&"}, EscapeCase{"Apostrophe", "'", "\\u0027", "'"},
        EscapeCase{"Plus", "+", "\\u002B", "+"}, EscapeCase{"Grave", "`", "\\u0060", "`"},
        EscapeCase{"Quote", "\"", "\\u0022", "\\\""}, EscapeCase{"Backslash", "\\", "\\\\", "\\\\"},
        EscapeCase{"ShortForms", "\b\t\n\f\r", "\\b\\t\\n\\f\\r", "\\b\\t\\n\\f\\r"},
        EscapeCase{"OtherControls", std::string("\0\x01\x1F", 3), "\\u0000\\u0001\\u001F", "\\u0000\\u0001\\u001F"},
        EscapeCase{"Delete", "\x7F", "\\u007F", "\\u007F"}, EscapeCase{"EAcute", "\xC3\xA9", "\\u00E9", "\xC3\xA9"},
        EscapeCase{"NextLineC1Control", "\xC2\x85", "\\u0085", "\\u0085"},
        EscapeCase{"NoBreakSpace", "\xC2\xA0", "\\u00A0", "\\u00A0"},
        EscapeCase{"IdeographicSpace", "\xE3\x80\x80", "\\u3000", "\\u3000"},
        EscapeCase{"LineSeparator", "\xE2\x80\xA8", "\\u2028", "\\u2028"},
        EscapeCase{"ParagraphSeparator", "\xE2\x80\xA9", "\\u2029", "\\u2029"},
        EscapeCase{"ByteOrderMark", "\xEF\xBB\xBF", "\\uFEFF", "\\uFEFF"},
        EscapeCase{"PrivateUse", "\xEE\x80\x80", "\\uE000", "\\uE000"},
        EscapeCase{"UnassignedBmp", "\xCD\xB8", "\\u0378", "\\u0378"},
        EscapeCase{"Noncharacter", "\xEF\xBF\xBE", "\\uFFFE", "\\uFFFE"},
        EscapeCase{"NoncharacterBlock", "\xEF\xB7\x90", "\\uFDD0", "\\uFDD0"},
        EscapeCase{"Euro", "\xE2\x82\xAC", "\\u20AC", "\xE2\x82\xAC"},
        EscapeCase{"Cjk", "\xE4\xB8\xAD", "\\u4E2D", "\xE4\xB8\xAD"},
        EscapeCase{"AboveBmp", "\xF0\x9F\x98\x80", "\\uD83D\\uDE00", "\\uD83D\\uDE00"},
        EscapeCase{"HighestCodePoint", "\xF4\x8F\xBF\xBF", "\\uDBFF\\uDFFF", "\\uDBFF\\uDFFF"},
        EscapeCase{"Mixed", "<a href='x'>\"\tcaf\xC3\xA9", "\\u003Ca href=\\u0027x\\u0027\\u003E\\u0022\\tcaf\\u00E9",
                   "<a href='x'>\\\"\\tcaf\xC3\xA9"},
        // Invalid UTF-8 becomes U+FFFD, one per maximal bad subsequence.
        EscapeCase{"LoneContinuation",
                   "a\x80"
                   "b",
                   "a\\uFFFDb",
                   "a\xEF\xBF\xBD"
                   "b"},
        EscapeCase{"InvalidByte", "\xFF", "\\uFFFD", "\xEF\xBF\xBD"},
        EscapeCase{"TruncatedThreeByte", "\xE2\x82", "\\uFFFD", "\xEF\xBF\xBD"},
        EscapeCase{"TruncatedFourByte", "\xF0\x9F\x98", "\\uFFFD", "\xEF\xBF\xBD"},
        EscapeCase{"TruncatedThenAscii", "\xF0\x9F\x98Z", "\\uFFFDZ", "\xEF\xBF\xBDZ"},
        EscapeCase{"EncodedSurrogate", "\xED\xA0\x80", "\\uFFFD\\uFFFD\\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        EscapeCase{"Overlong", "\xC0\xAF", "\\uFFFD\\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        EscapeCase{"ReplacementItself", "\xEF\xBF\xBD", "\\uFFFD", "\xEF\xBF\xBD"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

TEST(JsonWriter, FindsEscapesAtEveryOffsetOfALongRun) {
    // Long plain runs go through the word-at-a-time scanners; the stop byte must be found wherever
    // it falls in a word.
    struct Stop {
        std::string input;
        std::string defaultForm;
        std::string minimalForm;
    };
    const Stop stops[] = {{"\"", "\\u0022", "\\\""},
                          {"\\", "\\\\", "\\\\"},
                          {"\x7F", "\\u007F", "\\u007F"},
                          {"\x01", "\\u0001", "\\u0001"},
                          {"`", "\\u0060", "`"},
                          {"+", "\\u002B", "+"},
                          {"\xC2\xA0", "\\u00A0", "\\u00A0"},
                          {"\xC3\xA9", "\\u00E9", "\xC3\xA9"}};
    for (std::size_t offset = 0; offset < 40; ++offset) {
        const std::string prefix(offset, 'Q');
        const std::string suffix(40 - offset, 'z');
        for (const Stop& stop : stops) {
            EXPECT_EQ(Quoted(prefix + stop.input + suffix, Escaping::Default),
                      "\"" + prefix + stop.defaultForm + suffix + "\"")
                << offset;
            EXPECT_EQ(Quoted(prefix + stop.input + suffix, Escaping::Minimal),
                      "\"" + prefix + stop.minimalForm + suffix + "\"")
                << offset;
        }
    }
}

TEST(JsonWriter, MinimalTableMatchesTheCategoriesItWasBuiltFrom) {
    using Detail::MinimalEscapes;
    EXPECT_TRUE(MinimalEscapes(0x0000));
    EXPECT_TRUE(MinimalEscapes(0x009F));
    EXPECT_FALSE(MinimalEscapes(0x00A1));
    EXPECT_FALSE(MinimalEscapes(0x0020));
    EXPECT_TRUE(MinimalEscapes(0x2000));  // en quad, a space separator
    EXPECT_TRUE(MinimalEscapes(0xD800));
    EXPECT_TRUE(MinimalEscapes(0xF8FF));
    EXPECT_FALSE(MinimalEscapes(0xF900));
    EXPECT_TRUE(MinimalEscapes(0xFFFF));
    EXPECT_FALSE(MinimalEscapes(0xFFFD));
    EXPECT_FALSE(MinimalEscapes(0x9FFF));  // inside a CJK range given by its first and last entries
    EXPECT_STREQ(Detail::MinimalEscapeUnicodeVersion, "15.0.0");
}

TEST(JsonWriter, WritesCompactWithSeparatorsPlacedByTheWriter) {
    std::string out;
    JsonWriter writer(out);
    writer.StartObject();
    writer.PropertyNameVerbatim("agent_id");
    writer.String("a");
    writer.PropertyName("n\xC3\xA9");
    writer.StartArray();
    writer.Int64(-9223372036854775807 - 1);
    writer.UInt64(18446744073709551615ULL);
    writer.Int64(9007199254740993);
    writer.NumberVerbatim("1.50");
    writer.Bool(true);
    writer.Bool(false);
    writer.Null();
    writer.StartObject();
    writer.EndObject();
    writer.StartArray();
    writer.EndArray();
    writer.EndArray();
    writer.EndObject();
    EXPECT_EQ(out, R"({"agent_id":"a","n\u00E9":[-9223372036854775808,18446744073709551615,9007199254740993,1.50,)"
                   R"(true,false,null,{},[]]})");
}

TEST(JsonWriter, IndentsTwoBlanksPerLevelWithoutAFinalLineFeed) {
    std::string out;
    JsonWriter writer(out, {.Escape = Escaping::Minimal, .Indented = true});
    writer.StartObject();
    writer.PropertyName("name");
    writer.String("x");
    writer.PropertyName("empty_list");
    writer.StartArray();
    writer.EndArray();
    writer.PropertyName("empty_object");
    writer.StartObject();
    writer.EndObject();
    writer.PropertyName("list");
    writer.StartArray();
    writer.Int64(1);
    writer.StartObject();
    writer.PropertyName("a");
    writer.Null();
    writer.EndObject();
    writer.EndArray();
    writer.EndObject();
    EXPECT_EQ(out,
              "{\n"
              "  \"name\": \"x\",\n"
              "  \"empty_list\": [],\n"
              "  \"empty_object\": {},\n"
              "  \"list\": [\n"
              "    1,\n"
              "    {\n"
              "      \"a\": null\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(JsonWriter, IndentedScalarAndEmptyDocuments) {
    std::string scalar;
    JsonWriter(scalar, {.Indented = true}).Int64(3);
    EXPECT_EQ(scalar, "3");
    std::string empty;
    JsonWriter writer(empty, {.Indented = true});
    writer.StartObject();
    writer.EndObject();
    EXPECT_EQ(empty, "{}");
}

struct ReemitCase {
    std::string source;
    std::string defaultForm;
    std::string minimalForm;
};

TEST(JsonWriter, ReemitsAValueTokenByToken) {
    const ReemitCase cases[] = {
        {" { \"a\" : 1.50 , \"b\" : \"\\u0041\" } ", R"({"a":1.50,"b":"A"})", R"({"a":1.50,"b":"A"})"},
        {R"({"k":1,"k":2,"j":[]})", R"({"k":1,"k":2,"j":[]})", R"({"k":1,"k":2,"j":[]})"},
        {"[ -0 , 1e5 , 1E-5 , true , false , null ]", "[-0,1e5,1E-5,true,false,null]", "[-0,1e5,1E-5,true,false,null]"},
        {R"({"<\u00e9>":"\/\"+"})", R"({"\u003C\u00E9\u003E":"/\u0022\u002B"})", "{\"<\xC3\xA9>\":\"/\\\"+\"}"},
        {R"("\uD83D\uDE00")", R"("\uD83D\uDE00")", R"("\uD83D\uDE00")"},
        {"\"\xC3\xA9\"", R"("\u00E9")", "\"\xC3\xA9\""},
    };
    for (const ReemitCase& c : cases) {
        std::string def;
        JsonWriter(def).ValueFromText(c.source);
        EXPECT_EQ(def, c.defaultForm) << c.source;
        std::string min;
        JsonWriter(min, {.Escape = Escaping::Minimal}).ValueFromText(c.source);
        EXPECT_EQ(min, c.minimalForm) << c.source;
    }
}

TEST(JsonWriter, ReemitsInPlaceInsideAnEnclosingValue) {
    std::string out;
    JsonWriter writer(out, {.Indented = true});
    writer.StartObject();
    writer.PropertyName("raw");
    writer.ValueFromText(R"({"a":[1,2]})");
    writer.PropertyName("next");
    writer.Int64(1);
    writer.EndObject();
    EXPECT_EQ(out, "{\n  \"raw\": {\n    \"a\": [\n      1,\n      2\n    ]\n  },\n  \"next\": 1\n}");
}

}  // namespace
}  // namespace Platform::Json
