// Mutable JSON document model for editing other tools' files: objects keep member order (and
// duplicates, as read), numbers keep their source digits. Not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/JsonReader.hpp"
#include "platform/json/JsonWriter.hpp"

namespace Platform::Json {

class JsonNode {
public:
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
    struct NumberText {
        std::string Digits;
        bool operator==(const NumberText&) const = default;
    };
    using Array = std::vector<JsonNode>;
    using Object = std::vector<std::pair<std::string, JsonNode>>;

    JsonNode() = default;  // null
    JsonNode(std::nullptr_t) {}
    JsonNode(bool value) : value_(value) {}
    JsonNode(std::int64_t value);
    JsonNode(int value) : JsonNode(static_cast<std::int64_t>(value)) {}
    JsonNode(std::string value) : value_(std::move(value)) {}
    JsonNode(const char* value) : value_(std::string(value)) {}
    JsonNode(std::string_view value) : value_(std::string(value)) {}
    JsonNode(Array value) : value_(std::move(value)) {}
    JsonNode(Object value) : value_(std::move(value)) {}
    static JsonNode MakeNumber(std::string digits);  // digits must be a JSON number
    static JsonNode MakeObject() { return JsonNode(Object{}); }
    static JsonNode MakeArray() { return JsonNode(Array{}); }

    // Strict parse of one document (same rules as JsonReader); throws JsonException.
    static JsonNode Parse(std::string_view json, ReaderOptions options = {});
    // Reads the value at the reader's current token, through its end.
    static JsonNode ReadFrom(JsonReader& reader);
    void WriteTo(JsonWriter& writer) const;
    std::string ToJson(WriterOptions options = {}) const;

    Kind GetKind() const noexcept { return static_cast<Kind>(value_.index()); }
    bool IsNull() const noexcept { return GetKind() == Kind::Null; }
    bool IsObject() const noexcept { return GetKind() == Kind::Object; }
    bool IsArray() const noexcept { return GetKind() == Kind::Array; }
    bool IsString() const noexcept { return GetKind() == Kind::String; }

    // Typed views; throw std::logic_error on the wrong kind.
    bool AsBool() const;
    const std::string& AsString() const;
    const std::string& AsNumberText() const;
    std::optional<std::int64_t> TryAsInt64() const;  // integers only, no fraction or exponent
    const Array& AsArray() const;
    Array& AsArray();
    const Object& AsObject() const;
    Object& AsObject();

    // Object helpers: the last member with this name wins on lookup, as on read.
    const JsonNode* Find(std::string_view name) const;
    JsonNode* Find(std::string_view name);
    // Sets the last member of that name, or appends a new member at the end.
    JsonNode& Set(std::string_view name, JsonNode value);
    // Removes every member of that name; returns whether one was removed.
    bool Remove(std::string_view name);
    // The member of that name, appended as an empty object when absent.
    JsonNode& GetOrAddObject(std::string_view name);

    bool operator==(const JsonNode&) const = default;

private:
    struct Builder;
    std::variant<std::monostate, bool, NumberText, std::string, Array, Object> value_;
};

}  // namespace Platform::Json
