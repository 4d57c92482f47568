// The claude launcher's preparation, argument lists and clean-up.
// The trust step and the trust entry's removal run under one process-wide mutex; everything else
// touches only the worktree's own files (through its handle) or reads.
#include "velmorant-daemon/Services/Launchers/ClaudeLauncher.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "Velmorant.Cli.Core/Services/ClaudePaths.hpp"
#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"
#include "platform/json/JsonNode.hpp"
#include "velmorant-daemon/Services/Launchers/AgentConfigFile.hpp"
#include "velmorant-daemon/Services/Launchers/AgentJsonFile.hpp"
#include "velmorant-daemon/Services/Launchers/FileSystemOverlay.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace fs = std::filesystem;
using Core::ClaudePaths;
using Core::HasText;
using Core::PathHelpers;
using Platform::Fs::DirectoryHandle;
using Platform::Json::JsonNode;

namespace {

// Launches and clean-ups never interleave their edits of ~/.claude.json and a worktree's settings.
std::mutex trustMutex;

constexpr std::string_view SettingsFolder = ".claude";
constexpr std::string_view McpFile = ".mcp.json";
constexpr std::string_view LocalSettingsFile = ".claude/settings.local.json";

bool IsDirectory(const std::string& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// The member when present and not null; throws when it is present but not an object.
const JsonNode* ObjectMember(const JsonNode& parent, std::string_view name) {
    const JsonNode* member = parent.Find(name);
    if (member == nullptr || member->IsNull()) return nullptr;
    if (!member->IsObject()) throw std::runtime_error("'" + std::string(name) + "' is not a JSON object");
    return member;
}

}  // namespace

ClaudeLauncher::ClaudeLauncher(const DaemonConfig& config, Core::PathHelpers paths, Platform::Log::Logger logger)
    : config_(config), paths_(std::move(paths)), claudePaths_(paths_), logger_(std::move(logger)) {}

std::string ClaudeLauncher::UserConfigPath() const {
    return PathHelpers::Combine(paths_.HomeDirectory(), ".claude.json");
}

void ClaudeLauncher::Prepare(const LauncherContext& context) {
    const std::string& source = context.SourceRepoPath;
    // One handle for every step, so the worktree folder is looked up by path once.
    std::optional<DirectoryHandle> worktree;
    std::exception_ptr openError;
    try {
        worktree.emplace(DirectoryHandle::Open(context.Worktree.Path));
    } catch (const std::exception&) {
        openError = std::current_exception();
    }
    const auto guarded = [&](const auto& definition, const auto& step) {
        try {
            if (openError) std::rethrow_exception(openError);
            step(*worktree);
        } catch (const std::exception&) {
            definition(logger_, std::current_exception(), context.AgentId);
        }
    };
    guarded(LogOverlayFailed, [&](const DirectoryHandle& folder) {
        const std::string settings = PathHelpers::Combine(source, SettingsFolder);
        if (IsDirectory(settings)) {
            AgentConfigFile::MakeFolder(folder, SettingsFolder);
            FileSystemOverlay::OverlayDirectory(settings, folder.OpenDirectory(SettingsFolder));
        }
        SymlinkClaudeProjectDir(source, context.Worktree.Path);
    });
    guarded(LogMcpConfigFailed, [&](const DirectoryHandle& folder) { WriteMcpConfig(source, folder); });
    guarded(LogTrustWorktreeFailed, [&](const DirectoryHandle& folder) { TrustWorktreeInClaudeConfig(folder); });
    if (context.Tools && !context.Tools->empty()) {
        guarded(LogToolPermissionsFailed, [&](const DirectoryHandle& folder) {
            std::vector<std::string> tools;
            for (const auto& tool : *context.Tools) {
                if (tool) tools.push_back(*tool);
            }
            MergeToolPermissions(folder, tools);
        });
    }
}

void ClaudeLauncher::SymlinkClaudeProjectDir(const std::string& source, const std::string& worktree) const {
    if (!IsDirectory(claudePaths_.ProjectsDir())) return;
    const std::string sessions = claudePaths_.ProjectDir(source);
    if (!IsDirectory(sessions)) return;
    const std::string link = claudePaths_.ProjectDir(worktree);
    std::error_code error;
    // A dangling link counts as something being there.
    if (fs::symlink_status(link, error).type() != fs::file_type::not_found) return;
    fs::create_directory_symlink(sessions, link);
}

void ClaudeLauncher::RemoveClaudeProjectSymlink(const std::string& worktree) const {
    const std::string link = claudePaths_.ProjectDir(worktree);
    if (!IsDirectory(link) || !fs::is_symlink(fs::symlink_status(link))) return;
    fs::remove(link);
}

void ClaudeLauncher::WriteMcpConfig(const std::string& source, const DirectoryHandle& worktree) const {
    const auto userText = AgentConfigFile::ReadText(UserConfigPath());
    if (!userText) return;
    const JsonNode user = AgentJsonFile::Parse(*userText);
    if (user.IsNull()) return;
    if (!user.IsObject()) throw std::runtime_error("~/.claude.json does not hold a JSON object");
    const JsonNode* projects = ObjectMember(user, "projects");
    if (projects == nullptr) return;
    const JsonNode* project = ObjectMember(*projects, source);
    if (project == nullptr) return;
    const JsonNode* servers = ObjectMember(*project, "mcpServers");
    if (servers == nullptr || servers->AsObject().empty()) return;

    JsonNode existing = JsonNode::MakeObject();
    if (const auto text = AgentConfigFile::ReadText(worktree, McpFile)) {
        const JsonNode document = AgentJsonFile::Parse(*text);
        if (!document.IsNull()) {
            if (!document.IsObject()) throw std::runtime_error(".mcp.json does not hold a JSON object");
            if (const JsonNode* present = ObjectMember(document, "mcpServers")) existing = *present;
        }
    }
    for (const auto& [name, server] : servers->AsObject()) {
        if (server.IsNull() || existing.Find(name) != nullptr) continue;
        if (!server.IsObject()) throw std::runtime_error("tool server '" + name + "' is not a JSON object");
        JsonNode copy = server;
        for (const std::string_view member : StrippedServerMembers) copy.Remove(member);
        existing.AsObject().emplace_back(name, std::move(copy));
    }
    JsonNode document = JsonNode::MakeObject();
    document.Set("mcpServers", std::move(existing));
    AgentJsonFile::Write(worktree, McpFile, document);
}

void ClaudeLauncher::TrustWorktreeInClaudeConfig(const DirectoryHandle& worktreeFolder) const {
    const std::string worktree = worktreeFolder.Path().string();
    std::lock_guard lock(trustMutex);
    AgentJsonFile::Update(UserConfigPath(), AgentJsonFile::Malformed::Raise, [&](JsonNode& document) {
        JsonNode* projects = document.Find("projects");
        if (projects == nullptr || !projects->IsObject()) projects = &document.Set("projects", JsonNode::MakeObject());
        JsonNode* entry = projects->Find(worktree);
        if (entry == nullptr || !entry->IsObject()) entry = &projects->Set(worktree, JsonNode::MakeObject());
        const JsonNode* accepted = entry->Find("hasTrustDialogAccepted");
        if (accepted != nullptr && *accepted == JsonNode(true)) return false;
        entry->Set("hasTrustDialogAccepted", true);
        return true;
    });

    const std::vector<std::string> names = ReadMcpJsonServerNames(worktreeFolder);
    if (names.empty()) return;
    AgentConfigFile::MakeFolder(worktreeFolder, SettingsFolder);
    JsonNode settings = AgentJsonFile::LoadObject(worktreeFolder, LocalSettingsFile);
    bool changed = false;
    const JsonNode* enableAll = settings.Find("enableAllProjectMcpServers");
    if (enableAll == nullptr || *enableAll != JsonNode(true)) {
        settings.Set("enableAllProjectMcpServers", true);
        changed = true;
    }
    std::vector<std::string> enabled;
    if (const JsonNode* list = settings.Find("enabledMcpjsonServers"); list && list->IsArray()) {
        for (const auto& item : list->AsArray()) {
            if (item.IsString() && std::find(enabled.begin(), enabled.end(), item.AsString()) == enabled.end()) {
                enabled.push_back(item.AsString());
            }
        }
    }
    bool appended = false;
    for (const auto& name : names) {
        if (std::find(enabled.begin(), enabled.end(), name) != enabled.end()) continue;
        enabled.push_back(name);
        appended = true;
    }
    if (appended) {
        JsonNode::Array array;
        for (auto& name : enabled) array.emplace_back(std::move(name));
        settings.Set("enabledMcpjsonServers", JsonNode(std::move(array)));
    }
    if (changed || appended) AgentJsonFile::Write(worktreeFolder, LocalSettingsFile, settings);
}

void ClaudeLauncher::RemoveWorktreeTrust(const std::string& worktree) const {
    std::lock_guard lock(trustMutex);
    AgentJsonFile::Update(UserConfigPath(), AgentJsonFile::Malformed::Raise, [&](JsonNode& document) {
        JsonNode* projects = document.Find("projects");
        return projects != nullptr && projects->IsObject() && projects->Remove(worktree);
    });
}

std::vector<std::string> ClaudeLauncher::ReadMcpJsonServerNames(const DirectoryHandle& worktree) {
    std::vector<std::string> names;
    try {
        const auto text = AgentConfigFile::ReadText(worktree, McpFile);
        if (!text) return names;
        const JsonNode document = AgentJsonFile::Parse(*text);
        if (!document.IsObject()) return names;
        const JsonNode* servers = document.Find("mcpServers");
        if (servers == nullptr || !servers->IsObject()) return names;
        for (const auto& [name, server] : servers->AsObject()) names.push_back(name);
    } catch (const std::exception&) {
        names.clear();
    }
    return names;
}

void ClaudeLauncher::MergeToolPermissions(const DirectoryHandle& worktree, const std::vector<std::string>& tools) {
    JsonNode settings = AgentJsonFile::LoadObject(worktree, LocalSettingsFile);
    JsonNode* permissions = settings.Find("permissions");
    if (permissions == nullptr || !permissions->IsObject())
        permissions = &settings.Set("permissions", JsonNode::MakeObject());
    JsonNode* allow = permissions->Find("allow");
    if (allow == nullptr || !allow->IsArray()) allow = &permissions->Set("allow", JsonNode::MakeArray());
    std::vector<std::string> known;
    for (const auto& item : allow->AsArray()) {
        if (item.IsString()) known.push_back(item.AsString());
    }
    for (const auto& tool : tools) {
        if (std::find(known.begin(), known.end(), tool) != known.end()) continue;
        allow->AsArray().emplace_back(tool);
        known.push_back(tool);
    }
    AgentConfigFile::MakeFolder(worktree, SettingsFolder);
    AgentJsonFile::Write(worktree, LocalSettingsFile, settings);
}

LaunchArgs ClaudeLauncher::BuildArgs(const LauncherContext& context) const {
    LaunchArgs result;
    auto& args = result.Args;
    if (context.IsReview && context.ReviewLaunch) {
        args = {"--mcp-config", context.ReviewLaunch->McpConfigPath, "--system-prompt",
                context.ReviewLaunch->SystemPrompt};
        if (HasText(context.Model)) args.insert(args.end(), {"--model", *context.Model});
        result.McpConfigPath = context.ReviewLaunch->McpConfigPath;
        return result;
    }
    if (HasText(context.Effort)) args.insert(args.end(), {"--effort", *context.Effort});
    if (HasText(context.Model)) args.insert(args.end(), {"--model", *context.Model});
    if (HasText(context.Prompt)) args.insert(args.end(), {"--", *context.Prompt});
    return result;
}

void ClaudeLauncher::Cleanup(const AgentLeftovers& agent) {
    try {
        RemoveClaudeProjectSymlink(agent.WorktreePath);
    } catch (const std::exception&) {
        LogCleanupSymlinkFailed(logger_, std::current_exception(), agent.AgentId);
    }
    if (agent.McpConfigPath) {
        try {
            fs::remove(*agent.McpConfigPath);
        } catch (const std::exception&) {
            LogCleanupMcpConfigFailed(logger_, std::current_exception(), agent.AgentId);
        }
    }
    // The entry would outlive the worktree, and ~/.claude.json would grow with every agent.
    try {
        RemoveWorktreeTrust(agent.WorktreePath);
    } catch (const std::exception&) {
        LogCleanupTrustFailed(logger_, std::current_exception(), agent.AgentId);
    }
}

}  // namespace Velmorant::Cli::Daemon::Services
