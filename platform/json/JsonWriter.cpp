// JSON writer: separators and indentation from a stack of "has items" flags; strings escaped by
// a 256-entry byte class table that lets runs of plain bytes go out with one append.
// Not synchronised: one writer per thread.
#include "platform/json/JsonWriter.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/json/JsonReader.hpp"
#include "platform/json/UnicodeEscapeTable.hpp"
#include "platform/text/Utf8.hpp"

namespace Platform::Json {
namespace {

// Byte classes: Plain bytes are copied, Escape bytes are ASCII written as an escape, Lead bytes
// start a non-ASCII sequence that is decoded and judged by code point.
enum ByteClass : std::uint8_t { Plain = 0, Escape = 1, Lead = 2 };

constexpr std::array<std::uint8_t, 256> MakeClasses(Escaping mode) {
    std::array<std::uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        std::uint8_t cls = Plain;
        if (b < 0x20 || b == '"' || b == '\\' || b == 0x7F) cls = Escape;
        if (mode == Escaping::Default && (b == '&' || b == '\'' || b == '+' || b == '<' || b == '>' || b == '`'))
            cls = Escape;
        if (b >= 0x80) cls = Lead;
        table[static_cast<std::size_t>(b)] = cls;
    }
    return table;
}

constexpr auto DefaultClasses = MakeClasses(Escaping::Default);
constexpr auto MinimalClasses = MakeClasses(Escaping::Minimal);

constexpr char HexDigits[] = "0123456789ABCDEF";
constexpr std::uint32_t ReplacementCharacter = 0xFFFD;

constexpr std::uint64_t Ones = 0x0101010101010101ULL;
constexpr std::uint64_t Highs = 0x8080808080808080ULL;

// Bit 7 of each byte that minimal escaping must look at: controls, '"', '\\', DEL and non-ASCII.
inline std::uint64_t MinimalStopMask(std::uint64_t x) noexcept {
    const std::uint64_t quote = x ^ (Ones * '"');
    const std::uint64_t backslash = x ^ (Ones * '\\');
    const std::uint64_t del = x ^ (Ones * 0x7F);
    return (((quote - Ones) & ~quote) | ((backslash - Ones) & ~backslash) | ((del - Ones) & ~del) |
            ((x - Ones * 0x20) & ~x) | x) &
           Highs;
}

// First byte at or after s that minimal escaping must look at (or end).
const unsigned char* SkipPlainMinimal(const unsigned char* s, const unsigned char* end) noexcept {
#if defined(__SSE2__)
    // A signed compare below 0x20 also catches every byte >= 0x80.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i del = _mm_set1_epi8(0x7F);
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - s >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                          _mm_or_si128(_mm_cmpeq_epi8(chunk, del), _mm_cmplt_epi8(chunk, space)));
        if (const int mask = _mm_movemask_epi8(stop); mask != 0)
            return s + std::countr_zero(static_cast<unsigned>(mask));
        s += 16;
    }
#endif
    while (end - s >= 8) {
        std::uint64_t word;
        std::memcpy(&word, s, 8);
        if (const std::uint64_t mask = MinimalStopMask(word); mask != 0) return s + std::countr_zero(mask) / 8;
        s += 8;
    }
    return s;
}

// The same for default escaping, which also stops at the HTML-sensitive characters.
const unsigned char* SkipPlainDefault(const unsigned char* s, const unsigned char* end) noexcept {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - s >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        __m128i stop = _mm_cmplt_epi8(chunk, space);
        for (const char c : {'"', '\\', '\x7F', '&', '\'', '+', '<', '>', '`'})
            stop = _mm_or_si128(stop, _mm_cmpeq_epi8(chunk, _mm_set1_epi8(c)));
        if (const int mask = _mm_movemask_epi8(stop); mask != 0)
            return s + std::countr_zero(static_cast<unsigned>(mask));
        s += 16;
    }
#endif
    return s;
}

void AppendUnicodeEscape(std::string& out, std::uint32_t unit) {
    char buf[6] = {'\\',
                   'u',
                   HexDigits[(unit >> 12) & 0xF],
                   HexDigits[(unit >> 8) & 0xF],
                   HexDigits[(unit >> 4) & 0xF],
                   HexDigits[unit & 0xF]};
    out.append(buf, 6);
}

void AppendCodePointEscape(std::string& out, std::uint32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        AppendUnicodeEscape(out, 0xD800 + (cp >> 10));
        AppendUnicodeEscape(out, 0xDC00 + (cp & 0x3FF));
    } else {
        AppendUnicodeEscape(out, cp);
    }
}

void AppendAsciiEscape(std::string& out, unsigned char b, Escaping mode) {
    switch (b) {
        case '\b':
            out.append("\\b", 2);
            return;
        case '\t':
            out.append("\\t", 2);
            return;
        case '\n':
            out.append("\\n", 2);
            return;
        case '\f':
            out.append("\\f", 2);
            return;
        case '\r':
            out.append("\\r", 2);
            return;
        case '\\':
            out.append("\\\\", 2);
            return;
        case '"':
            if (mode == Escaping::Minimal) {
                out.append("\\\"", 2);
                return;
            }
            break;
        default:
            break;
    }
    AppendUnicodeEscape(out, b);
}

}  // namespace

