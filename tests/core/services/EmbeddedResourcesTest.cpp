// The embedded texts: every name present and whole, the templates' placeholders, the lookup rules.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Velmorant.Cli.Core/Services/EmbeddedResources.hpp"
#include "Velmorant.Cli.Core/Services/UnicodeText.hpp"

using Velmorant::Cli::Core::EmbeddedResources;

namespace {

const char* const HelpTexts[] = {
    "help-usage.txt",         "help-cleanup.txt",
    "help-codex-hook.txt",    "help-config.txt",
    "help-cursor.txt",        "help-daemon.txt",
    "help-disable.txt",       "help-errors.txt",
    "help-eval.txt",          "help-generate-whats-done.txt",
    "help-hide.txt",          "help-hook.txt",
    "help-ignore.txt",        "help-import.txt",
    "help-login.txt",         "help-logout.txt",
    "help-mcp.txt",           "help-permission-request.txt",
    "help-plugin.txt",        "help-profile.txt",
    "help-recap.txt",         "help-repos.txt",
    "help-review.txt",        "help-set-title.txt",
    "help-setup.txt",         "help-status.txt",
    "help-update.txt",        "help-use.txt",
    "help-validate-plan.txt", "help-watch.txt",
    "help-whoami.txt",
};

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(EmbeddedResources, EveryTextIsPresentWholeAndValidUtf8) {
    std::vector<std::string> names(std::begin(HelpTexts), std::end(HelpTexts));
    for (const char* prompt :
         {"prompt-eval-question.txt", "prompt-eval-question-tools.txt", "prompt-eval-retrospective.txt",
          "prompt-review.txt", "prompt-title.txt", "prompt-whats-done.txt"}) {
        names.emplace_back(prompt);
    }
    ASSERT_EQ(names.size(), 37U);
    for (const auto& name : names) {
        const std::string text = EmbeddedResources::Load(name);
        EXPECT_GT(text.size(), 40U) << name;
        EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF")) << name;
        const auto decoded = Velmorant::Cli::Core::UnicodeText::Decode(text);
        EXPECT_EQ(std::count(decoded.begin(), decoded.end(), U'\uFFFD'), 0) << name;
    }
}

TEST(EmbeddedResources, TemplatesCarryTheirPlaceholders) {
    struct Case {
        const char* name;
        std::vector<const char*> parts;
    };
    const Case cases[] = {
        {"prompt-eval-question.txt",
         {"{CATEGORY}",
          "{QUESTION_ID}",
          "{QUESTION_TEXT}",
          "{TRACE_JSON}",
          "{SESSION_ID}",
          "{EVAL_RUN_ID}",
          "## Session metadata",
          "## Session trace",
          "## Question",
          "## Response format",
          "Respond with ONLY a valid JSON object",
          "### Recommendation guidance",
          "### When to emit `retain_fact`",
          "## Scoring",
          "## Verdict derivation",
          "5 = no concerns",
          "1 = critical issue",
          "`pass` = score 4 or 5",
          "`warn` = score 2 or 3",
          "`fail` = score 1",
          "<truncated: N bytes, kind=ToolName>",
          "required when score < 4, optional at 4, null at 5"}},
        {"prompt-eval-question-tools.txt",
         {"{CATEGORY}", "{QUESTION_ID}", "{QUESTION_TEXT}", "{SESSION_ID}", "{EVAL_RUN_ID}",
          "## Investigating the session", "get_session_summary(session_id)", "get_session_recap",
          "search_session(session_id, query, limit?)", "get_session_errors",
          "get_transcript(session_id, skip, take, file_path?)", "get_tool_result(session_id, call_id)",
          "Budget: at most 6 tool calls.", "grounded in tool-fetched evidence", "NOT embedded"}},
        {"prompt-eval-retrospective.txt",
         {"{SESSION_META}", "{VERDICTS_JSON}",
          "{VERDICT_COUNT} judge calls have already produced per-question verdicts", "NOT to re-score",
          "# Session metadata", "# Per-question verdicts", "# Investigating the session",
          "Budget: at most 6 tool calls.", "# Task", "\"overall\"", "\"strengths\"", "\"issues\"", "\"suggestions\""}},
        {"prompt-review.txt",
         {"You are helping a reviewer understand PR #{prNumber} in {owner}/{repo}.", "velmorant-review",
          "## Recommended workflow", "get_pr_summary", "get_file_context", "search_context", "get_transcript",
          "file_path", "What you can answer", "Tips"}},
        {"help-usage.txt",
         {"{hookCommands}", "VELMORANT_URL", "VELMORANT_SESSION_ID", "CODEX_THREAD_ID", "VELMORANT_DAEMON_NAME"}},
        {"help-hook.txt", {"{cmd}"}},
        {"help-codex-hook.txt", {"VELMORANT_DAEMON_URL", "denied"}},
        {"help-config.txt",
         {"server_url", "daemon.name", "daemon.max_agents", "default_visibility", "disable_session_guidelines",
          "excluded_repos", "update_check"}},
        {"help-daemon.txt",
         {"--name", "--server-url", "--max-agents", "--log-file", "-d, --detach", "--yes", "--clean", "daemons", "2 ",
          "3 "}},
        {"help-eval.txt", {"--model", "--chain", "--threshold", "--questions", "--skip", "--list-questions"}},
        {"help-plugin.txt", {"--project", "--codex", "--skills"}},
    };
    for (const auto& c : cases) {
        const std::string text = EmbeddedResources::Load(c.name);
        for (const char* part : c.parts) {
            EXPECT_TRUE(Contains(text, part)) << c.name << " lacks " << part;
        }
    }
    // The companion appends the transcript right after this word.
    EXPECT_TRUE(EmbeddedResources::Load("prompt-whats-done.txt").ends_with("Transcript:"));
    EXPECT_FALSE(Contains(EmbeddedResources::Load("prompt-title.txt"), "{"));
}

TEST(EmbeddedResources, UnknownNamesFailWithTheFullResourceName) {
    const char* cases[] = {"missing.txt", "PROMPT-REVIEW.TXT", "Velmorant.Cli.Core.Resources.prompt-review.txt", ""};
    for (const char* name : cases) {
        try {
            EmbeddedResources::Load(name);
            ADD_FAILURE() << "loaded " << name;
        } catch (const std::logic_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      std::string("Embedded resource 'Velmorant.Cli.Core.Resources.") + name + "' not found");
        }
    }
}
