// The evaluation engine's pure rules: prompt filling, verdict parsing, scores and their rounding,
// truncation, fences, facts, the context URL and the aggregation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Velmorant.Cli.Core/Services/EmbeddedResources.hpp"
#include "Velmorant.Cli.Core/Eval/EvalService.hpp"

using namespace Velmorant::Cli::Core;
using Velmorant::Cli::Core::Eval::EvalService;

namespace {

EvalQuestionDto Question(std::string category, std::string id, Text prompt = std::string("Was it tested?")) {
    EvalQuestionDto question;
    question.Category = std::move(category);
    question.Id = std::move(id);
    question.Text = std::string("never used");
    question.Prompt = std::move(prompt);
    return question;
}

Ref<EvalQuestionVerdict> Verdict(std::string category, std::int32_t score, std::string id = "q") {
    EvalQuestionVerdict verdict;
    verdict.Category = std::move(category);
    verdict.QuestionId = std::move(id);
    verdict.Score = score;
    verdict.Verdict = std::string(EvalService::VerdictForScore(score));
    verdict.Finding = std::string("f");
    return MakeRef(std::move(verdict));
}

List<Ref<EvalQuestionDto>> Questions(const std::vector<std::string>& categories) {
    std::vector<Ref<EvalQuestionDto>> items;
    for (std::size_t i = 0; i < categories.size(); ++i)
        items.push_back(MakeRef(Question(categories[i], "q" + std::to_string(i))));
    return MakeList(std::move(items));
}

}  // namespace

TEST(EvalServiceRules, FillsPlaceholdersInOrderSoALaterOneInAValueIsReplacedToo) {
    const std::string templateText =
        "[{SESSION_ID}|{EVAL_RUN_ID}|{CATEGORY}|{QUESTION_ID}|{QUESTION_TEXT}|{TRACE_JSON}|{KNOWN_PATTERNS}]";
    auto question = Question("safety", "{TRACE_JSON}", std::string("Prompt {CATEGORY}"));
    EXPECT_EQ(
        EvalService::BuildQuestionPrompt(templateText, std::string("s/{EVAL_RUN_ID}"), "run", question, "[trace]", ""),
        "[s/run|run|safety|[trace]|Prompt {CATEGORY}|[trace]|]");
    EXPECT_EQ(EvalService::BuildToolsQuestionPrompt(templateText, std::string("s"), "run", question, ""),
              "[s|run|safety|{TRACE_JSON}|Prompt {CATEGORY}|{TRACE_JSON}|]");
    // No prompt: the question text goes, and the never-read Text does not come in its place.
    const auto filled =
        EvalService::BuildQuestionPrompt(EmbeddedResources::Load("prompt-eval-question.txt"), std::string("s"), "run",
                                         Question("c", "i", std::nullopt), "{}", "");
    EXPECT_EQ(filled.find("never used"), std::string::npos);
    EXPECT_EQ(filled.find("{QUESTION_TEXT}"), std::string::npos);
}

TEST(EvalServiceRules, TheRetrospectiveStatesTheRealNumberOfVerdicts) {
    const auto prompt = EvalService::BuildRetrospectivePrompt(EmbeddedResources::Load("prompt-eval-retrospective.txt"),
                                                              4, "session-id: {VERDICT_COUNT}", "[]", "");
    EXPECT_NE(prompt.find("4 judge calls have already produced per-question verdicts"), std::string::npos);
    EXPECT_EQ(prompt.find("Thirteen"), std::string::npos);
    EXPECT_NE(prompt.find("session-id: {VERDICT_COUNT}"), std::string::npos);
    EXPECT_EQ(prompt.find("{SESSION_META}"), std::string::npos);
}

