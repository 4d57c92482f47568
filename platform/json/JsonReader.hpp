// Strict pull reader over UTF-8 JSON text: one token at a time, no allocation per token.
// Rejects comments, trailing commas, invalid UTF-8, lone surrogate escapes and nesting deeper than
// MaxDepth. One reader belongs to one thread; the text must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/JsonException.hpp"

namespace Platform::Json {

enum class TokenType : std::uint8_t {
    None,
    StartObject,
    EndObject,
    StartArray,
    EndArray,
    PropertyName,
    String,
    Number,
    True,
    False,
    Null,
};

struct ReaderOptions {
    int MaxDepth = 64;  // 0 or less means 64
    // A UTF-8 byte order signature at the very start is skipped (HTTP bodies).
    bool SkipByteOrderMark = false;
};

class JsonReader {
public:
    explicit JsonReader(std::string_view utf8, ReaderOptions options = {});

    // Advances to the next token. Returns false once the single top-level value has been read
    // completely and only whitespace follows; throws JsonException on malformed text, on text after
    // the first value ("'{0}' is invalid after a single JSON value. Expected end of data.") and on
    // empty input.
    bool Read();

    TokenType Token() const noexcept { return token_; }
    // Depth of the current token: 0 for a top-level value, 1 inside the outer object or array.
    // StartObject/StartArray report the depth of the container itself, EndObject/EndArray likewise.
    int Depth() const noexcept;

    // String or PropertyName: the value with escapes resolved.
    std::string GetString() const;
    // Appends the unescaped value to out (avoids a temporary when building strings).
    void AppendString(std::string& out) const;
    // String or PropertyName: the bytes between the quotes, escapes untouched.
    std::string_view RawString() const noexcept { return raw_; }
    bool StringHasEscapes() const noexcept { return escaped_; }
    // PropertyName/String compared after unescaping, exactly or ASCII-case-insensitively.
    bool ValueEquals(std::string_view text, bool ignoreCase = false) const;
    // Number: exactly the digits of the source ("1.50", "-0", "1e5").
    std::string_view NumberText() const noexcept { return raw_; }
    bool NumberIsInteger() const noexcept;  // no fraction, no exponent

    // On StartObject/StartArray: reads through the matching end token. On PropertyName: reads
    // through the property's value. On any other token: does nothing.
    void Skip();

    // Byte offsets in the input of the current token: for strings and names including the quotes,
    // for containers the opening bracket only.
    std::size_t TokenStart() const noexcept { return tokenStart_; }
    std::size_t TokenEnd() const noexcept { return tokenEnd_; }
    std::string_view Input() const noexcept { return input_; }

    // JSON path of the current token ("$", "$.review.pr_number", "$.items[3]").
    std::string Path() const;
    // Position after the current token, counted from 0.
    std::int64_t LineNumber() const noexcept { return line_; }
    std::int64_t BytePositionInLine() const noexcept;

    // "The JSON value could not be converted to {typeName}. Path: {path} | LineNumber: {n} |
    // BytePositionInLine: {m}."
    [[noreturn]] void ThrowConversionError(std::string_view typeName) const;

private:
    // One open container: a slice of the input names the current member, so paths cost nothing
    // until asked for.
    struct Frame {
        bool isArray;
        bool hasName;           // objects: a member name was read
        std::int64_t index;     // arrays: index of the current element, -1 before the first
        std::size_t nameStart;  // objects: raw name of the current member (offset, length)
        std::size_t nameLength;
        bool nameEscaped;
    };

    [[noreturn]] void Fail(const std::string& message) const;
    [[noreturn]] void FailAt(std::size_t at, const std::string& message) const;
    [[noreturn]] void FailEnd(std::string_view expected) const;
    // The character at this offset as a message shows it: itself, or 0xNN for a control or bad byte.
    std::string Describe(std::size_t at) const;
    void SkipWhitespace() noexcept;
    void ReadValue();
    void ReadEnd(TokenType token);
    void ReadPropertyName();
    void ReadLiteral(std::string_view literal, TokenType token);
    void ScanNumber();
    void ScanString();
    std::uint32_t ReadHex4(std::size_t at) const;

    std::string_view input_;
    ReaderOptions options_;
    std::size_t pos_ = 0;
    std::size_t lineStart_ = 0;
    std::int64_t line_ = 0;
    TokenType token_ = TokenType::None;
    std::string_view raw_;
    bool escaped_ = false;
    bool integer_ = false;
    bool started_ = false;
    bool done_ = false;
    std::size_t tokenStart_ = 0;
    std::size_t tokenEnd_ = 0;
    std::vector<Frame> stack_;
};

}  // namespace Platform::Json
