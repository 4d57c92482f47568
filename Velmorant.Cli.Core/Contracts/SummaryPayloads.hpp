// Repository and session summary payloads.
// Immutable records; safe to share between threads.
#pragma once

#include "Velmorant.Cli.Core/Contracts/ContractTypes.hpp"

namespace Velmorant::Cli::Core {

// The git repository, and pull request if any, that a session's transcript comes from.
struct RepositoryPayload {
    Text UserName{};
    Text UserEmail{};
    Text RemoteUrl{};
    Text Owner{};
    Text RepoName{};
    Text Branch{};
    std::optional<std::int32_t> PrNumber{};
    Text PrTitle{};
    Text PrUrl{};
    Text PrHeadRef{};
};
Platform::Json::RecordContract<RepositoryPayload, "Velmorant.Cli.Core.RepositoryPayload",
                               Platform::Json::RecordKind::Reference,
                               Platform::Json::Field<&RepositoryPayload::UserName, "UserName", "user_name">,
                               Platform::Json::Field<&RepositoryPayload::UserEmail, "UserEmail", "user_email">,
                               Platform::Json::Field<&RepositoryPayload::RemoteUrl, "RemoteUrl", "remote_url">,
                               Platform::Json::Field<&RepositoryPayload::Owner, "Owner", "owner">,
                               Platform::Json::Field<&RepositoryPayload::RepoName, "RepoName", "repo_name">,
                               Platform::Json::Field<&RepositoryPayload::Branch, "Branch", "branch">,
                               Platform::Json::Field<&RepositoryPayload::PrNumber, "PrNumber", "pr_number">,
                               Platform::Json::Field<&RepositoryPayload::PrTitle, "PrTitle", "pr_title">,
                               Platform::Json::Field<&RepositoryPayload::PrUrl, "PrUrl", "pr_url">,
                               Platform::Json::Field<&RepositoryPayload::PrHeadRef, "PrHeadRef", "pr_head_ref">>
JsonContractOf(const RepositoryPayload*);

// A session's title with the model and its token counts.
struct SessionTitlePayload {
    Text SessionId{};
    Text Title{};
    Text Model{};
    std::int64_t InputTokens = 0;
    std::int64_t OutputTokens = 0;
    std::int64_t CacheReadTokens = 0;
    std::int64_t CacheWriteTokens = 0;
};
Platform::Json::RecordContract<
    SessionTitlePayload, "Velmorant.Cli.Core.SessionTitlePayload", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&SessionTitlePayload::SessionId, "SessionId", "session_id", Platform::Json::Required>,
    Platform::Json::Field<&SessionTitlePayload::Title, "Title", "title", Platform::Json::Required>,
    Platform::Json::Field<&SessionTitlePayload::Model, "Model", "model">,
    Platform::Json::Field<&SessionTitlePayload::InputTokens, "InputTokens", "input_tokens">,
    Platform::Json::Field<&SessionTitlePayload::OutputTokens, "OutputTokens", "output_tokens">,
    Platform::Json::Field<&SessionTitlePayload::CacheReadTokens, "CacheReadTokens", "cache_read_tokens">,
    Platform::Json::Field<&SessionTitlePayload::CacheWriteTokens, "CacheWriteTokens", "cache_write_tokens">>
JsonContractOf(const SessionTitlePayload*);

// A session's what's-done summary with the model and its token counts.
struct WhatsDonePayload {
    Text SessionId{};
    Text Content{};
    Text Model{};
    std::int64_t InputTokens = 0;
    std::int64_t OutputTokens = 0;
    std::int64_t CacheReadTokens = 0;
    std::int64_t CacheWriteTokens = 0;
};
Platform::Json::RecordContract<
    WhatsDonePayload, "Velmorant.Cli.Core.WhatsDonePayload", Platform::Json::RecordKind::Reference,
    Platform::Json::Field<&WhatsDonePayload::SessionId, "SessionId", "session_id", Platform::Json::Required>,
    Platform::Json::Field<&WhatsDonePayload::Content, "Content", "content", Platform::Json::Required>,
    Platform::Json::Field<&WhatsDonePayload::Model, "Model", "model">,
    Platform::Json::Field<&WhatsDonePayload::InputTokens, "InputTokens", "input_tokens">,
    Platform::Json::Field<&WhatsDonePayload::OutputTokens, "OutputTokens", "output_tokens">,
    Platform::Json::Field<&WhatsDonePayload::CacheReadTokens, "CacheReadTokens", "cache_read_tokens">,
    Platform::Json::Field<&WhatsDonePayload::CacheWriteTokens, "CacheWriteTokens", "cache_write_tokens">>
JsonContractOf(const WhatsDonePayload*);

}  // namespace Velmorant::Cli::Core
