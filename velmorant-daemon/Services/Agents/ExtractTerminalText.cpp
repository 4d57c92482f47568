// See ExtractTerminalText.hpp. A scanner rather than std::regex: the operating-system command must
// run to the nearest BEL across carriage returns, where ECMAScript's "." stops.
#include "velmorant-daemon/Services/Agents/ExtractTerminalText.hpp"

#include <algorithm>
#include <vector>

#include "Velmorant.Cli.Core/Services/UnicodeText.hpp"

namespace Velmorant::Cli::Daemon::Services {
namespace {

namespace UnicodeText = Velmorant::Cli::Core::UnicodeText;

constexpr char Escape = '\x1B';
constexpr char Bell = '\x07';

bool IsParameter(char c) { return (c >= '0' && c <= '9') || c == ';'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the sequence starting at text[i] (an ESC), 0 when none of the forms matches there.
std::size_t MatchAt(std::string_view text, std::size_t i) {
    const std::size_t size = text.size();
    if (i + 1 >= size) return 0;
    const char kind = text[i + 1];
    if (kind == '[') {
        std::size_t j = i + 2;
        while (j < size && IsParameter(text[j])) ++j;
        if (j < size && IsLetter(text[j])) return j + 1 - i;
        // The private form: "?" then parameters then h, l or m.
        j = i + 2;
        if (j < size && text[j] == '?') ++j;
        while (j < size && IsParameter(text[j])) ++j;
        if (j < size && (text[j] == 'h' || text[j] == 'l' || text[j] == 'm')) return j + 1 - i;
        return 0;
    }
    if (kind == ']') {
        for (std::size_t j = i + 2; j < size; ++j) {
            if (text[j] == Bell) return j + 1 - i;
            if (text[j] == '\n') return 0;
        }
        return 0;
    }
    if (kind == '(' || kind == ')') {
        if (i + 2 < size) {
            const char set = text[i + 2];
            if (set == 'A' || set == 'B' || set == '0' || set == '1' || set == '2') return 3;
        }
    }
    return 0;
}

// Start of the last code point before end in valid UTF-8.
std::size_t PreviousStart(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return start;
}

std::string_view TrimWhiteSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!UnicodeText::IsWhiteSpace(UnicodeText::DecodeAt(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = PreviousStart(text, end);
        std::size_t at = start;
        if (!UnicodeText::IsWhiteSpace(UnicodeText::DecodeAt(text, at))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string_view TailUtf16Units(std::string_view text, std::size_t maxUnits) {
    std::size_t units = 0;
    std::size_t begin = text.size();
    while (begin > 0) {
        const std::size_t start = PreviousStart(text, begin);
        // Four-byte characters are the ones outside the Basic Multilingual Plane: two UTF-16 units.
        const std::size_t width = begin - start == 4 ? 2 : 1;
        if (units + width > maxUnits) break;
        units += width;
        begin = start;
    }
    return text.substr(begin);
}

// Where the search for the tail starts, from the end of the history; it widens fourfold until the
// tail is found or the window holds everything.
constexpr std::size_t FirstWindowBytes = 16 * 1024;

// The last `bytes` bytes of the chunks, joined.
std::string JoinedTail(const std::vector<TerminalOutputBuffer::Chunk>& chunks, std::size_t bytes) {
    std::size_t first = chunks.size();
    std::size_t taken = 0;
    while (first > 0 && taken < bytes) taken += chunks[--first]->size();
    std::string joined;
    joined.reserve(bytes);
    const std::size_t skip = taken - std::min(taken, bytes);
    joined.append(chunks[first]->View().substr(skip));
    for (std::size_t i = first + 1; i < chunks.size(); ++i) joined.append(chunks[i]->View());
    return joined;
}

}  // namespace

std::string StripAnsi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == Escape) {
            if (const std::size_t length = MatchAt(text, i); length != 0) {
                i += length;
                continue;
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

std::string ExtractTerminalText(const TerminalOutputBuffer& buffer) {
    const auto chunks = buffer.GetAll();
    std::size_t total = 0;
    for (const auto& chunk : chunks) total += chunk->size();
    if (total == 0) return {};
    // A failed start reads this out of a history of up to 2 MiB, whose tail lies in its last few
    // kilobytes. No control sequence and no UTF-8 sequence runs across a line feed, so what follows
    // one decodes and strips exactly as it does within the whole; it holds the whole's tail once
    // it holds more than the tail's units after trimming.
    for (std::size_t window = FirstWindowBytes;; window *= 4) {
        const bool whole = window >= total;
        const std::string joined = JoinedTail(chunks, whole ? total : window);
        std::size_t from = 0;
        if (!whole) {
            const auto lineFeed = joined.find('\n');
            if (lineFeed == std::string::npos) continue;
            from = lineFeed + 1;
        }
        const std::string text =
            StripAnsi(UnicodeText::DecodeBytesReplacingInvalid(std::string_view(joined).substr(from)));
        const auto trimmed = TrimWhiteSpace(text);
        if (whole || UnicodeText::Utf16Length(trimmed) > TerminalTextTailUnits)
            return std::string(TailUtf16Units(trimmed, TerminalTextTailUnits));
    }
}

}  // namespace Velmorant::Cli::Daemon::Services
