// The readable tail of an agent's buffered output: decoded, stripped of terminal control sequences,
// trimmed, at most 500 UTF-16 units (what a start-up failure reports). Pure; safe from any thread.
#pragma once

#include "velmorant-daemon/Services/Agents/TerminalOutputBuffer.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace Velmorant::Cli::Daemon::Services {

inline constexpr std::size_t TerminalTextTailUnits = 500;

// UTF-8 text. The chunks are joined before decoding, so a character split across two chunks stays
// whole; each maximal invalid byte sequence becomes one U+FFFD. The tail never starts with the
// second half of a surrogate pair, so it may hold 499 units.
std::string ExtractTerminalText(const TerminalOutputBuffer& buffer);

// Removes, scanning left to right, control sequences (ESC "[" digits and ";" and a letter, with an
// optional "?" before a final h, l or m), operating-system commands (ESC "]" up to the nearest BEL
// on the same line) and character-set selections (ESC "(" or ")" and one of A, B, 0, 1, 2).
std::string StripAnsi(std::string_view text);

}  // namespace Velmorant::Cli::Daemon::Services