TEST(EvalServiceRules, ParsesVerdictsAndSettlesTheirRecommendation) {
    struct Case {
        const char* name;
        std::string answer;
        bool parsed;
        Text recommendation;
        std::vector<std::string> notes;
    };
    const auto json = [](const std::string& score, const std::string& recommendation) {
        return R"({"category":"judge-cat","question_id":"judge-id","score":)" + score +
               R"(,"verdict":"pass","finding":"f","evidence":null,"recommendation":)" + recommendation +
               R"(,"retain_fact":null})";
    };
    const Case cases[] = {
        {"score 5 loses its recommendation",
         json("5", "\"do x\""),
         true,
         std::nullopt,
         {"score 5 verdict included a recommendation \u2014 nulling per contract"}},
        {"score 3 without one is accepted",
         json("3", "null"),
         true,
         std::nullopt,
         {"score 3 verdict missing recommendation \u2014 accepting partial verdict"}},
        {"blank counts as none",
         json("2", "\"   \""),
         true,
         std::nullopt,
         {"score 2 verdict missing recommendation \u2014 accepting partial verdict"}},
        {"score 4 keeps it", json("4", "\" keep me \""), true, std::string("keep me"), {}},
        {"score 4 without one", json("4", "null"), true, std::nullopt, {}},
        {"fenced", "```json\n" + json("4", "null") + "\n```", true, std::nullopt, {}},
        {"score 0", json("0", "null"), false, std::nullopt, {}},
        {"score 6", json("6", "null"), false, std::nullopt, {}},
        {"not json", "sure, here you go", false, std::nullopt, {}},
        {"another shape", R"({"score":"high"})", false, std::nullopt, {}},
        {"null", "null", false, std::nullopt, {}},
    };
    const auto question = Question("safety", "q7");
    for (const auto& c : cases) {
        std::vector<std::string> notes;
        const auto verdict =
            EvalService::ParseVerdict(c.answer, question, [&](const std::string& note) { notes.push_back(note); });
        ASSERT_EQ(verdict != nullptr, c.parsed) << c.name;
        EXPECT_EQ(notes, c.notes) << c.name;
        if (!verdict) continue;
        EXPECT_EQ(verdict->Recommendation, c.recommendation) << c.name;
        EXPECT_EQ(verdict->Category, "safety") << c.name;
        EXPECT_EQ(verdict->QuestionId, "q7") << c.name;
        EXPECT_EQ(verdict->Verdict, std::string(EvalService::VerdictForScore(verdict->Score))) << c.name;
    }
    // The judge's word is not the verdict: a 2 is a warning whatever it says.
    EXPECT_EQ(EvalService::ParseVerdict(json("2", "\"r\""), question, nullptr)->Verdict, "warn");
    // Dropped also without a note callback.
    EXPECT_FALSE(EvalService::ParseVerdict(json("5", "\"r\""), question, nullptr)->Recommendation);
}

TEST(EvalServiceRules, ScoresRoundHalfToEvenAndMapToVerdicts) {
    struct Case {
        std::vector<std::int32_t> scores;
        std::int64_t mean;
    };
    const Case cases[] = {{{5, 4}, 4},       {{3, 2}, 2}, {{4, 3}, 4},    {{4, 5, 5}, 5}, {{1}, 1},
                          {{2, 3, 3, 3}, 3}, {{1, 2}, 2}, {{2, 1, 1}, 1}, {{5, 5}, 5}};
    for (const auto& c : cases) {
        std::int64_t sum = 0;
        for (auto s : c.scores) sum += s;
        EXPECT_EQ(EvalService::RoundedMean(sum, static_cast<std::int64_t>(c.scores.size())), c.mean)
            << testing::PrintToString(c.scores);
    }
    const std::pair<std::int32_t, const char*> verdicts[] = {{5, "pass"}, {4, "pass"}, {3, "warn"}, {2, "warn"},
                                                             {1, "fail"}, {0, "fail"}, {-3, "fail"}};
    for (const auto& [score, verdict] : verdicts) EXPECT_EQ(EvalService::VerdictForScore(score), verdict) << score;
}

TEST(EvalServiceRules, TruncatesMappedTextInUtf16Units) {
    struct Case {
        std::string text;
        std::size_t maximum;
        std::string expected;
    };
    const Case cases[] = {
        {"abc", 2, "ab\u2026 (1 more chars)"},    {"abc", 3, "abc"},
        {"a\tb", 3, "a\\t\u2026 (1 more chars)"}, {"a\nb\r", 10, "a\\nb\\r"},
        {std::string("x\0y\x7f", 4), 10, "x?y?"}, {"\U0001F600\U0001F600", 3, "\U0001F600\u2026 (2 more chars)"},
    };
    for (const auto& c : cases) EXPECT_EQ(EvalService::Truncate(c.text, c.maximum), c.expected) << c.text;
}

