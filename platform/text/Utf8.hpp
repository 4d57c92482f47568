// Strict UTF-8 checks: the well-formed sequences of Unicode's table 3-7 (no overlong forms, no
// surrogates, nothing above U+10FFFF). Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace Platform::Text {

// The length of the well-formed sequence at `at` (1 to 4), with its code point; 0 when the bytes
// there start none. `at` must be inside `text`.
constexpr std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& codePoint) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    std::size_t length = 0;
    unsigned char minSecond = 0x80;
    unsigned char maxSecond = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        if (lead == 0xE0) minSecond = 0xA0;
        if (lead == 0xED) maxSecond = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        if (lead == 0xF0) minSecond = 0x90;
        if (lead == 0xF4) maxSecond = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        const unsigned char low = i == 1 ? minSecond : 0x80;
        const unsigned char high = i == 1 ? maxSecond : 0xBF;
        if (next < low || next > high) return 0;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    return length;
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
