// Recap entries of sessions and repositories.
// Immutable records; safe to share between threads.
#pragma once

#include "Velmorant.Cli.Core/Contracts/ContractTypes.hpp"

namespace Velmorant::Cli::Core {

// One item of a session's recap.
struct RecapEntry {
    Text Type{};
    Text SessionId{};
    Text AgentId{};
    Text AgentType{};
    Text Content{};
    Text FilePath{};
    DateTimeOffset Timestamp{};
};
Platform::Json::RecordContract<
    RecapEntry, "Velmorant.Cli.Core.RecapEntry", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&RecapEntry::Type, "Type">, Platform::Json::Field<&RecapEntry::SessionId, "SessionId">,
    Platform::Json::Field<&RecapEntry::AgentId, "AgentId">, Platform::Json::Field<&RecapEntry::AgentType, "AgentType">,
    Platform::Json::Field<&RecapEntry::Content, "Content">, Platform::Json::Field<&RecapEntry::FilePath, "FilePath">,
    Platform::Json::Field<&RecapEntry::Timestamp, "Timestamp">>
JsonContractOf(const RecapEntry*);

// One session of a repository with its summary.
struct RepoRecapEntry {
    Text SessionId{};
    Text Slug{};
    Text Title{};
    DateTimeOffset StartedAt{};
    std::optional<DateTimeOffset> EndedAt{};
    Text Summary{};
};
Platform::Json::RecordContract<
    RepoRecapEntry, "Velmorant.Cli.Core.RepoRecapEntry", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&RepoRecapEntry::SessionId, "SessionId">,
    Platform::Json::Field<&RepoRecapEntry::Slug, "Slug">, Platform::Json::Field<&RepoRecapEntry::Title, "Title">,
    Platform::Json::Field<&RepoRecapEntry::StartedAt, "StartedAt">,
    Platform::Json::Field<&RepoRecapEntry::EndedAt, "EndedAt">,
    Platform::Json::Field<&RepoRecapEntry::Summary, "Summary">>
JsonContractOf(const RepoRecapEntry*);

}  // namespace Velmorant::Cli::Core