TEST(EvalServiceRules, StripsFencesAndReadsOnlyRealFacts) {
    const std::pair<const char*, const char*> fences[] = {{"```json\n{\"a\":1}\n```", "{\"a\":1}"},
                                                          {"```\n x \n  ```", "x"},
                                                          {"no fence", "no fence"},
                                                          {"```", ""},
                                                          {"``` only one line", ""}};
    for (const auto& [text, expected] : fences) EXPECT_EQ(EvalService::StripCodeFences(text), expected) << text;

    const std::pair<std::string, std::optional<std::string>> facts[] = {
        {R"({"retain_fact":"  Tests need the db.  "})", "Tests need the db."},
        {"```json\n{\"retain_fact\":\"fenced\"}\n```", "fenced"},
        {R"({"retain_fact":"   "})", std::nullopt},
        {R"({"retain_fact":42})", std::nullopt},
        {R"({"retain_fact":null})", std::nullopt},
        {R"({"other":1})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& [answer, fact] : facts) EXPECT_EQ(EvalService::ExtractRetainFact(answer), fact) << answer;
}

TEST(EvalServiceRules, BuildsTheContextUrlTheToolServerAndTheJudgeModel) {
    EXPECT_EQ(EvalService::EncodeSessionId(std::string("a/b c~_.-")), "a%2Fb%20c~_.-");
    const std::tuple<bool, std::optional<std::int32_t>, const char*> urls[] = {
        {false, 4096, "http://h/api/sessions/s/eval-context?threshold=4096"},
        {true, std::nullopt, "http://h/api/sessions/s/eval-context?chain=true"},
        {true, 4096, "http://h/api/sessions/s/eval-context?chain=true&threshold=4096"},
        {false, std::nullopt, "http://h/api/sessions/s/eval-context"}};
    for (const auto& [chain, threshold, url] : urls)
        EXPECT_EQ(EvalService::BuildContextUrl("http://h", "s", chain, threshold), url);
    EXPECT_EQ(
        EvalService::BuildJudgeMcpConfig(std::string("se\"ss"), "http://127.0.0.1:5"),
        R"({"mcpServers":{"velmorant-review":{"command":"velmorant","args":["mcp","judge","--session","se\u0022ss"],)"
        R"("env":{"VELMORANT_URL":"http://127.0.0.1:5"}}}})");
    EXPECT_EQ(EvalService::JudgeModelFor(std::string("sonnet")), "sonnet[1m]");
    EXPECT_EQ(EvalService::JudgeModelFor(std::string("claude-sonnet-4-6")), "claude-sonnet-4-6[1m]");
    EXPECT_EQ(EvalService::JudgeModelFor(std::string("Sonnet")), "Sonnet");
    EXPECT_EQ(EvalService::JudgeModelFor(std::nullopt), std::nullopt);
}

TEST(EvalServiceRules, AggregatesByFirstAppearanceInTaxonomyOrder) {
    const auto questions = Questions({"safety", "tests", "safety", "style"});
    EXPECT_EQ(EvalService::CategoryOrderFromTaxonomy(std::string("safety"), questions), 0);
    EXPECT_EQ(EvalService::CategoryOrderFromTaxonomy(std::string("style"), questions), 2);
    EXPECT_EQ(EvalService::CategoryOrderFromTaxonomy(std::string("other"), questions), 99);

    const std::vector<Ref<EvalQuestionVerdict>> verdicts{
        Verdict("zeta", 1),  Verdict("style", 5),  Verdict("alpha", 2), Verdict("safety", 5),
        Verdict("tests", 3), Verdict("safety", 4), Verdict("tests", 2)};
    const auto payload = EvalService::Aggregate(verdicts, "run", std::string("sonnet"), questions);
    std::vector<std::string> names;
    std::vector<std::int32_t> scores;
    for (const auto& category : *payload.Categories) {
        names.push_back(*category->Name);
        scores.push_back(category->Score);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"safety", "tests", "style", "zeta", "alpha"}));
    EXPECT_EQ(scores, (std::vector<std::int32_t>{4, 2, 5, 1, 2}));
    EXPECT_EQ(payload.Categories->at(0)->Verdict, "pass");
    EXPECT_EQ(payload.Categories->at(0)->Questions->size(), 2U);
    // (4 + 2 + 5 + 1 + 2) / 5 = 2.8
    EXPECT_EQ(payload.OverallScore, 3);
    EXPECT_EQ(payload.JudgeModel, "sonnet");
    EXPECT_FALSE(payload.Retrospective);
    EXPECT_TRUE(payload.FactsUsed && payload.FactsUsed->empty());
}

TEST(EvalServiceRules, SummarisesTheRun) {
    struct Case {
        std::vector<Ref<EvalQuestionVerdict>> verdicts;
        std::size_t questions;
        std::int32_t overall;
        const char* summary;
    };
    const Case cases[] = {
        {{Verdict("A", 5), Verdict("A", 4), Verdict("B", 3), Verdict("B", 2)},
         4,
         3,
         "Evaluated 4/4 questions across 2 categories. Overall: 3/5 (warn)."},
        {{Verdict("A", 3), Verdict("B", 3)}, 3, 3, "Evaluated 2/3 questions across 2 categories. Overall: 3/5 (warn)."},
        {{Verdict("A", 1)}, 1, 1, "Evaluated 1/1 questions across 1 categories. Overall: 1/5 (fail)."},
        {{}, 2, 0, "Evaluated 0/2 questions across 0 categories. Overall: 0/5 (fail)."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> categories;
        for (std::size_t i = 0; i < c.questions; ++i) categories.push_back(i % 2 == 0 ? "A" : "B");
        const auto payload = EvalService::Aggregate(c.verdicts, "r", std::string("m"), Questions(categories));
        EXPECT_EQ(payload.OverallScore, c.overall) << c.summary;
        EXPECT_EQ(payload.Summary, c.summary);
    }
}

TEST(EvalServiceRules, ParsesTheRetrospectiveShape) {
    const auto good = EvalService::ParseRetrospective(
        "```json\n{\"overall\":\"o\",\"strengths\":[\"s\"],\"issues\":[],\"suggestions\":[\"a\",\"b\"]}\n```");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->OverallSummary, "o");
    EXPECT_EQ(good->Suggestions->size(), 2U);
    for (const char* bad : {"", "   ", "nope", R"({"overall":3})", "null"})
        EXPECT_FALSE(EvalService::ParseRetrospective(bad)) << bad;
}
