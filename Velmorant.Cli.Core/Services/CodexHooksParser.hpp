// Whether a codex agent's hooks file registers this product's hook command for given events.
// Stateless; safe from any thread on a document that no one mutates meanwhile.
#pragma once

#include <span>
#include <string_view>

#include "platform/json/JsonNode.hpp"

namespace Velmorant::Cli::Core {

class CodexHooksParser {
public:
    CodexHooksParser() = delete;

    // True when root's "hooks" object has, for every event name (exact), an array with at least one
    // entry that references the hook command; false as soon as one event lacks it, and false when
    // "hooks" is missing or not an object (or root is not an object). Throws std::logic_error when
    // an entry or an entry's hook item is neither an object nor null.
    static bool HasVelmorantHooksFor(const Platform::Json::JsonNode& root,
                                     std::span<const std::string_view> eventNames);

    // True at the first hook item of entry["hooks"] whose string "command" contains
    // "velmorant codex-hook"; null entries, null items and non-string commands do not count.
    static bool EntryReferencesVelmorantCodexHook(const Platform::Json::JsonNode* entry);
};

}  // namespace Velmorant::Cli::Core
