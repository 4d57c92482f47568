// The readable tail of buffered output: chunks joined, UTF-8 decoded with replacements, control
// sequences removed, white space trimmed, the last 500 UTF-16 units.
#include "velmorant-daemon/Services/Agents/ExtractTerminalText.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Velmorant.Cli.Core/Services/UnicodeText.hpp"

namespace Velmorant::Cli::Daemon::Services {
namespace {

std::string Extract(const std::vector<std::string>& chunks) {
    TerminalOutputBuffer buffer;
    Platform::Memory::SlabWriter slabs;
    for (const auto& chunk : chunks) buffer.Append(slabs.Copy(chunk));
    return ExtractTerminalText(buffer);
}

std::string Repeat(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

const std::string Replacement = "\xEF\xBF\xBD";

TEST(ExtractTerminalText, Cases) {
    struct Case {
        const char* Name;
        std::vector<std::string> Chunks;
        std::string Expected;
    };
    const Case cases[] = {
        {"no chunk", {}, ""},
        {"only white space", {" \r\n\t"}, ""},
        {"colour around a word, then CR LF", {"\x1B[31mError\x1B[0m\r\n"}, "Error"},
        {"window title removed whole",
         {"a\x1B]0;my title\x07"
          "b"},
         "ab"},
        {"window title with a carriage return is still removed",
         {"a\x1B]0;x\ry\x07"
          "b"},
         "ab"},
        {"window title with a line feed before its bell stays",
         {"a\x1B]0;x\ny\x07"
          "b"},
         "a\x1B]0;x\ny\x07"
         "b"},
        {"title ends at the nearest bell",
         {"\x1B]0;t\x07"
          "mid\x07"
          "end"},
         "mid\x07"
         "end"},
        {"hide cursor and character set", {"\x1B[?25lhi\x1B(B\x1B)0"}, "hi"},
        {"cursor moves with parameters", {"\x1B[2J\x1B[1;1Hx\x1B[K"}, "x"},
        {"private mode with another final is kept", {"\x1B[?25Xy"}, "\x1B[?25Xy"},
        {"lone escape and unknown sets kept",
         {"a\x1B"
          "b\x1B(Zc"},
         "a\x1B"
         "b\x1B(Zc"},
        {"escape at the very end kept", {"done\x1B"}, "done\x1B"},
        {"a sequence split across chunks is joined first", {"\x1B[3", "1mred"}, "red"},
        {"a character split across chunks stays whole", {"caf\xC3", "\xA9"}, "caf\xC3\xA9"},
        {"a lone continuation byte first", {"\xA9tail"}, Replacement + "tail"},
        {"a truncated three-byte character is one replacement",
         {"a\xE2\x82"
          "b"},
         "a" + Replacement + "b"},
        {"each stray byte is its own replacement",
         {"a\xFF\xFE"
          "b"},
         "a" + Replacement + Replacement + "b"},
        {"overlong and surrogate forms",
         {"\xC0\xAF|\xED\xA0\x80"},
         Replacement + Replacement + "|" + Replacement + Replacement + Replacement},
        {"Unicode white space trimmed at both ends", {"\xE3\x80\x80\xC2\xA0word\xE2\x80\xA8\x0B"}, "word"},
        {"600 characters keep their last 500", {Repeat("a", 100) + Repeat("b", 500)}, Repeat("b", 500)},
        {"multi-byte characters count one unit each", {Repeat("\xC3\xA9", 600)}, Repeat("\xC3\xA9", 500)},
        {"a surrogate pair at the cut is dropped whole", {"\xF0\x9F\x98\x80" + Repeat("z", 499)}, Repeat("z", 499)},
        {"surrogate pairs count two units", {Repeat("\xF0\x9F\x98\x80", 300)}, Repeat("\xF0\x9F\x98\x80", 250)},
        {"trimmed before the tail is taken", {Repeat("q", 500) + Repeat(" ", 50)}, Repeat("q", 500)},
    };
    for (const auto& c : cases) EXPECT_EQ(Extract(c.Chunks), c.Expected) << c.Name;
}

namespace UnicodeText = Velmorant::Cli::Core::UnicodeText;

// What the whole history gives when decoded, stripped and trimmed all at once: the longest suffix of
// at most 500 UTF-16 units that starts on a code point.
std::string TailOfTheWhole(const std::string& bytes) {
    const std::string text = StripAnsi(UnicodeText::DecodeBytesReplacingInvalid(bytes));
    const std::string_view trimmed = UnicodeText::TrimWhiteSpace(text);
    std::size_t begin = trimmed.size();
    while (begin > 0) {
        std::size_t start = begin - 1;
        while (start > 0 && (static_cast<unsigned char>(trimmed[start]) & 0xC0) == 0x80) --start;
        if (UnicodeText::Utf16Length(trimmed.substr(start)) > TerminalTextTailUnits) break;
        begin = start;
    }
    return std::string(trimmed.substr(begin));
}

// Histories past the first look at their end: the tail must be what the whole text gives, wherever
// the line feeds, sequences, broken characters and white space fall against the chunks and windows.
TEST(ExtractTerminalText, LongHistoriesGiveTheTailOfTheirWholeText) {
    const std::vector<std::string> pieces = {
        "word ",
        "\n",
        "\r\n",
        "\x1B[31m",
        "\x1B[?25l",
        "\x1B]0;title\x07",
        "\x1B]0;unended\n",
        "\x1B(B",
        "\xFF\xFE",
        "\xE2\x82\n",
        "\xF0\x9F\x98\x80",
        "\xE6\xBC\xA2",
        "   \t",
        "\x1B",
        "\xC3",
    };
    std::mt19937 random(28);
    const auto mixed = [&](std::size_t bytes) {
        std::string out;
        while (out.size() < bytes) out += pieces[random() % pieces.size()];
        return out;
    };
    std::string binary;
    for (int i = 0; i < 300 * 1024; ++i) binary.push_back(static_cast<char>(i * 131 % 256));
    struct Case {
        const char* Name;
        std::string History;
    };
    const Case cases[] = {
        {"mixed, 50 KiB", mixed(50 * 1024)},
        {"mixed, 1.5 MiB", mixed(1536 * 1024)},
        {"binary flood", binary},
        {"text then 40 KiB of blank lines", mixed(200 * 1024) + Repeat(" \r\n", 40 * 1024 / 3)},
        {"text then 30 KiB of sequences alone", mixed(100 * 1024) + "\n" + Repeat("\x1B[0m\x1B(B", 30 * 1024 / 7)},
        {"a last line longer than every window", mixed(100 * 1024) + "\n" + Repeat("x", 1200 * 1024)},
        {"no line feed at all", Repeat("ab\x1B[1m", 100 * 1024)},
        {"an unended title before a line feed at the end", mixed(64 * 1024) + "\x1B]0;" + Repeat("t", 600) + "\nend"},
        {"few units after the last line feed", mixed(64 * 1024) + "\n" + Repeat("\xF0\x9F\x98\x80", 240)},
        // Lines of 20 KiB and more: a window may start inside one.
        {"a title opened 20 KiB back and closed before the last line",
         mixed(64 * 1024) + "previous line\n\x1B]0;" + Repeat("t", 20 * 1024) + "\x07\nlast line"},
        {"a title holding a carriage return across the first window",
         mixed(64 * 1024) + "previous line\n\x1B]0;" + Repeat("t", 20 * 1024) + "\r" + Repeat("u", 600) + "\x07tail"},
        {"a long line, then 20 KiB of sequences and 490 units after a line feed",
         Repeat("z", 100 * 1024) + "previous line\n" + Repeat("\x1B[0m", 5 * 1024) + Repeat("y", 490)},
    };
    for (const auto& c : cases) {
        TerminalOutputBuffer buffer;
        Platform::Memory::SlabWriter slabs;
        for (std::size_t at = 0; at < c.History.size();) {
            const std::size_t size = std::min<std::size_t>(1 + random() % 4096, c.History.size() - at);
            buffer.Append(slabs.Copy(std::string_view(c.History).substr(at, size)));
            at += size;
        }
        EXPECT_EQ(ExtractTerminalText(buffer), TailOfTheWhole(c.History)) << c.Name;
    }
}

}  // namespace
}  // namespace Velmorant::Cli::Daemon::Services
