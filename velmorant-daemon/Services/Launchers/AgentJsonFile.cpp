// JSON documents of the agents' files on top of AgentConfigFile.
// Stateless.
#include "velmorant-daemon/Services/Launchers/AgentJsonFile.hpp"

#include <stdexcept>

#include "platform/json/JsonException.hpp"
#include "velmorant-daemon/Services/Launchers/AgentConfigFile.hpp"

namespace Velmorant::Cli::Daemon::Services {

using Platform::Json::JsonNode;

JsonNode AgentJsonFile::Parse(std::string_view text) {
    return JsonNode::Parse(text, Platform::Json::ReaderOptions{.MaxDepth = 64});
}

std::string AgentJsonFile::Render(const JsonNode& document) {
    return document.ToJson({.Escape = Platform::Json::Escaping::Minimal, .Indented = true});
}

namespace {

template <typename Read>
JsonNode ObjectOrEmpty(const Read& read) {
    try {
        const std::optional<std::string> text = read();
        if (!text) return JsonNode::MakeObject();
        JsonNode document = AgentJsonFile::Parse(*text);
        if (document.IsObject()) return document;
    } catch (const std::exception&) {
        // An unreadable or malformed file is started afresh, as the agent would on its first run.
    }
    return JsonNode::MakeObject();
}

}  // namespace

JsonNode AgentJsonFile::LoadObject(const std::string& path) {
    return ObjectOrEmpty([&] { return AgentConfigFile::ReadText(path); });
}

bool AgentJsonFile::Update(const std::string& path, Malformed malformed,
                           const std::function<bool(JsonNode& document)>& change) {
    return AgentConfigFile::Update(path, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
        JsonNode document = JsonNode::MakeObject();
        if (current) {
            if (malformed == Malformed::Raise) {
                document = Parse(*current);
                if (!document.IsObject()) throw std::runtime_error("'" + path + "' does not hold a JSON object");
            } else {
                try {
                    document = Parse(*current);
                } catch (const Platform::Json::JsonException&) {
                }
                if (!document.IsObject()) document = JsonNode::MakeObject();
            }
        }
        if (!change(document)) return std::nullopt;
        return Render(document);
    });
}

JsonNode AgentJsonFile::LoadObject(const Platform::Fs::DirectoryHandle& worktree, const std::filesystem::path& name) {
    return ObjectOrEmpty([&] { return AgentConfigFile::ReadText(worktree, name); });
}

void AgentJsonFile::Write(const Platform::Fs::DirectoryHandle& worktree, const std::filesystem::path& name,
                          const JsonNode& document) {
    AgentConfigFile::Replace(worktree, name, Render(document));
}

}  // namespace Velmorant::Cli::Daemon::Services
