// Strict pull reader: a hand-written scanner with a frame stack of slices into the input, so that
// nothing is allocated per token and the path is only built when someone asks for it.
// Not synchronised: one reader per thread.
#include "platform/json/JsonReader.hpp"

#include "platform/text/Ascii.hpp"
#include "platform/text/Utf8.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace Platform::Json {
namespace {

static_assert(std::endian::native == std::endian::little, "the string scanner assumes little-endian loads");

constexpr std::uint64_t Ones = 0x0101010101010101ULL;
constexpr std::uint64_t Highs = 0x8080808080808080ULL;

// Bit 7 of each byte that is '"', '\\', a control character or non-ASCII; the lowest flagged byte
// is exact (borrows only ever flag bytes above a true hit).
inline std::uint64_t StringStopMask(std::uint64_t x) noexcept {
    const std::uint64_t quote = x ^ (Ones * '"');
    const std::uint64_t backslash = x ^ (Ones * '\\');
    return (((quote - Ones) & ~quote) | ((backslash - Ones) & ~backslash) | ((x - Ones * 0x20) & ~x) | x) & Highs;
}

inline bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

inline int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the well-formed UTF-8 sequence at `at`, or 0 when the bytes there start none.
inline std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) noexcept {
    char32_t ignored = 0;
    return Platform::Text::DecodeUtf8(text, at, ignored);
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::uint32_t Hex4(const char* p) noexcept {
    return static_cast<std::uint32_t>((HexValue(p[0]) << 12) | (HexValue(p[1]) << 8) | (HexValue(p[2]) << 4) |
                                      HexValue(p[3]));
}

// Resolves the escapes of an already validated string body.
void Unescape(std::string_view raw, std::string& out) {
    std::size_t i = 0;
    while (i < raw.size()) {
        const std::size_t next = raw.find('\\', i);
        if (next == std::string_view::npos) {
            out.append(raw.data() + i, raw.size() - i);
            return;
        }
        out.append(raw.data() + i, next - i);
        const char e = raw[next + 1];
        i = next + 2;
        switch (e) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                std::uint32_t cp = Hex4(raw.data() + i);
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const std::uint32_t low = Hex4(raw.data() + i + 2);
                    i += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                AppendUtf8(out, cp);
                break;
            }
            default:
                out += e;
                break;  // " \ /
        }
    }
}

bool IsPlainPathName(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '-'))
            return false;
    }
    return true;
}

}  // namespace

JsonReader::JsonReader(std::string_view utf8, ReaderOptions options) : input_(utf8), options_(options) {
    if (options_.MaxDepth <= 0) options_.MaxDepth = 64;
    stack_.reserve(static_cast<std::size_t>(options_.MaxDepth < 64 ? options_.MaxDepth : 64));
}

std::string JsonReader::Describe(std::size_t at) const {
    const auto b = static_cast<unsigned char>(input_[at]);
    if (b >= 0x20 && b < 0x7F) return std::string(1, static_cast<char>(b));
    if (b >= 0x80) {
        const std::size_t n = Utf8SequenceLength(input_, at);
        if (n != 0) return std::string(input_.substr(at, n));
    }
    return fmt::format("0x{:02X}", b);
}

void JsonReader::Fail(const std::string& message) const { FailAt(pos_, message); }

void JsonReader::FailAt(std::size_t at, const std::string& message) const {
    const auto column = static_cast<std::int64_t>(at - lineStart_);
    throw JsonException(fmt::format("{} LineNumber: {} | BytePositionInLine: {}.", message, line_, column), {}, line_,
                        column);
}

void JsonReader::FailEnd(std::string_view expected) const {
    FailAt(input_.size(), fmt::format("Expected {} but reached end of data.", expected));
}

inline void JsonReader::SkipWhitespace() noexcept {
    const char* data = input_.data();
    const std::size_t size = input_.size();
    std::size_t p = pos_;
    while (p < size) {
        const char c = data[p];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++p;
        } else if (c == '\n') {
            ++p;
            ++line_;
            lineStart_ = p;
        } else {
            break;
        }
    }
    pos_ = p;
}

