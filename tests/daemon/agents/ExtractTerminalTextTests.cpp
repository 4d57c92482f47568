// The readable tail of buffered output: chunks joined, UTF-8 decoded with replacements, control
// sequences removed, white space trimmed, the last 500 UTF-16 units.
#include "velmorant-daemon/Services/Agents/ExtractTerminalText.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace Velmorant::Cli::Daemon::Services
