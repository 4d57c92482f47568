// The agents' JSON files as documents: strict UTF-8 parsing that keeps member order and number
// text, two-space indented output without a final line feed, loads and the replacing writes.
// Stateless; blocks on the file system, so call it off the shared pool's threads.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/fs/DirectoryHandle.hpp"
#include "platform/json/JsonNode.hpp"

namespace Velmorant::Cli::Daemon::Services {

class AgentJsonFile {
public:
    AgentJsonFile() = delete;

    // What Update does with a file that is unreadable, not JSON, or not an object.
    enum class Malformed { Raise, StartEmpty };

    // Throws Platform::Json::JsonException.
    static Platform::Json::JsonNode Parse(std::string_view text);
    // Indented, members in document order, only what JSON needs escaped, no final line feed.
    static std::string Render(const Platform::Json::JsonNode& document);

    // The file's object; a new empty object when the file is missing, unreadable, not JSON or not
    // an object. Never throws for the file's content.
    static Platform::Json::JsonNode LoadObject(const std::string& path);

    // Read-change-replace through AgentConfigFile::Update: change gets the file's object (a new
    // empty one for a missing file, or under StartEmpty for a malformed one) and says whether it
    // changed it; only a changed document is written. Under Raise a malformed file throws before
    // anything is written (std::runtime_error for a non-object, JsonException for bad JSON,
    // AgentConfigFile::ReadError for an unreadable file). Returns whether the file was written.
    static bool Update(const std::string& path, Malformed malformed,
                       const std::function<bool(Platform::Json::JsonNode& document)>& change);

    // The same two inside a worktree, through AgentConfigFile's rules there: a link reads as no
    // file and is replaced by the worktree's own file when written.
    static Platform::Json::JsonNode LoadObject(const Platform::Fs::DirectoryHandle& worktree,
                                               const std::filesystem::path& name);
    // Replaces the file at name with the rendered document. Throws std::filesystem::filesystem_error.
    static void Write(const Platform::Fs::DirectoryHandle& worktree, const std::filesystem::path& name,
                      const Platform::Json::JsonNode& document);
};

}  // namespace Velmorant::Cli::Daemon::Services
