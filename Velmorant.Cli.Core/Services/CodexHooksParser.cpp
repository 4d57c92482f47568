// Codex hooks file check over the mutable JSON document model. Stateless.
#include "Velmorant.Cli.Core/Services/CodexHooksParser.hpp"

#include <stdexcept>

namespace Velmorant::Cli::Core {

using Platform::Json::JsonNode;

namespace {
constexpr std::string_view HookCommand = "velmorant codex-hook";
}  // namespace

bool CodexHooksParser::HasVelmorantHooksFor(const JsonNode& root, std::span<const std::string_view> eventNames) {
    if (!root.IsObject()) {
        return false;
    }
    const JsonNode* hooks = root.Find("hooks");
    if (hooks == nullptr || !hooks->IsObject()) {
        return false;
    }
    for (const std::string_view eventName : eventNames) {
        const JsonNode* entries = hooks->Find(eventName);
        if (entries == nullptr || !entries->IsArray()) {
            return false;
        }
        bool found = false;
        for (const JsonNode& entry : entries->AsArray()) {
            if (EntryReferencesVelmorantCodexHook(&entry)) {
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

bool CodexHooksParser::EntryReferencesVelmorantCodexHook(const JsonNode* entry) {
    if (entry == nullptr || entry->IsNull()) {
        return false;
    }
    if (!entry->IsObject()) {
        throw std::logic_error("hooks entry is not an object");
    }
    const JsonNode* items = entry->Find("hooks");
    if (items == nullptr || !items->IsArray()) {
        return false;
    }
    for (const JsonNode& item : items->AsArray()) {
        if (item.IsNull()) {
            continue;
        }
        if (!item.IsObject()) {
            throw std::logic_error("hook item is not an object");
        }
        const JsonNode* command = item.Find("command");
        if (command != nullptr && command->IsString() && command->AsString().find(HookCommand) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace Velmorant::Cli::Core
