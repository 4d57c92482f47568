// Rendering of templates and placeholder values.
#include "platform/log/MessageTemplate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace Platform::Log;

namespace {

template <typename... Args>
std::string Render(std::string_view messageTemplate, const Args&... args) {
    std::array<LogArgument, sizeof...(Args)> arguments{MakeLogArgument(args)...};
    return RenderMessage(messageTemplate, arguments);
}

}  // namespace

TEST(MessageTemplate, RendersValuesAsTheSystemsMessagesShowThem) {
    std::optional<int> unknownCode;
    std::optional<int> knownCode = 137;
    std::optional<std::string> noModel;
    const char* nullText = nullptr;
    struct Case {
        std::string rendered;
        std::string expected;
    };
    const Case cases[] = {
        {Render("exited with code {ExitCode}", unknownCode), "exited with code (null)"},
        {Render("exited with code {ExitCode}", knownCode), "exited with code 137"},
        {Render("model={Model}", noModel), "model=(null)"},
        {Render("model={Model}", nullText), "model=(null)"},
        {Render("model={Model}", nullptr), "model=(null)"},
        {Render("exited={Exited}", true), "exited=True"},
        {Render("exited={Exited}", false), "exited=False"},
        {Render("stuck for {Seconds:F1}s", 95.04), "stuck for 95.0s"},
        {Render("stuck for {Seconds:F1}s", 123.456), "stuck for 123.5s"},
        {Render("stuck for {Seconds:F1}s", 15), "stuck for 15.0s"},
        {Render("stuck for {Seconds:F1}s", 90.25), "stuck for 90.3s"},
        {Render("stuck for {Seconds:F1}s", 99.96), "stuck for 100.0s"},
        {Render("stuck for {Seconds:F1}s", -2.25), "stuck for -2.3s"},
        {Render("{Value:F0}", 2.5), "3"},
        {Render("{Value:F2}", 0.125), "0.13"},
        {Render("{Value:F3}", 1e300 / 1e299), "10.000"},
        {Render("retrying in {Delay}s", 1.0), "retrying in 1s"},
        {Render("retrying in {Delay}s", 2.5), "retrying in 2.5s"},
        {Render("retrying in {Delay}s", 30.0), "retrying in 30s"},
        {Render("window of {Seconds}s", 15), "window of 15s"},
        {Render("{Attempt} of {Max}", -3, 8u), "-3 of 8"},
        {Render("id {Id:D4}", 42), "id 0042"},
        {Render("{Value:X}", 255), "FF"},
        {Render("{Value}", 1e-7), "1E-07"},
        {Render("{Value}", 0.0001), "0.0001"},
        {Render("{Value}", 100000.0), "100000"},
        {Render("{Value}", 123456.789), "123456.789"},
        {Render("{Value}", 1.5e15), "1.5E+15"},
        {Render("{Value}", -0.25), "-0.25"},
        {Render("{Value}", 0.0), "0"},
        {Render("{Value}", 0.1 + 0.2), "0.30000000000000004"},
        {Render("[{Name,6}]", std::string("ab")), "[    ab]"},
        {Render("[{Name,-6}]", std::string("ab")), "[ab    ]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.rendered, c.expected);
    }
}

TEST(MessageTemplate, BindsPlaceholdersByFirstAppearanceAndKeepsBracesAndGaps) {
    EXPECT_EQ(Render("{A} {B} {A}", 1, 2), "1 2 1");
    EXPECT_EQ(Render("{{literal}} {A}", 1), "{literal} 1");
    EXPECT_EQ(Render("{A} and {B}", 1), "1 and {B}");
    EXPECT_EQ(Render("no holes", 1, 2), "no holes");
    EXPECT_EQ(Render("unclosed {A", 1), "unclosed {A");
    EXPECT_EQ(Render("{A,2000000000}", 1).size(), 1024u) << "a width is capped";
}

TEST(MessageTemplate, EscapesControlCharactersOfTextArguments) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"line1\nline2\r", "line1\\nline2\\r"},
        {"tab\there", "tab\\there"},
        {"red \x1B[31mtext\x07", "red \\u001B[31mtext\\u0007"},
        {"del\x7F", "del\\u007F"},
        {"csi \xC2\x9B"
         "31m",
         "csi \\u009B31m"},
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Render("{Reason}", c.input), c.expected);
        EXPECT_EQ(EscapeControlCharacters(c.input), c.expected);
    }
    // The template itself is the program's own text and stays as written.
    EXPECT_EQ(Render("a\tb {X}", std::string("\t")), "a\tb \\t");
}

TEST(MessageTemplate, CountsDistinctPlaceholders) {
    // A log definition checks its argument count against this at compile time.
    static_assert(CountPlaceholders("{A} {B} {A}") == 2);
    const std::pair<std::string_view, int> cases[] = {
        {"Launching agent {AgentId} for {Repo} (effort={Effort}, model={Model})", 4},
        {"{A} {B} {A}", 2},
        {"{{none}}", 0},
        {"no placeholders", 0},
        {"{Seconds:F1}s", 1},
        {"broken {A", -1},
        {"broken }", -1},
    };
    for (const auto& [text, count] : cases) {
        EXPECT_EQ(CountPlaceholders(text), count) << text;
    }
}
