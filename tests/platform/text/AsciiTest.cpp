// ASCII folding and trimming: only A-Z fold, only ASCII white space is trimmed.
#include "platform/text/Ascii.hpp"

#include <gtest/gtest.h>

using namespace Platform::Text;

TEST(Ascii, CompareFoldsOnlyAsciiLetters) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Content-Type", "content-type", true},
        {"HTTPS", "https", true},
        {"", "", true},
        {"abc", "abd", false},
        {"abc", "ab", false},
        // UTF-8 bytes of "É" and "é" differ and are never folded.
        {"\xC3\x89", "\xC3\xA9", false},
        {"[", "{", false},  // '[' + 32 is '{': no blind arithmetic
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
    EXPECT_TRUE(StartsWithIgnoreCase("Bearer abc", "bearer "));
    EXPECT_FALSE(StartsWithIgnoreCase("Bear", "bearer"));
    EXPECT_EQ(ToLower("MiXeD-\xC3\x89"), "mixed-\xC3\x89");
}

TEST(Ascii, TrimRemovesAsciiWhiteSpaceOnBothEndsOnly) {
    EXPECT_EQ(Trim(" \t\r\n\v\f value  with inside \n"), "value  with inside");
    EXPECT_EQ(Trim("   "), "");
    EXPECT_EQ(Trim(""), "");
    // A non-breaking space (U+00A0) is not ASCII white space.
    EXPECT_EQ(Trim("\xC2\xA0x"), "\xC2\xA0x");
}

TEST(Ascii, BlankIsEmptyOrAsciiWhiteSpaceOnly) {
    EXPECT_TRUE(IsBlank(""));
    EXPECT_TRUE(IsBlank(" \t\r\n\v\f"));
    EXPECT_FALSE(IsBlank(" x "));
    EXPECT_FALSE(IsBlank("\xC2\xA0"));
}
