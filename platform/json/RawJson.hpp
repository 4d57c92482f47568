// One JSON value held as the validated source text it was read from, passed on unchanged.
// Copies share the text; two values compare equal only when they share it (identity). Thread-safe
// to share: the text is immutable.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace Platform::Json {

class JsonReader;
class JsonWriter;

class RawJson {
public:
    // No value: written as null.
    RawJson() = default;
    // Validates the text as exactly one JSON value; throws JsonException otherwise.
    static RawJson Parse(std::string_view json);
    // Text that is one JSON value by construction (a JsonWriter's whole output), taken as it is:
    // a terminal output message would otherwise be read through a second time.
    static RawJson Adopt(std::string json);
    // Takes the value at the reader's current token (on a member name: its value), reading through
    // its end, as raw text.
    static RawJson ReadFrom(JsonReader& reader);

    bool HasValue() const noexcept { return text_ != nullptr; }
    // The exact source text of the value ("null" when there is none).
    std::string_view Text() const noexcept;
    // Token by token, re-escaped by the writer's mode; null when there is no value.
    void WriteTo(JsonWriter& writer) const;

    friend bool operator==(const RawJson& a, const RawJson& b) noexcept { return a.text_ == b.text_; }

private:
    explicit RawJson(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
    std::shared_ptr<const std::string> text_;
};

}  // namespace Platform::Json
