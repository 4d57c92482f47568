// The per-name worktree journal; see WorktreeJournal.hpp.
#include "velmorant-daemon/Services/WorktreeJournal.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "Velmorant.Cli.Core/Config/TextFile.hpp"
#include "platform/fs/AtomicFile.hpp"
#include "platform/json/JsonNode.hpp"

namespace Velmorant::Cli::Daemon::Services {

using Platform::Json::JsonNode;

namespace {

const std::string& RequiredText(const JsonNode& entry, std::string_view name) {
    const auto* member = entry.Find(name);
    if (member == nullptr || !member->IsString())
        throw std::runtime_error("worktree journal entry without \"" + std::string(name) + "\"");
    return member->AsString();
}

}  // namespace

void WorktreeJournal::Add(const WorktreeInfo& worktree) {
    std::lock_guard lock(mutex_);
    auto entries = ReadLocked();
    std::erase_if(entries, [&](const WorktreeInfo& entry) { return entry.Path == worktree.Path; });
    entries.push_back(worktree);
    WriteLocked(entries);
}

void WorktreeJournal::Remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto entries = ReadLocked();
    if (std::erase_if(entries, [&](const WorktreeInfo& entry) { return entry.Path == path; }) == 0) return;
    WriteLocked(entries);
}

std::vector<WorktreeInfo> WorktreeJournal::Read() const {
    std::lock_guard lock(mutex_);
    return ReadLocked();
}

void WorktreeJournal::Replace(const std::vector<WorktreeInfo>& worktrees) {
    std::lock_guard lock(mutex_);
    WriteLocked(worktrees);
}

std::vector<WorktreeInfo> WorktreeJournal::ReadLocked() const {
    const auto text = Core::Config::TextFile::ReadIfExists(file_.string());
    std::vector<WorktreeInfo> entries;
    if (!text) return entries;
    const auto root = JsonNode::Parse(*text);
    const auto* list = root.IsObject() ? root.Find("worktrees") : nullptr;
    if (list == nullptr || !list->IsArray()) throw std::runtime_error("worktree journal without \"worktrees\"");
    for (const auto& entry : list->AsArray()) {
        if (!entry.IsObject()) throw std::runtime_error("worktree journal entry is not an object");
        WorktreeInfo info;
        info.Path = RequiredText(entry, "path");
        info.Branch = RequiredText(entry, "branch");
        info.SourceRepo = RequiredText(entry, "source_repo");
        const auto* standalone = entry.Find("is_standalone");
        info.IsStandalone = standalone != nullptr && standalone->GetKind() == JsonNode::Kind::Bool && standalone->AsBool();
        if (const auto* fetched = entry.Find("fetched_ref"); fetched != nullptr && fetched->IsString())
            info.FetchedRef = fetched->AsString();
        entries.push_back(std::move(info));
    }
    return entries;
}

void WorktreeJournal::WriteLocked(const std::vector<WorktreeInfo>& worktrees) {
    if (worktrees.empty()) {
        std::error_code error;
        std::filesystem::remove(file_, error);
        if (error) throw std::filesystem::filesystem_error("cannot remove the worktree journal", file_, error);
        return;
    }
    JsonNode::Array list;
    for (const auto& worktree : worktrees) {
        auto entry = JsonNode::MakeObject();
        entry.Set("path", worktree.Path);
        entry.Set("branch", worktree.Branch);
        entry.Set("source_repo", worktree.SourceRepo);
        entry.Set("is_standalone", worktree.IsStandalone);
        if (worktree.FetchedRef) entry.Set("fetched_ref", *worktree.FetchedRef);
        list.push_back(std::move(entry));
    }
    auto root = JsonNode::MakeObject();
    root.Set("worktrees", JsonNode(std::move(list)));
    Platform::Fs::WriteFileAtomically(file_, root.ToJson(), {.Mode = 0600});
}

}  // namespace Velmorant::Cli::Daemon::Services