bool JsonReader::Read() {
    if (done_) return false;
    if (!started_) {
        started_ = true;
        if (options_.SkipByteOrderMark && input_.size() >= 3 && input_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            pos_ = 3;
            lineStart_ = 3;
        }
        SkipWhitespace();
        if (pos_ >= input_.size())
            FailAt(pos_,
                   "The input does not contain any JSON value. Expected the input to start with a valid "
                   "JSON token.");
        ReadValue();
        return true;
    }
    SkipWhitespace();
    if (stack_.empty()) {
        if (pos_ >= input_.size()) {
            done_ = true;
            token_ = TokenType::None;
            raw_ = {};
            return false;
        }
        Fail(fmt::format("'{}' is invalid after a single JSON value. Expected end of data.", Describe(pos_)));
    }
    Frame& frame = stack_.back();
    if (frame.isArray) {
        if (pos_ >= input_.size()) FailEnd(token_ == TokenType::StartArray ? "a value or ']'" : "',' or ']'");
        const char c = input_[pos_];
        if (token_ == TokenType::StartArray) {
            if (c == ']') {
                ReadEnd(TokenType::EndArray);
            } else {
                ReadValue();
            }
        } else if (c == ',') {
            ++pos_;
            SkipWhitespace();
            if (pos_ >= input_.size()) FailEnd("a value");
            if (input_[pos_] == ']')
                Fail("']' is invalid after a ','. A trailing comma is not allowed; expected a value.");
            ReadValue();
        } else if (c == ']') {
            ReadEnd(TokenType::EndArray);
        } else {
            Fail(fmt::format("'{}' is invalid after a value. Expected either ',' or ']'.", Describe(pos_)));
        }
        return true;
    }
    if (pos_ >= input_.size()) {
        FailEnd(token_ == TokenType::StartObject    ? "a property name or '}'"
                : token_ == TokenType::PropertyName ? "':'"
                                                    : "',' or '}'");
    }
    const char c = input_[pos_];
    if (token_ == TokenType::StartObject) {
        if (c == '}') {
            ReadEnd(TokenType::EndObject);
        } else if (c == '"') {
            ReadPropertyName();
        } else {
            Fail(fmt::format("'{}' is an invalid start of a property name. Expected a '\"'.", Describe(pos_)));
        }
    } else if (token_ == TokenType::PropertyName) {
        if (c != ':') Fail(fmt::format("'{}' is invalid after a property name. Expected a ':'.", Describe(pos_)));
        ++pos_;
        SkipWhitespace();
        if (pos_ >= input_.size()) FailEnd("a value");
        ReadValue();
    } else if (c == ',') {
        ++pos_;
        SkipWhitespace();
        if (pos_ >= input_.size()) FailEnd("a property name");
        const char n = input_[pos_];
        if (n == '"') {
            ReadPropertyName();
        } else if (n == '}') {
            Fail("'}' is invalid after a ','. A trailing comma is not allowed; expected a property name.");
        } else {
            Fail(fmt::format("'{}' is an invalid start of a property name. Expected a '\"'.", Describe(pos_)));
        }
    } else if (c == '}') {
        ReadEnd(TokenType::EndObject);
    } else {
        Fail(fmt::format("'{}' is invalid after a value. Expected either ',' or '}}'.", Describe(pos_)));
    }
    return true;
}

void JsonReader::ReadEnd(TokenType token) {
    tokenStart_ = pos_;
    ++pos_;
    tokenEnd_ = pos_;
    stack_.pop_back();
    token_ = token;
    raw_ = {};
}

void JsonReader::ReadPropertyName() {
    tokenStart_ = pos_;
    ScanString();
    Frame& frame = stack_.back();
    frame.hasName = true;
    frame.nameStart = tokenStart_ + 1;
    frame.nameLength = raw_.size();
    frame.nameEscaped = escaped_;
    token_ = TokenType::PropertyName;
}

