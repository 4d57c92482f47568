// Code-point helpers over UTF-8 text: decoding, culture-independent lower-casing and character
// classes. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Velmorant::Cli::Core::UnicodeText {

// Invalid or truncated sequences decode as U+FFFD, one per offending byte.
std::vector<char32_t> Decode(std::string_view utf8);
// Decodes the code point at position and moves position past it; position must be in range.
char32_t DecodeAt(std::string_view utf8, std::size_t& position);
void Append(std::string& out, char32_t codePoint);
// Decodes raw bytes as a UTF-8 stream decoder does: one U+FFFD per maximal invalid subsequence, so
// a truncated character costs one replacement, not one per byte. The result is valid UTF-8.
std::string DecodeBytesReplacingInvalid(std::string_view bytes);

// The Unicode White_Space property (tabs, line breaks, spaces of every width, U+0085, U+3000...).
bool IsWhiteSpace(char32_t codePoint);

// Simple (one-to-one) lower-case mapping independent of any locale; the Turkish dotted capital I
// keeps its form, as it does in the companion.
char32_t ToLowerInvariant(char32_t codePoint);
std::string ToLowerInvariant(std::string_view utf8);

// Letters, non-spacing marks, decimal digits and connector punctuation of the Basic Multilingual
// Plane. Characters beyond it are not word characters: the companion's matcher sees them as two
// surrogate halves.
bool IsWordCharacter(char32_t codePoint);

// Equal under simple case folding.
bool EqualsIgnoreCase(char32_t left, char32_t right);

// The text without the Unicode white space (White_Space property) at both ends.
std::string_view TrimWhiteSpace(std::string_view utf8);

// The length the text has in UTF-16 code units: the unit the server and the companion count in.
std::size_t Utf16Length(std::string_view utf8);
// The longest prefix of at most `units` UTF-16 code units that ends on a code point boundary.
std::string_view Utf16Prefix(std::string_view utf8, std::size_t units);

}  // namespace Velmorant::Cli::Core::UnicodeText
