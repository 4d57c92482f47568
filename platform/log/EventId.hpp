// Event ids of log definitions: the absolute value of the 32-bit FNV-1a hash of the definition's
// name taken over its UTF-16 code units (each unit XORed in whole), read as a signed integer.
// Pure constexpr functions; usable at compile time.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace Platform::Log {

constexpr std::int32_t AbsoluteEventId(std::uint32_t hash) {
    auto value = static_cast<std::int32_t>(hash);
    if (value == INT32_MIN) {
        // No absolute value in 32 bits; at compile time this stops the build.
        throw std::overflow_error("event id hash has no absolute value");
    }
    return value < 0 ? -value : value;
}

constexpr std::uint32_t Fnv1aOverUtf16(std::u16string_view units) noexcept {
    std::uint32_t hash = 2166136261u;
    for (char16_t unit : units) {
        hash ^= static_cast<std::uint32_t>(unit);
        hash *= 16777619u;
    }
    return hash;
}

// The name as UTF-8: decoded to code points and hashed as their UTF-16 units (a code point above
// U+FFFF as its surrogate pair). A malformed byte counts as U+FFFD, as a UTF-16 decoder reads it.
constexpr std::uint32_t Fnv1aOverUtf16(std::string_view utf8) noexcept {
    std::uint32_t hash = 2166136261u;
    auto mix = [&hash](std::uint32_t unit) {
        hash ^= unit;
        hash *= 16777619u;
    };
    std::size_t i = 0;
    while (i < utf8.size()) {
        auto lead = static_cast<unsigned char>(utf8[i]);
        std::uint32_t codePoint = 0xFFFD;
        std::size_t length = 1;
        if (lead < 0x80) {
            codePoint = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            codePoint = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            codePoint = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            codePoint = lead & 0x07;
        }
        if (length > 1) {
            bool valid = i + length <= utf8.size();
            for (std::size_t k = 1; valid && k < length; ++k) {
                auto next = static_cast<unsigned char>(utf8[i + k]);
                valid = (next & 0xC0) == 0x80;
                codePoint = (codePoint << 6) | (next & 0x3F);
            }
            if (!valid) {
                codePoint = 0xFFFD;
                length = 1;
            }
        }
        if (codePoint >= 0x10000) {
            codePoint -= 0x10000;
            mix(0xD800 + (codePoint >> 10));
            mix(0xDC00 + (codePoint & 0x3FF));
        } else {
            mix(codePoint);
        }
        i += length;
    }
    return hash;
}

constexpr std::int32_t EventIdOf(std::string_view name) { return AbsoluteEventId(Fnv1aOverUtf16(name)); }
constexpr std::int32_t EventIdOf(std::u16string_view name) { return AbsoluteEventId(Fnv1aOverUtf16(name)); }

}  // namespace Platform::Log
