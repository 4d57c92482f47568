// The naming rule and the wire names of every record in the table.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "ContractTestSupport.hpp"
#include "platform/json/ContractNaming.hpp"

namespace {

using namespace Velmorant::Cli::Core;
using Platform::Json::FieldInfo;

static_assert(Platform::Json::SnakeCaseOf<"Base64Data">::Value == "base64_data");
static_assert(Platform::Json::SnakeCaseOf<"GitHubUsername">::Value == "git_hub_username");

TEST(NamingRule, TurnsMemberNamesIntoSnakeCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"AgentId", "agent_id"},
        {"Base64Data", "base64_data"},
        {"Auth0Domain", "auth0_domain"},
        {"PrNumber", "pr_number"},
        {"IsExpired", "is_expired"},
        {"SessionId", "session_id"},
        {"GitHubUsername", "git_hub_username"},
        {"HTTPServer", "http_server"},  // a capital run keeps together until its last capital
        {"ID", "id"},
        {"Ab Cd", "ab_cd"},
        {"_Foo", "_foo"},
        {"already_snake", "already_snake"},
        {"X1Y", "x1_y"},
        {"", ""},
    };
    for (const auto& [member, wire] : cases) EXPECT_EQ(Platform::Json::ToSnakeCase(member), wire) << member;
}

template <class T>
struct RecordOf {
    using Type = void;
};
template <class R>
requires Platform::Json::HasRecordContract<R>
struct RecordOf<R> {
    using Type = R;
};
template <class R>
requires Platform::Json::HasRecordContract<R>
struct RecordOf<Ref<R>> {
    using Type = R;
};

struct RecordField {
    std::string Record;
    FieldInfo Info;
};

template <class... T>
std::vector<RecordField> CollectFields(ContractTableDetail::TypeList<T...>) {
    std::vector<RecordField> fields;
    std::set<std::string> seen;
    auto add = [&]<class E>(std::type_identity<E>) {
        using R = typename RecordOf<E>::Type;
        if constexpr (!std::is_void_v<R>) {
            const std::string name(Platform::Json::ContractOf<R>::TypeName);
            if (!seen.insert(name).second) return;
            for (const auto& info : Platform::Json::FieldsOf<R>()) fields.push_back({name, info});
        }
    };
    (add(std::type_identity<T>{}), ...);
    return fields;
}

TEST(ContractTable, WireNamesFollowTheRuleExceptFiveFixedNames) {
    const auto fields = CollectFields(ContractTableDetail::EntryTypes{});
    std::set<std::string> records;
    for (const auto& f : fields) records.insert(f.Record);
    EXPECT_EQ(records.size(), 65u);

    const std::set<std::pair<std::string, std::string>> renamed = {
        {"Velmorant.Cli.Core.EvalRetrospective.OverallSummary", "overall"},
        {"Velmorant.Cli.Core.JudgeFact.RetainerGitHubId", "retainer_github_id"},
        {"Velmorant.Cli.Core.EvalFactSnapshotPayload.RetainerGitHubId", "retainer_github_id"},
        {"Velmorant.Cli.Core.Auth.StoredTokens.GitHubUsername", "github_username"},
        {"Velmorant.Cli.Core.Auth.ProxyConfigResponse.GitHubClientId", "github_client_id"},
        {"Velmorant.Cli.Core.Auth.ProxyConfigResponse.GitHubCodeExchangeUrl", "github_code_exchange_url"},
    };
    std::set<std::pair<std::string, std::string>> foundRenamed;
    for (const auto& f : fields) {
        const std::string member = f.Record + "." + std::string(f.Info.MemberName);
        EXPECT_EQ(f.Info.RuleName, Platform::Json::ToSnakeCase(f.Info.MemberName)) << member;
        if (f.Info.WireName != Platform::Json::ToSnakeCase(f.Info.MemberName)) {
            EXPECT_TRUE(f.Info.IsRenamed) << member;
            foundRenamed.insert({member, std::string(f.Info.WireName)});
        }
    }
    EXPECT_EQ(foundRenamed, renamed);
}

