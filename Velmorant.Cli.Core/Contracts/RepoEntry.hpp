// Entries of the known-repositories file and the git identity cache entry.
// Immutable records; safe to share between threads.
#pragma once

#include "Velmorant.Cli.Core/Contracts/ContractTypes.hpp"

namespace Velmorant::Cli::Core {

// One known repository: an element of the repos.json array. Path may be null after a read.
struct RepoEntry {
    Text Path{};
    DateTimeOffset LastUsed{};
};
Platform::Json::RecordContract<
    RepoEntry, "Velmorant.Cli.Core.RepoEntry", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&RepoEntry::Path, "Path", "path", Platform::Json::Required>,
    Platform::Json::Field<&RepoEntry::LastUsed, "LastUsed", "last_used", Platform::Json::Required>>
JsonContractOf(const RepoEntry*);

// A cached git identity and remote of a repository.
struct GitCacheEntry {
    Text UserName{};
    Text UserEmail{};
    Text RemoteUrl{};
    Text Owner{};
    Text RepoName{};
    DateTimeOffset CachedAt{};
};
Platform::Json::RecordContract<GitCacheEntry, "Velmorant.Cli.Core.GitCacheEntry", Platform::Json::RecordKind::Reference,
                               Platform::Json::Field<&GitCacheEntry::UserName, "UserName", "user_name">,
                               Platform::Json::Field<&GitCacheEntry::UserEmail, "UserEmail", "user_email">,
                               Platform::Json::Field<&GitCacheEntry::RemoteUrl, "RemoteUrl", "remote_url">,
                               Platform::Json::Field<&GitCacheEntry::Owner, "Owner", "owner">,
                               Platform::Json::Field<&GitCacheEntry::RepoName, "RepoName", "repo_name">,
                               Platform::Json::Field<&GitCacheEntry::CachedAt, "CachedAt", "cached_at">>
JsonContractOf(const GitCacheEntry*);

}  // namespace Velmorant::Cli::Core
