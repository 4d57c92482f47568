// The strict UTF-8 check at the edges of table 3-7: overlong forms, surrogates, the last code
// point, truncated and stray bytes.
#include "platform/text/Utf8.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace Platform::Text;

TEST(Utf8, AcceptsOnlyWellFormedSequences) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9", true},               // U+00E9
        {"\xE2\x82\xAC", true},           // U+20AC
        {"\xF0\x9F\x98\x80", true},       // U+1F600
        {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
        {"\xC0\xAF", false},              // overlong "/"
        {"\xC1\xBF", false},              // overlong
        {"\xE0\x80\xAF", false},          // overlong
        {"\xF0\x8F\xBF\xBF", false},      // overlong
        {"\xED\xA0\x80", false},          // U+D800
        {"\xF4\x90\x80\x80", false},      // above U+10FFFF
        {"\xF5\x80\x80\x80", false},      // no such lead byte
        {"\xE2\x82", false},              // truncated
        {"\x80", false},                  // stray continuation
        {"a\xC3", false},                 // truncated at the end
    };
    for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, DecodesTheCodePointAndTheLength) {
    char32_t codePoint = 0;
    EXPECT_EQ(DecodeUtf8("x\xF0\x9F\x98\x80", 1, codePoint), 4u);
    EXPECT_EQ(codePoint, U'\U0001F600');
    EXPECT_EQ(DecodeUtf8("\xC2\x85", 0, codePoint), 2u);
    EXPECT_EQ(codePoint, U'\u0085');
    EXPECT_EQ(DecodeUtf8("\xED\xBF\xBF", 0, codePoint), 0u);
}