void JsonReader::ReadValue() {
    if (!stack_.empty() && stack_.back().isArray) ++stack_.back().index;
    tokenStart_ = pos_;
    const char c = input_[pos_];
    switch (c) {
        case '{':
        case '[':
            if (static_cast<int>(stack_.size()) >= options_.MaxDepth)
                Fail(fmt::format("The maximum configured depth of {} has been exceeded. Cannot read next JSON {}.",
                                 options_.MaxDepth, c == '{' ? "object" : "array"));
            stack_.push_back(Frame{c == '[', false, -1, 0, 0, false});
            ++pos_;
            tokenEnd_ = pos_;
            token_ = c == '{' ? TokenType::StartObject : TokenType::StartArray;
            raw_ = {};
            return;
        case '"':
            ScanString();
            token_ = TokenType::String;
            return;
        case 't':
            ReadLiteral("true", TokenType::True);
            return;
        case 'f':
            ReadLiteral("false", TokenType::False);
            return;
        case 'n':
            ReadLiteral("null", TokenType::Null);
            return;
        default:
            if (c == '-' || IsDigit(c)) {
                ScanNumber();
                return;
            }
            Fail(fmt::format("'{}' is an invalid start of a value.", Describe(pos_)));
    }
}

void JsonReader::ReadLiteral(std::string_view literal, TokenType token) {
    for (std::size_t i = 1; i < literal.size(); ++i) {
        if (pos_ + i >= input_.size()) FailEnd(fmt::format("the literal '{}'", literal));
        if (input_[pos_ + i] != literal[i])
            FailAt(pos_ + i, fmt::format("'{}' is an invalid JSON literal. Expected the literal '{}'.",
                                         Describe(pos_ + i), literal));
    }
    pos_ += literal.size();
    tokenEnd_ = pos_;
    token_ = token;
    raw_ = input_.substr(tokenStart_, literal.size());
}

void JsonReader::ScanNumber() {
    const char* data = input_.data();
    const std::size_t size = input_.size();
    std::size_t p = pos_;
    auto needDigit = [&](const char* after) {
        if (p >= size) FailEnd(fmt::format("a digit ('0'-'9') {}", after));
        if (!IsDigit(data[p]))
            FailAt(p,
                   fmt::format("'{}' is invalid within a number, {}. Expected a digit ('0'-'9').", Describe(p), after));
    };
    bool integer = true;
    if (data[p] == '-') {
        ++p;
        needDigit("immediately after a sign character ('-')");
    }
    if (data[p] == '0') {
        ++p;
        if (p < size && IsDigit(data[p])) FailAt(p, "Invalid leading zero before a digit in a number.");
    } else {
        while (p < size && IsDigit(data[p])) ++p;
    }
    if (p < size && data[p] == '.') {
        integer = false;
        ++p;
        needDigit("immediately after the decimal point");
        while (p < size && IsDigit(data[p])) ++p;
    }
    if (p < size && (data[p] == 'e' || data[p] == 'E')) {
        integer = false;
        ++p;
        if (p < size && (data[p] == '+' || data[p] == '-')) ++p;
        needDigit("after the exponent");
        while (p < size && IsDigit(data[p])) ++p;
    }
    raw_ = input_.substr(pos_, p - pos_);
    integer_ = integer;
    pos_ = p;
    tokenEnd_ = p;
    token_ = TokenType::Number;
}

void JsonReader::ScanString() {
    const char* data = input_.data();
    const std::size_t size = input_.size();
    const std::size_t start = pos_ + 1;
    std::size_t p = start;
    bool escaped = false;
    for (;;) {
        while (p + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + p, 8);
            const std::uint64_t mask = StringStopMask(word);
            if (mask != 0) {
                p += static_cast<std::size_t>(std::countr_zero(mask)) / 8;
                break;
            }
            p += 8;
        }
        if (p >= size) FailEnd("'\"' at the end of the string");
        const auto b = static_cast<unsigned char>(data[p]);
        if (b == '"') break;
        if (b == '\\') {
            escaped = true;
            if (p + 1 >= size) FailEnd("an escaped character");
            const char e = data[p + 1];
            if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                p += 2;
                continue;
            }
            if (e != 'u')
                FailAt(p + 1, fmt::format("'{}' is not a valid escapable character within a JSON string. The "
                                          "string should be correctly escaped.",
                                          Describe(p + 1)));
            const std::uint32_t cp = ReadHex4(p + 2);
            p += 6;
            if (cp >= 0xDC00 && cp <= 0xDFFF)
                FailAt(p - 6, "A low surrogate escape without a preceding high surrogate is not valid text.");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (p + 1 >= size || data[p] != '\\' || data[p + 1] != 'u')
                    FailAt(p - 6, "A high surrogate escape must be followed by a low surrogate escape.");
                const std::uint32_t low = ReadHex4(p + 2);
                if (low < 0xDC00 || low > 0xDFFF)
                    FailAt(p - 6, "A high surrogate escape must be followed by a low surrogate escape.");
                p += 6;
            }
            continue;
        }
        if (b < 0x20)
            FailAt(p, fmt::format("'{}' is invalid within a JSON string. The string should be correctly escaped.",
                                  Describe(p)));
        if (b >= 0x80) {
            const std::size_t n = Utf8SequenceLength(input_, p);
            if (n == 0) FailAt(p, fmt::format("'0x{:02X}' is not valid UTF-8 text.", b));
            p += n;
            continue;
        }
        ++p;
    }
    raw_ = input_.substr(start, p - start);
    escaped_ = escaped;
    pos_ = p + 1;
    tokenEnd_ = pos_;
}