TEST(ContractTable, HasTheKnownDistinctWireNames) {
    const std::set<std::string> expected = {
        "access_token",
        "agent_id",
        "agent_type",
        "aggregate",
        "apply_permissions",
        "attachment_ids",
        "audience",
        "auth0_domain",
        "base64_data",
        "base_ref",
        "behavior",
        "branch",
        "bytes_saved",
        "cache_read_tokens",
        "cache_write_tokens",
        "cached_at",
        "candidate_paths",
        "canonical_session_id",
        "categories",
        "category",
        "chain",
        "client_id",
        "code",
        "code_verifier",
        "cols",
        "compaction",
        "content",
        "device_code",
        "effort",
        "ended_at",
        "entries",
        "error",
        "eval_run_id",
        "event_number",
        "evidence",
        "exit_code",
        "expires_at",
        "expires_in",
        "fact",
        "fact_hash",
        "facts_used",
        "file_path",
        "finding",
        "generate_whats_done",
        "github_access_token",
        "github_client_id",
        "github_code_exchange_url",
        "github_username",
        "id",
        "id_token",
        "index",
        "input_tokens",
        "instance_id",
        "interval",
        "is_expired",
        "issues",
        "judge_model",
        "kind",
        "last_used",
        "line_numbers",
        "lines",
        "live_agent_ids",
        "max_agents",
        "model",
        "name",
        "needs_tools",
        "nickname",
        "org_id",
        "org_login",
        "origin",
        "output_tokens",
        "overall",
        "overall_score",
        "owner",
        "path",
        "platform",
        "pr_head_ref",
        "pr_number",
        "pr_title",
        "pr_url",
        "prompt",
        "provider",
        "question",
        "question_id",
        "questions",
        "reason",
        "recommendation",
        "redirect_uri",
        "refresh_token",
        "remote_url",
        "repo",
        "repo_name",
        "repo_path",
        "repo_paths",
        "repository",
        "retained_at",
        "retainer_github_id",
        "retrospective",
        "review",
        "rows",
        "score",
        "session_chain",
        "session_id",
        "session_slug",
        "slug",
        "source_eval_run_id",
        "source_session_id",
        "started_at",
        "status",
        "strengths",
        "success",
        "suggestions",
        "summary",
        "supported_vendors",
        "text",
        "threshold_bytes",
        "timestamp",
        "title",
        "token_exchange_url",
        "tool",
        "tool_name",
        "tool_results_total",
        "tool_results_truncated",
        "tools",
        "tools_used",
        "total",
        "total_questions",
        "trace",
        "trace_chars",
        "trace_entries",
        "type",
        "updated_input",
        "user_code",
        "user_email",
        "user_name",
        "username",
        "vendor",
        "verdict",
        "verdicts",
        "verification_uri",
        "version",
        "worktree_path",
    };
    std::set<std::string> actual;
    for (const auto& f : CollectFields(ContractTableDetail::EntryTypes{})) actual.insert(std::string(f.Info.WireName));
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(actual.size(), 142u);
}

TEST(ContractTable, EntryNamesAreUniqueAndFindable) {
    std::set<std::string_view> names;
    for (const auto& entry : VelmorantJsonContext::Entries()) {
        EXPECT_TRUE(names.insert(entry.Name).second) << entry.Name;
        EXPECT_EQ(VelmorantJsonContext::FindEntry(entry.Name), &entry);
    }
    EXPECT_EQ(names.size(), 93u);
    EXPECT_EQ(VelmorantJsonContext::FindEntry("NoSuchEntry"), nullptr);
    static_assert(VelmorantJsonContext::HasEntry<Ref<RepoEntry>>);
    static_assert(!VelmorantJsonContext::HasEntry<RepoEntry>);  // reference records travel as Ref
    static_assert(!VelmorantJsonContext::HasEntry<std::optional<LaunchAgentCommand>>);
}

}  // namespace
