// The generated table behind the writer's minimal escaping (UnicodeEscapeTable.cpp).
// Immutable data; safe from any thread.
#pragma once

#include <cstdint>

namespace Platform::Json::Detail {

extern const char* const MinimalEscapeUnicodeVersion;
extern const std::uint64_t MinimalEscapeBits[1024];

// Whether minimal escaping writes this BMP code point as \uXXXX.
inline bool MinimalEscapes(std::uint32_t codePoint) noexcept {
    return (MinimalEscapeBits[codePoint >> 6] >> (codePoint & 63)) & 1;
}

}  // namespace Platform::Json::Detail
