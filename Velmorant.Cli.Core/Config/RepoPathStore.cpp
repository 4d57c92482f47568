// File format, per-entry tolerant loading and the serialised read-modify-write of an addition.
#include "Velmorant.Cli.Core/Config/RepoPathStore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "Velmorant.Cli.Core/Config/TextFile.hpp"
#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"
#include "Velmorant.Cli.Core/Contracts/VelmorantJsonContext.hpp"
#include "platform/async/AsyncSemaphore.hpp"
#include "platform/async/BlockingWork.hpp"
#include "platform/async/CancelToken.hpp"
#include "platform/fs/AtomicFile.hpp"
#include "platform/json/JsonException.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/text/Ascii.hpp"

namespace Velmorant::Cli::Core::Config {

namespace {

// Each element is read on its own, so one damaged entry costs only itself: the next addition then
// writes the others back instead of a file holding the new entry alone.
std::vector<RepoEntry> ParseEntries(std::string_view text) {
    std::vector<RepoEntry> entries;
    try {
        Platform::Json::JsonReader reader(text);
        reader.Read();
        if (reader.Token() == Platform::Json::TokenType::Null) return {};
        if (reader.Token() != Platform::Json::TokenType::StartArray) return {};
        const auto contract = ContractFor<Ref<RepoEntry>>();
        while (true) {
            reader.Read();
            if (reader.Token() == Platform::Json::TokenType::EndArray) break;
            const std::size_t start = reader.TokenStart();
            reader.Skip();
            const std::string_view element = text.substr(start, reader.TokenEnd() - start);
            try {
                const Ref<RepoEntry> entry = contract.Deserialize(element);
                if (entry && entry->Path) entries.push_back(*entry);
            } catch (const Platform::Json::JsonException&) {
                // passed over: see above
            }
        }
        if (reader.Read()) return {};
    } catch (const Platform::Json::JsonException&) {
        return {};
    }
    return entries;
}

void SortNewestFirst(std::vector<RepoEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const RepoEntry& a, const RepoEntry& b) { return b.LastUsed < a.LastUsed; });
}

}  // namespace

RepoPathStore::RepoPathStore(const PathHelpers& paths)
    : reposPath_(PathHelpers::Combine(paths.ConfigDirectory(), "repos.json")) {}

std::vector<RepoEntry> RepoPathStore::LoadOrThrow() const {
    const std::optional<std::string> text = TextFile::ReadIfExists(reposPath_);
    if (!text) return {};
    return ParseEntries(*text);
}

void RepoPathStore::Save(std::vector<RepoEntry> entries) const {
    const std::lock_guard lock(saveMutex_);
    const std::filesystem::path target = reposPath_;
    const std::filesystem::path folder = target.parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder);
    SortNewestFirst(entries);

    std::vector<Ref<RepoEntry>> items;
    items.reserve(entries.size());
    for (auto& entry : entries) items.push_back(MakeRef(std::move(entry)));
    const std::string json = ContractFor<List<Ref<RepoEntry>>>().Serialize(MakeList(std::move(items)));

    Platform::Fs::AtomicWriteOptions options;
    // A rewrite keeps the mode the user gave the file; a new one gets the process's default (0666
    // less the umask), so a user with umask 077 never gets a file others can read.
    if (struct stat status{}; ::stat(target.c_str(), &status) == 0) options.Mode = status.st_mode & 07777;
    // A name of its own per process, so that two writers never share a temporary file.
    options.TemporaryPath = folder / ("repos." + std::to_string(::getpid()) + ".tmp");
    Platform::Fs::WriteFileAtomically(target, json, options);
}

bool RepoPathStore::SamePath(std::string_view a, std::string_view b) {
#if defined(__linux__)
    return a == b;
#else
    return Platform::Text::EqualsIgnoreCase(a, b);
#endif
}

std::string RepoPathStore::NormalizePath(std::string_view path) {
    if (path.empty()) throw std::invalid_argument("The repository path is empty.");
    if (path.find('\0') != std::string_view::npos)
        throw std::invalid_argument("The repository path holds a NUL character.");
    std::string normalized = std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().string();
    // Removing every trailing "/" of the root itself would leave no path at all.
    while (normalized.size() > 1 && normalized.back() == '/') normalized.pop_back();
    return normalized;
}

// The file is read and rewritten off the shared pool: a launch records its repository here, and
// a slow disk must not hold the pool's threads (the heartbeat among them).
boost::asio::awaitable<std::vector<RepoEntry>> RepoPathStore::LoadAsync() const {
    co_return co_await Platform::Async::RunBlockingAsync([this] {
        try {
            return LoadOrThrow();
        } catch (const std::system_error&) {
            return std::vector<RepoEntry>{};
        }
    });
}

boost::asio::awaitable<void> RepoPathStore::AddAsync(std::string path) const {
    const std::string normalized = NormalizePath(path);
    // Named, not a default argument: g++ 12 mishandles temporaries inside co_await expressions.
    const Platform::Async::CancelToken noCancellation;
    const auto lease = co_await additionGate_.AcquireAsync(noCancellation);
    co_await Platform::Async::RunBlockingAsync([this, &normalized] {
        // An unreadable file is not replaced: it may hold every known repository.
        std::vector<RepoEntry> entries = LoadOrThrow();
        const auto now = DateTimeOffset::UtcNow();
        const auto existing = std::find_if(entries.begin(), entries.end(), [&](const RepoEntry& entry) {
            return entry.Path && SamePath(*entry.Path, normalized);
        });
        if (existing == entries.end()) {
            entries.push_back(RepoEntry{normalized, now});
        } else {
            existing->LastUsed = now;
        }
        Save(std::move(entries));
    });
}

boost::asio::awaitable<void> RepoPathStore::SaveAsync(std::vector<RepoEntry> entries) const {
    co_await Platform::Async::RunBlockingAsync([this, &entries] { Save(std::move(entries)); });
}

boost::asio::awaitable<std::vector<std::string>> RepoPathStore::GetSortedPathsAsync() const {
    std::vector<RepoEntry> entries = co_await LoadAsync();
    SortNewestFirst(entries);
    std::vector<std::string> paths;
    paths.reserve(entries.size());
    for (const auto& entry : entries) paths.push_back(entry.Path.value_or(""));
    co_return paths;
}

}  // namespace Velmorant::Cli::Core::Config
