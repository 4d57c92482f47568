// Typed member lookups on parsed, read-only JSON: an integer, an object or an array, or none.
// Stateless; safe from any thread on a document that no one mutates meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json/JsonNode.hpp"

namespace Velmorant::Cli::Core {

class JsonElementExtensions {
public:
    JsonElementExtensions() = delete;

    // The member as a signed 64-bit integer. None when element is not an object, lacks the member
    // (exact name), or the member is a number with a fraction or exponent or out of range. Throws
    // std::logic_error when the member is present but not a number (null included).
    static std::optional<std::int64_t> Num(const Platform::Json::JsonNode& element, std::string_view name);

    // The member when element is an object and the member is an object (an array); else nullptr.
    static const Platform::Json::JsonNode* Obj(const Platform::Json::JsonNode& element, std::string_view name);
    static const Platform::Json::JsonNode* Arr(const Platform::Json::JsonNode& element, std::string_view name);
};

}  // namespace Velmorant::Cli::Core
