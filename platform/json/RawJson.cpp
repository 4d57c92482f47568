// RawJson: the validated source slice of one value, shared between copies.
// Immutable once built; safe to share between threads.
#include "platform/json/RawJson.hpp"

#include "platform/json/JsonReader.hpp"
#include "platform/json/JsonWriter.hpp"

namespace Platform::Json {

RawJson RawJson::Parse(std::string_view json) {
    JsonReader reader(json);
    reader.Read();
    RawJson value = ReadFrom(reader);
    reader.Read();  // throws on anything but trailing whitespace
    return value;
}

RawJson RawJson::Adopt(std::string json) { return RawJson(std::make_shared<const std::string>(std::move(json))); }

RawJson RawJson::ReadFrom(JsonReader& reader) {
    if (reader.Token() == TokenType::PropertyName) reader.Read();
    const std::size_t start = reader.TokenStart();
    reader.Skip();
    const std::size_t end = reader.TokenEnd();
    return RawJson(std::make_shared<const std::string>(reader.Input().substr(start, end - start)));
}

std::string_view RawJson::Text() const noexcept { return text_ ? std::string_view(*text_) : std::string_view("null"); }

void RawJson::WriteTo(JsonWriter& writer) const {
    if (text_) {
        writer.ValueFromText(*text_);
    } else {
        writer.Null();
    }
}

}  // namespace Platform::Json
