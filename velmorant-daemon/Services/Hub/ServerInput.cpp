// The server's texts checked once where they enter; see ServerInput.hpp.
#include "velmorant-daemon/Services/Hub/ServerInput.hpp"

#include <filesystem>

namespace Velmorant::Cli::Daemon::Services::ServerInput {

namespace {

constexpr std::string_view NulProblem = " holds a NUL character";
constexpr std::string_view RefusedPrefix = "Launch refused: ";

bool IsModelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._:[]/-").find(c) != std::string_view::npos;
}

}  // namespace

bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::optional<std::string> NormalizeAbsolutePath(std::string_view path) {
    if (HoldsNul(path) || path.empty() || path.front() != '/') return std::nullopt;
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

bool IsUsableModel(std::string_view model) {
    if (model.empty() || model.front() == '-') return false;
    for (const char c : model)
        if (!IsModelCharacter(c)) return false;
    return true;
}

std::optional<std::string> CheckLaunch(Core::LaunchAgentCommand& command) {
    const auto nulIn = [](const Core::Text& text) { return text && HoldsNul(*text); };
    const auto nulInList = [&](const Core::List<Core::Text>& list) {
        if (list)
            for (const auto& item : *list)
                if (nulIn(item)) return true;
        return false;
    };
    const std::pair<std::string_view, bool> members[] = {
        {"agent_id", nulIn(command.AgentId)},
        {"prompt", nulIn(command.Prompt)},
        {"model", nulIn(command.Model)},
        {"effort", nulIn(command.Effort)},
        {"repo_path", nulIn(command.RepoPath)},
        {"tools", nulInList(command.Tools)},
        {"attachment_ids", nulInList(command.AttachmentIds)},
        {"review.owner", command.Review && nulIn(command.Review->Owner)},
        {"review.repo", command.Review && nulIn(command.Review->Repo)},
        {"base_ref", nulIn(command.BaseRef)},
    };
    for (const auto& [name, holdsNul] : members)
        if (holdsNul) return std::string(RefusedPrefix) + std::string(name) + std::string(NulProblem);

    if (command.RepoPath && !command.RepoPath->empty()) {
        auto normal = NormalizeAbsolutePath(*command.RepoPath);
        if (!normal) return "Repo path must be absolute: " + *command.RepoPath;
        command.RepoPath = std::move(*normal);
    }
    return std::nullopt;
}

}  // namespace Velmorant::Cli::Daemon::Services::ServerInput
