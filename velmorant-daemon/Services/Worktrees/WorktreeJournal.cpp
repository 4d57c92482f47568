// The per-name worktree journal; see WorktreeJournal.hpp.
#include "velmorant-daemon/Services/Worktrees/WorktreeJournal.hpp"

#include <algorithm>
#include <limits>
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

// A process entry that cannot be read is dropped rather than failing the whole journal: the
// worktree can still be removed, and no process is signalled on a guess.
std::optional<RecordedProcess> ProcessOf(const JsonNode& entry) {
    const auto* process = entry.Find("agent_process");
    if (process == nullptr || !process->IsObject()) return std::nullopt;
    const auto* group = process->Find("group_id");
    const auto* start = process->Find("start_ticks");
    const auto* boot = process->Find("boot_id");
    if (group == nullptr || start == nullptr || boot == nullptr || !boot->IsString()) return std::nullopt;
    // A missing or non-integral number reads as one the checks below refuse.
    const std::int64_t groupId = group->GetKind() == JsonNode::Kind::Number ? group->TryAsInt64().value_or(0) : 0;
    const std::int64_t startTicks = start->GetKind() == JsonNode::Kind::Number ? start->TryAsInt64().value_or(-1) : -1;
    if (groupId <= 1 || groupId > std::numeric_limits<pid_t>::max() || startTicks < 0) return std::nullopt;
    return RecordedProcess{static_cast<pid_t>(groupId), static_cast<std::uint64_t>(startTicks), boot->AsString()};
}

}  // namespace

void WorktreeJournal::Add(const WorktreeInfo& worktree) {
    std::lock_guard lock(mutex_);
    auto entries = ReadLocked();
    std::erase_if(entries, [&](const Entry& entry) { return entry.Worktree.Path == worktree.Path; });
    entries.push_back(Entry{worktree, std::nullopt});
    WriteLocked(entries);
}

bool WorktreeJournal::SetProcess(const std::string& path, const RecordedProcess& process) {
    std::lock_guard lock(mutex_);
    auto entries = ReadLocked();
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const Entry& candidate) { return candidate.Worktree.Path == path; });
    if (entry == entries.end()) return false;
    entry->Process = process;
    WriteLocked(entries);
    return true;
}

void WorktreeJournal::Remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto entries = ReadLocked();
    if (std::erase_if(entries, [&](const Entry& entry) { return entry.Worktree.Path == path; }) == 0) return;
    WriteLocked(entries);
}

std::vector<WorktreeJournal::Entry> WorktreeJournal::ReadEntries() const {
    std::lock_guard lock(mutex_);
    return ReadLocked();
}

std::vector<WorktreeInfo> WorktreeJournal::Read() const {
    std::vector<WorktreeInfo> worktrees;
    for (auto& entry : ReadEntries()) worktrees.push_back(std::move(entry.Worktree));
    return worktrees;
}

void WorktreeJournal::Replace(const std::vector<Entry>& entries) {
    std::lock_guard lock(mutex_);
    WriteLocked(entries);
}

void WorktreeJournal::Replace(const std::vector<WorktreeInfo>& worktrees) {
    std::vector<Entry> entries;
    for (const auto& worktree : worktrees) entries.push_back(Entry{worktree, std::nullopt});
    Replace(entries);
}

std::vector<WorktreeJournal::Entry> WorktreeJournal::ReadLocked() const {
    const auto text = Core::Config::TextFile::ReadIfExists(file_.string());
    std::vector<Entry> entries;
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
        info.IsStandalone =
            standalone != nullptr && standalone->GetKind() == JsonNode::Kind::Bool && standalone->AsBool();
        if (const auto* fetched = entry.Find("fetched_ref"); fetched != nullptr && fetched->IsString())
            info.FetchedRef = fetched->AsString();
        entries.push_back(Entry{std::move(info), ProcessOf(entry)});
    }
    return entries;
}

void WorktreeJournal::WriteLocked(const std::vector<Entry>& entries) {
    if (entries.empty()) {
        std::error_code error;
        std::filesystem::remove(file_, error);
        if (error) throw std::filesystem::filesystem_error("cannot remove the worktree journal", file_, error);
        return;
    }
    JsonNode::Array list;
    for (const auto& [worktree, process] : entries) {
        auto entry = JsonNode::MakeObject();
        entry.Set("path", worktree.Path);
        entry.Set("branch", worktree.Branch);
        entry.Set("source_repo", worktree.SourceRepo);
        entry.Set("is_standalone", worktree.IsStandalone);
        if (worktree.FetchedRef) entry.Set("fetched_ref", *worktree.FetchedRef);
        if (process) {
            auto& recorded = entry.GetOrAddObject("agent_process");
            recorded.Set("group_id", static_cast<std::int64_t>(process->GroupId));
            recorded.Set("start_ticks", JsonNode::MakeNumber(std::to_string(process->StartTicks)));
            recorded.Set("boot_id", process->BootId);
        }
        list.push_back(std::move(entry));
    }
    auto root = JsonNode::MakeObject();
    root.Set("worktrees", JsonNode(std::move(list)));
    Platform::Fs::WriteFileAtomically(file_, root.ToJson(), {.Mode = 0600});
}

}  // namespace Velmorant::Cli::Daemon::Services
