// UTF-8 decoding by the well-formed sequences of Unicode's table 3-7 (no overlong forms, no
// surrogates, nothing above U+10FFFF): one reader of a sequence, and the strict checks over it.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace Platform::Text {

// What starts at one position of some bytes.
struct Utf8Sequence {
    // Of a well-formed sequence, 1 to 4. Otherwise the length of the maximal subpart, at least 1:
    // the bytes that one U+FFFD stands for when invalid text is replaced by maximal subparts.
    std::size_t Length = 1;
    char32_t CodePoint = 0;
    bool Valid = false;
};

// Callers choose what an invalid sequence costs them: the strict checks refuse it, the JSON
// writer replaces its maximal subpart, the text helpers replace one byte. `at` must be before
// `end`; `Byte` is char or unsigned char.
template <class Byte>
constexpr Utf8Sequence ReadUtf8Sequence(const Byte* at, const Byte* end) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(at[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t codePoint = 0;
    // The second byte's range excludes overlong forms, surrogates and values past U+10FFFF, so the
    // first byte that cannot continue a sequence ends its maximal subpart. ASCII is told last: the
    // JSON writer and reader come here only past it.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, lead, lead < 0x80};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= end || byte(i) < low || byte(i) > high) return {i, 0, false};
        codePoint = (codePoint << 6) | (byte(i) & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return {length, codePoint, true};
}

// The same at `at` inside `text`.
constexpr Utf8Sequence ReadUtf8Sequence(std::string_view text, std::size_t at) noexcept {
    return ReadUtf8Sequence(text.data() + at, text.data() + text.size());
}

// The length of the well-formed sequence at `at` (1 to 4), with its code point; 0 when the bytes
// there start none. `at` must be inside `text`.
constexpr std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& codePoint) noexcept {
    const auto sequence = ReadUtf8Sequence(text, at);
    if (!sequence.Valid) return 0;
    codePoint = sequence.CodePoint;
    return sequence.Length;
}

constexpr bool IsValidUtf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        char32_t ignored = 0;
        const auto length = DecodeUtf8(text, i, ignored);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace Platform::Text
