// The UTF-8 reader at the edges of table 3-7 (overlong forms, surrogates, the last code point,
// truncated and stray bytes): the strict check, and the maximal subparts of what is not text.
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
        {"\xC3\xA9", true},           // U+00E9
        {"\xE2\x82\xAC", true},       // U+20AC
        {"\xF0\x9F\x98\x80", true},   // U+1F600
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC0\xAF", false},          // overlong "/"
        {"\xC1\xBF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xF0\x8F\xBF\xBF", false},  // overlong
        {"\xED\xA0\x80", false},      // U+D800
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},  // no such lead byte
        {"\xE2\x82", false},          // truncated
        {"\x80", false},              // stray continuation
        {"a\xC3", false},             // truncated at the end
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

// What one U+FFFD stands for when invalid text is replaced by maximal subparts, and the code
// point of what is text.
TEST(Utf8, ReadsASequenceOrTheMaximalSubpartOfWhatIsNotText) {
    struct Case {
        std::string text;
        std::size_t length;
        bool valid;
        char32_t codePoint;
    };
    const Case cases[] = {
        {"a", 1, true, U'a'},
        {"\xC3\xA9x", 2, true, U'\u00E9'},
        {"\xF4\x8F\xBF\xBF", 4, true, U'\U0010FFFF'},
        {"\xE2\x82x", 2, false, 0},         // truncated before another character
        {"\xE2\x82", 2, false, 0},          // truncated at the end
        {"\xF0\x9F\x98", 3, false, 0},      // three of four
        {"\xE0\x80\xAF", 1, false, 0},      // overlong: the second byte cannot follow
        {"\xED\xA0\x80", 1, false, 0},      // surrogate
        {"\xF4\x90\x80\x80", 1, false, 0},  // above U+10FFFF
        {"\xC0\xAF", 1, false, 0},          // no such lead byte
        {"\x80", 1, false, 0},              // stray continuation
    };
    for (const auto& c : cases) {
        const auto sequence = ReadUtf8Sequence(c.text, 0);
        EXPECT_EQ(sequence.Length, c.length) << testing::PrintToString(c.text);
        EXPECT_EQ(sequence.Valid, c.valid) << testing::PrintToString(c.text);
        if (c.valid) {
            EXPECT_EQ(sequence.CodePoint, c.codePoint) << testing::PrintToString(c.text);
        }
    }
}
