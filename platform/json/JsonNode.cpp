// Mutable JSON tree: built from the strict reader, written through the writer.
// Not synchronised.
#include "platform/json/JsonNode.hpp"

#include <charconv>
#include <stdexcept>

namespace Platform::Json {
namespace {

[[noreturn]] void WrongKind(const char* wanted) { throw std::logic_error(std::string("JSON node is not ") + wanted); }

bool IsIntegerText(std::string_view digits) noexcept { return digits.find_first_of(".eE") == std::string_view::npos; }

}  // namespace

JsonNode::JsonNode(std::int64_t value) : value_(NumberText{std::to_string(value)}) {}

JsonNode JsonNode::MakeNumber(std::string digits) {
    bool ok = false;
    try {
        JsonReader reader(digits);
        ok = reader.Read() && reader.Token() == TokenType::Number && reader.TokenStart() == 0 &&
             reader.TokenEnd() == digits.size() && !reader.Read();
    } catch (const JsonException&) {
        ok = false;
    }
    if (!ok) throw std::invalid_argument("not a JSON number: " + digits);
    JsonNode node;
    node.value_ = NumberText{std::move(digits)};
    return node;
}

JsonNode JsonNode::Parse(std::string_view json, ReaderOptions options) {
    JsonReader reader(json, options);
    reader.Read();
    JsonNode node = ReadFrom(reader);
    reader.Read();  // throws on anything but trailing whitespace
    return node;
}

// Each value is read straight into its place in the parent container, so nodes are moved only
// when a container grows.
struct JsonNode::Builder {
    static void ReadInto(JsonReader& reader, JsonNode& node) {
        switch (reader.Token()) {
            case TokenType::StartObject: {
                Object& members = node.value_.emplace<Object>();
                while (reader.Read() && reader.Token() == TokenType::PropertyName) {
                    auto& member = members.emplace_back(reader.GetString(), JsonNode());
                    reader.Read();
                    ReadInto(reader, member.second);
                }
                break;
            }
            case TokenType::StartArray: {
                Array& elements = node.value_.emplace<Array>();
                while (reader.Read() && reader.Token() != TokenType::EndArray)
                    ReadInto(reader, elements.emplace_back());
                break;
            }
            case TokenType::String:
                reader.AppendString(node.value_.emplace<std::string>());
                break;
            case TokenType::Number:
                node.value_.emplace<NumberText>(NumberText{std::string(reader.NumberText())});
                break;
            case TokenType::True:
                node.value_ = true;
                break;
            case TokenType::False:
                node.value_ = false;
                break;
            case TokenType::Null:
                break;
            default:
                throw std::logic_error("JsonNode::ReadFrom called off a value token");
        }
    }
};

JsonNode JsonNode::ReadFrom(JsonReader& reader) {
    JsonNode node;
    Builder::ReadInto(reader, node);
    return node;
}

void JsonNode::WriteTo(JsonWriter& writer) const {
    switch (GetKind()) {
        case Kind::Null:
            writer.Null();
            break;
        case Kind::Bool:
            writer.Bool(std::get<bool>(value_));
            break;
        case Kind::Number:
            writer.NumberVerbatim(std::get<NumberText>(value_).Digits);
            break;
        case Kind::String:
            writer.String(std::get<std::string>(value_));
            break;
        case Kind::Array:
            writer.StartArray();
            for (const JsonNode& element : std::get<Array>(value_)) element.WriteTo(writer);
            writer.EndArray();
            break;
        case Kind::Object:
            writer.StartObject();
            for (const auto& [name, value] : std::get<Object>(value_)) {
                writer.PropertyName(name);
                value.WriteTo(writer);
            }
            writer.EndObject();
            break;
    }
}

std::string JsonNode::ToJson(WriterOptions options) const {
    std::string out;
    JsonWriter writer(out, options);
    WriteTo(writer);
    return out;
}

bool JsonNode::AsBool() const {
    if (GetKind() != Kind::Bool) WrongKind("a boolean");
    return std::get<bool>(value_);
}

const std::string& JsonNode::AsString() const {
    if (GetKind() != Kind::String) WrongKind("a string");
    return std::get<std::string>(value_);
}

const std::string& JsonNode::AsNumberText() const {
    if (GetKind() != Kind::Number) WrongKind("a number");
    return std::get<NumberText>(value_).Digits;
}

std::optional<std::int64_t> JsonNode::TryAsInt64() const {
    if (GetKind() != Kind::Number) return std::nullopt;
    const std::string& digits = std::get<NumberText>(value_).Digits;
    if (!IsIntegerText(digits)) return std::nullopt;
    std::int64_t value = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (result.ec != std::errc{} || result.ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

const JsonNode::Array& JsonNode::AsArray() const {
    if (GetKind() != Kind::Array) WrongKind("an array");
    return std::get<Array>(value_);
}

JsonNode::Array& JsonNode::AsArray() {
    if (GetKind() != Kind::Array) WrongKind("an array");
    return std::get<Array>(value_);
}

const JsonNode::Object& JsonNode::AsObject() const {
    if (GetKind() != Kind::Object) WrongKind("an object");
    return std::get<Object>(value_);
}

JsonNode::Object& JsonNode::AsObject() {
    if (GetKind() != Kind::Object) WrongKind("an object");
    return std::get<Object>(value_);
}

const JsonNode* JsonNode::Find(std::string_view name) const {
    const Object& members = AsObject();
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->first == name) return &it->second;
    return nullptr;
}

JsonNode* JsonNode::Find(std::string_view name) {
    return const_cast<JsonNode*>(static_cast<const JsonNode*>(this)->Find(name));
}

JsonNode& JsonNode::Set(std::string_view name, JsonNode value) {
    if (JsonNode* existing = Find(name)) {
        *existing = std::move(value);
        return *existing;
    }
    Object& members = AsObject();
    members.emplace_back(std::string(name), std::move(value));
    return members.back().second;
}

bool JsonNode::Remove(std::string_view name) {
    Object& members = AsObject();
    const auto before = members.size();
    std::erase_if(members, [&](const auto& member) { return member.first == name; });
    return members.size() != before;
}

JsonNode& JsonNode::GetOrAddObject(std::string_view name) {
    if (JsonNode* existing = Find(name)) return *existing;
    return Set(name, MakeObject());
}

}  // namespace Platform::Json
