// Code-point helpers over UTF-8 text, backed by ICU's character properties.
// Stateless; safe from any thread.
#include "Velmorant.Cli.Core/Services/UnicodeText.hpp"

#include <unicode/uchar.h>

#include "platform/text/Ascii.hpp"
#include "platform/text/Utf8.hpp"

namespace Velmorant::Cli::Core::UnicodeText {

namespace {

constexpr char32_t ReplacementCharacter = 0xFFFD;
constexpr char32_t DottedCapitalI = 0x0130;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

char32_t DecodeAt(std::string_view utf8, std::size_t& i) {
    const auto sequence = Platform::Text::ReadUtf8Sequence(utf8, i);
    // One byte at a time past what is not text: each of its bytes becomes a U+FFFD.
    if (!sequence.Valid) {
        ++i;
        return ReplacementCharacter;
    }
    i += sequence.Length;
    return sequence.CodePoint;
}

std::vector<char32_t> Decode(std::string_view utf8) {
    std::vector<char32_t> out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        out.push_back(DecodeAt(utf8, i));
    }
    return out;
}

void Append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string DecodeBytesReplacingInvalid(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto sequence = Platform::Text::ReadUtf8Sequence(bytes, i);
        if (sequence.Valid) {
            out.append(bytes.substr(i, sequence.Length));
        } else {
            Append(out, ReplacementCharacter);
        }
        i += sequence.Length;
    }
    return out;
}

bool IsWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

char32_t ToLowerInvariant(char32_t c) {
    if (c < 0x80) {
        return static_cast<char32_t>(Platform::Text::ToLower(static_cast<char>(c)));
    }
    if (c == DottedCapitalI) {
        return c;
    }
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

std::string ToLowerInvariant(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (const char32_t c : Decode(utf8)) {
        Append(out, ToLowerInvariant(c));
    }
    return out;
}

bool IsWordCharacter(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    if (c > 0xFFFF) {
        return false;
    }
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_NON_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_CONNECTOR_PUNCTUATION:
            return true;
        default:
            return false;
    }
}

bool EqualsIgnoreCase(char32_t left, char32_t right) {
    if (left == right) {
        return true;
    }
    return u_foldCase(static_cast<UChar32>(left), U_FOLD_CASE_DEFAULT) ==
           u_foldCase(static_cast<UChar32>(right), U_FOLD_CASE_DEFAULT);
}

std::string_view TrimWhiteSpace(std::string_view utf8) {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        std::size_t next = begin;
        if (!u_isUWhiteSpace(static_cast<UChar32>(DecodeAt(utf8, next)))) break;
        begin = next;
    }
    std::size_t end = utf8.size();
    while (end > begin) {
        // Step back to the lead byte of the last code point.
        std::size_t start = end - 1;
        while (start > begin && IsContinuation(static_cast<unsigned char>(utf8[start])) && end - start < 4) --start;
        std::size_t probe = start;
        const char32_t c = DecodeAt(utf8, probe);
        if (probe != end || !u_isUWhiteSpace(static_cast<UChar32>(c))) break;
        end = start;
    }
    return utf8.substr(begin, end - begin);
}

std::size_t Utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < utf8.size()) units += DecodeAt(utf8, i) > 0xFFFF ? 2 : 1;
    return units;
}

std::string_view Utf16Prefix(std::string_view utf8, std::size_t units) {
    std::size_t counted = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::size_t next = i;
        const std::size_t width = DecodeAt(utf8, next) > 0xFFFF ? 2 : 1;
        if (counted + width > units) break;
        counted += width;
        i = next;
    }
    return utf8.substr(0, i);
}

}  // namespace Velmorant::Cli::Core::UnicodeText