void JsonWriter::AppendQuoted(std::string& out, std::string_view utf8, Escaping mode) {
    const auto& classes = mode == Escaping::Minimal ? MinimalClasses : DefaultClasses;
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* end = s + utf8.size();
    const auto* run = s;
    out.reserve(out.size() + utf8.size() + 2);
    out += '"';
    while (s < end) {
        s = mode == Escaping::Minimal ? SkipPlainMinimal(s, end) : SkipPlainDefault(s, end);
        if (s >= end) break;
        const std::uint8_t cls = classes[*s];
        if (cls == Plain) {
            ++s;
            continue;
        }
        if (cls == Escape) {
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(s - run));
            AppendAsciiEscape(out, *s, mode);
            ++s;
            run = s;
            continue;
        }
        // An invalid sequence's maximal subpart becomes one U+FFFD.
        const auto sequence = Platform::Text::ReadUtf8Sequence(s, end);
        const std::size_t length = sequence.Length;
        const bool valid = sequence.Valid;
        const std::uint32_t cp = valid ? static_cast<std::uint32_t>(sequence.CodePoint) : ReplacementCharacter;
        if (mode == Escaping::Minimal && cp < 0x10000 && !Detail::MinimalEscapes(cp)) {
            if (valid) {
                s += length;
                continue;
            }
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(s - run));
            out.append("\xEF\xBF\xBD", 3);
        } else {
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(s - run));
            AppendCodePointEscape(out, cp);
        }
        s += length;
        run = s;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
    out += '"';
}

JsonWriter::JsonWriter(std::string& out, WriterOptions options) : out_(out), options_(options) {}

void JsonWriter::NewLine() {
    out_ += '\n';
    out_.append(hasItems_.size() * 2, ' ');
}

void JsonWriter::BeforeValue() {
    if (afterName_) {
        afterName_ = false;
        return;
    }
    if (hasItems_.empty()) return;
    if (hasItems_.back()) {
        out_ += ',';
    } else {
        hasItems_.back() = true;
    }
    if (options_.Indented) NewLine();
}

void JsonWriter::BeforeEnd(char close) {
    const bool hadItems = !hasItems_.empty() && hasItems_.back();
    if (!hasItems_.empty()) hasItems_.pop_back();
    if (hadItems && options_.Indented) NewLine();
    out_ += close;
}

void JsonWriter::StartObject() {
    BeforeValue();
    out_ += '{';
    hasItems_.push_back(false);
}

void JsonWriter::EndObject() { BeforeEnd('}'); }

void JsonWriter::StartArray() {
    BeforeValue();
    out_ += '[';
    hasItems_.push_back(false);
}

void JsonWriter::EndArray() { BeforeEnd(']'); }

void JsonWriter::PropertyName(std::string_view utf8) {
    BeforeValue();
    AppendQuoted(out_, utf8, options_.Escape);
    if (options_.Indented) {
        out_.append(": ", 2);
    } else {
        out_ += ':';
    }
    afterName_ = true;
}

void JsonWriter::PropertyNameVerbatim(std::string_view name) {
    BeforeValue();
    out_ += '"';
    out_.append(name);
    if (options_.Indented) {
        out_.append("\": ", 3);
    } else {
        out_.append("\":", 2);
    }
    afterName_ = true;
}

void JsonWriter::String(std::string_view utf8) {
    BeforeValue();
    AppendQuoted(out_, utf8, options_.Escape);
}

void JsonWriter::Null() {
    BeforeValue();
    out_.append("null", 4);
}

void JsonWriter::Bool(bool value) {
    BeforeValue();
    if (value) {
        out_.append("true", 4);
    } else {
        out_.append("false", 5);
    }
}

void JsonWriter::Int64(std::int64_t value) {
    BeforeValue();
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

void JsonWriter::UInt64(std::uint64_t value) {
    BeforeValue();
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

void JsonWriter::NumberVerbatim(std::string_view digits) {
    BeforeValue();
    out_.append(digits);
}

void JsonWriter::ValueFromText(std::string_view json) {
    JsonReader reader(json);
    std::string scratch;
    while (reader.Read()) {
        switch (reader.Token()) {
            case TokenType::StartObject:
                StartObject();
                break;
            case TokenType::EndObject:
                EndObject();
                break;
            case TokenType::StartArray:
                StartArray();
                break;
            case TokenType::EndArray:
                EndArray();
                break;
            case TokenType::PropertyName:
            case TokenType::String: {
                std::string_view value = reader.RawString();
                if (reader.StringHasEscapes()) {
                    scratch.clear();
                    reader.AppendString(scratch);
                    value = scratch;
                }
                if (reader.Token() == TokenType::PropertyName) {
                    PropertyName(value);
                } else {
                    String(value);
                }
                break;
            }
            case TokenType::Number:
                NumberVerbatim(reader.NumberText());
                break;
            case TokenType::True:
                Bool(true);
                break;
            case TokenType::False:
                Bool(false);
                break;
            case TokenType::Null:
                Null();
                break;
            case TokenType::None:
                break;
        }
    }
}

}  // namespace Platform::Json
