// Appending JSON writer with the two escaping modes and an indented layout.
// Separators are placed by the writer; the caller only says what comes next. One writer per thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::Json {

enum class Escaping : std::uint8_t {
    // Control characters, " & ' + < > ` \ and everything outside ASCII as \uXXXX (upper-case hex);
    // \b \t \n \f \r \\ short; the double quote as \u0022.
    Default,
    // Only what JSON and safe display need: \" \\, C0 and C1 controls, space separators other than
    // the blank, U+2028, U+2029, U+FEFF, private-use, unassigned and noncharacter code points, and
    // everything above U+FFFF (as surrogate escapes).
    Minimal,
};

struct WriterOptions {
    Escaping Escape = Escaping::Default;
    // Two blanks per level, "name": value, empty [] and {} kept on one line, LF line ends,
    // no final line feed.
    bool Indented = false;
};

class JsonWriter {
public:
    explicit JsonWriter(std::string& out, WriterOptions options = {});

    void StartObject();
    void EndObject();
    void StartArray();
    void EndArray();

    // A member name, escaped by the writer's mode.
    void PropertyName(std::string_view utf8);
    // A member name known to need no escaping (wire names: lower-case ASCII, digits, underscore).
    void PropertyNameVerbatim(std::string_view name);

    void String(std::string_view utf8);  // invalid UTF-8 is written as U+FFFD
    void Null();
    void Bool(bool value);
    void Int64(std::int64_t value);
    void UInt64(std::uint64_t value);
    // A number token written with exactly these characters (the caller guarantees JSON syntax).
    void NumberVerbatim(std::string_view digits);

    // Re-emits a complete JSON value token by token: order, duplicates and number digits kept,
    // strings re-escaped by this writer's mode, source whitespace dropped. The text must be valid.
    void ValueFromText(std::string_view json);

    const WriterOptions& Options() const noexcept { return options_; }
    std::string& Output() noexcept { return out_; }

    // Escapes one string in the given mode, appending it with its quotes.
    static void AppendQuoted(std::string& out, std::string_view utf8, Escaping mode);

private:
    void BeforeValue();
    void BeforeEnd(char close);
    void NewLine();

    std::string& out_;
    WriterOptions options_;
    // One entry per open container: whether a member/element was written already.
    std::vector<bool> hasItems_;
    bool afterName_ = false;
};

}  // namespace Platform::Json
