// The codex launcher's preparation and argument list.
// Stateless apart from the configuration it reads; CodexConfigWriter holds the one lock.
#include "velmorant-daemon/Services/Launchers/CodexLauncher.hpp"

#include <exception>
#include <filesystem>

#include "Velmorant.Cli.Core/Services/CodexHooksParser.hpp"
#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"
#include "velmorant-daemon/Services/Launchers/AgentConfigFile.hpp"
#include "velmorant-daemon/Services/Launchers/AgentJsonFile.hpp"
#include "velmorant-daemon/Services/Launchers/CodexConfigWriter.hpp"
#include "velmorant-daemon/Services/Launchers/CodexHooksNotInstalledException.hpp"
#include "platform/text/Ascii.hpp"
#include "velmorant-daemon/Services/Launchers/FileSystemOverlay.hpp"

namespace Velmorant::Cli::Daemon::Services {

using Core::HasText;
using Core::PathHelpers;
using Platform::Text::EqualsIgnoreCase;

CodexLauncher::CodexLauncher(const DaemonConfig& config, Core::PathHelpers paths, Platform::Log::Logger logger)
    : config_(config), paths_(std::move(paths)), logger_(std::move(logger)) {}

namespace {

template <typename Read>
bool HooksInstalledInText(const Read& read) {
    try {
        const auto text = read();
        if (!text) return false;
        const auto document = AgentJsonFile::Parse(*text);
        if (!document.IsObject()) return false;
        return Core::CodexHooksParser::HasVelmorantHooksFor(document, CodexLauncher::RequiredHookEvents);
    } catch (...) {
        return false;
    }
}

constexpr std::string_view SettingsFolder = ".codex";

}  // namespace

std::optional<std::string> CodexLauncher::RefusalFor(Core::LaunchKind kind) const {
    if (kind == Core::LaunchKind::Review) return std::string(ReviewNotSupportedMessage);
    return std::nullopt;
}

bool CodexLauncher::HooksInstalledIn(const std::string& path) {
    return HooksInstalledInText([&] { return AgentConfigFile::ReadText(path); });
}

bool CodexLauncher::HooksInstalledIn(const Platform::Fs::DirectoryHandle& worktree, const std::string& name) {
    return HooksInstalledInText([&] { return AgentConfigFile::ReadText(worktree, name); });
}

void CodexLauncher::Prepare(const LauncherContext& context) {
    const std::string& worktreePath = context.Worktree.Path;
    std::optional<Platform::Fs::DirectoryHandle> worktree;
    try {
        worktree.emplace(Platform::Fs::DirectoryHandle::Open(worktreePath));
        const std::string settings = PathHelpers::Combine(context.SourceRepoPath, SettingsFolder);
        std::error_code error;
        if (std::filesystem::is_directory(settings, error)) {
            AgentConfigFile::MakeFolder(*worktree, SettingsFolder);
            FileSystemOverlay::OverlayDirectory(settings, worktree->OpenDirectory(SettingsFolder));
        }
    } catch (const std::exception&) {
        LogOverlayFailed(logger_, std::current_exception(), context.AgentId);
    }

    const std::string homeHooks =
        PathHelpers::Combine(PathHelpers::Combine(paths_.HomeDirectory(), SettingsFolder), "hooks.json");
    const bool inWorktree = worktree && HooksInstalledIn(*worktree, std::string(SettingsFolder) + "/hooks.json");
    if (!inWorktree && !HooksInstalledIn(homeHooks)) {
        throw CodexHooksNotInstalledException(std::string(HooksNotInstalledMessage));
    }

    try {
        CodexConfigWriter::TrustWorktree(worktreePath, paths_.HomeDirectory(), logger_);
    } catch (const std::exception&) {
        LogTrustFailed(logger_, std::current_exception(), context.AgentId);
    }

    if (context.Tools && !context.Tools->empty()) {
        LogToolsIgnoredForCodex(logger_, static_cast<int>(context.Tools->size()), context.AgentId);
    }
}

bool CodexLauncher::IsPlainEffort(std::string_view effort) {
    if (effort.empty()) return false;
    for (const char c : effort) {
        const bool plain =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

LaunchArgs CodexLauncher::BuildArgs(const LauncherContext& context) const {
    LaunchArgs result;
    auto& args = result.Args;
    args = {"--cd", context.Worktree.Path, "--sandbox", "workspace-write", "--ask-for-approval", "on-request"};
    if (HasText(context.Model)) args.insert(args.end(), {"-m", *context.Model});
    if (HasText(context.Effort) && !EqualsIgnoreCase(*context.Effort, "auto")) {
        if (IsPlainEffort(*context.Effort)) {
            const std::string effort = EqualsIgnoreCase(*context.Effort, "max") ? "xhigh" : *context.Effort;
            args.insert(args.end(), {"-c", "model_reasoning_effort=\"" + effort + "\""});
        } else {
            LogEffortRejected(logger_, context.AgentId);
        }
    }
    args.emplace_back("--no-alt-screen");
    if (HasText(context.Prompt)) args.insert(args.end(), {"--", *context.Prompt});
    return result;
}

void CodexLauncher::Cleanup(const AgentLeftovers&) {}

}  // namespace Velmorant::Cli::Daemon::Services