std::uint32_t JsonReader::ReadHex4(std::size_t at) const {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (at + i >= input_.size()) FailEnd("a hexadecimal digit");
        const int h = HexValue(input_[at + i]);
        if (h < 0)
            FailAt(at + i, fmt::format("'{}' is not a hexadecimal digit of a '\\u' escape within a JSON string.",
                                       Describe(at + i)));
        value = (value << 4) | static_cast<std::uint32_t>(h);
    }
    return value;
}

int JsonReader::Depth() const noexcept {
    const int size = static_cast<int>(stack_.size());
    return token_ == TokenType::StartObject || token_ == TokenType::StartArray ? size - 1 : size;
}

std::string JsonReader::GetString() const {
    if (!escaped_) return std::string(raw_);
    std::string out;
    out.reserve(raw_.size());
    Unescape(raw_, out);
    return out;
}

void JsonReader::AppendString(std::string& out) const {
    if (!escaped_) {
        out.append(raw_);
    } else {
        Unescape(raw_, out);
    }
}

bool JsonReader::ValueEquals(std::string_view text, bool ignoreCase) const {
    if (!escaped_) return ignoreCase ? ::Platform::Text::EqualsIgnoreCase(raw_, text) : raw_ == text;
    if (raw_.size() < text.size()) return false;  // escapes only ever shrink
    std::string value;
    Unescape(raw_, value);
    return ignoreCase ? ::Platform::Text::EqualsIgnoreCase(value, text) : value == text;
}

bool JsonReader::NumberIsInteger() const noexcept { return token_ == TokenType::Number && integer_; }

void JsonReader::Skip() {
    if (token_ == TokenType::PropertyName) Read();
    if (token_ != TokenType::StartObject && token_ != TokenType::StartArray) return;
    const std::size_t target = stack_.size() - 1;
    while (Read()) {
        if (stack_.size() == target && (token_ == TokenType::EndObject || token_ == TokenType::EndArray)) return;
    }
}

std::string JsonReader::Path() const {
    std::string path = "$";
    std::string name;
    for (const Frame& frame : stack_) {
        if (frame.isArray) {
            if (frame.index >= 0) path += fmt::format("[{}]", frame.index);
            continue;
        }
        if (!frame.hasName) continue;
        name.clear();
        const std::string_view raw = input_.substr(frame.nameStart, frame.nameLength);
        if (frame.nameEscaped) {
            Unescape(raw, name);
        } else {
            name.assign(raw);
        }
        if (IsPlainPathName(name)) {
            path += '.';
            path += name;
        } else {
            path += "['";
            path += name;
            path += "']";
        }
    }
    return path;
}

std::int64_t JsonReader::BytePositionInLine() const noexcept {
    return static_cast<std::int64_t>(tokenEnd_ - lineStart_);
}

void JsonReader::ThrowConversionError(std::string_view typeName) const {
    std::string path = Path();
    const std::int64_t column = BytePositionInLine();
    std::string message =
        fmt::format("The JSON value could not be converted to {}. Path: {} | LineNumber: {} | BytePositionInLine: {}.",
                    typeName, path, line_, column);
    throw JsonException(message, std::move(path), line_, column);
}

}  // namespace Platform::Json
