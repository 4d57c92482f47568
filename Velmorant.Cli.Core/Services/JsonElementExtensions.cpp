// Typed member lookups over the JSON document model. Stateless.
#include "Velmorant.Cli.Core/Services/JsonElementExtensions.hpp"

#include <stdexcept>
#include <string>

namespace Velmorant::Cli::Core {

using Platform::Json::JsonNode;

namespace {

const JsonNode* Member(const JsonNode& element, std::string_view name) {
    return element.IsObject() ? element.Find(name) : nullptr;
}

}  // namespace

std::optional<std::int64_t> JsonElementExtensions::Num(const JsonNode& element, std::string_view name) {
    const JsonNode* member = Member(element, name);
    if (member == nullptr) {
        return std::nullopt;
    }
    if (member->GetKind() != JsonNode::Kind::Number) {
        throw std::logic_error("JSON member '" + std::string(name) + "' is not a number");
    }
    return member->TryAsInt64();
}

const JsonNode* JsonElementExtensions::Obj(const JsonNode& element, std::string_view name) {
    const JsonNode* member = Member(element, name);
    return member != nullptr && member->IsObject() ? member : nullptr;
}

const JsonNode* JsonElementExtensions::Arr(const JsonNode& element, std::string_view name) {
    const JsonNode* member = Member(element, name);
    return member != nullptr && member->IsArray() ? member : nullptr;
}

}  // namespace Velmorant::Cli::Core
