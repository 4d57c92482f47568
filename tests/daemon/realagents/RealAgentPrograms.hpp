// Where ./dev test installs the real agent programs (tests/node_modules, from
// tests/package-lock.json), and the versions pinned there as the programs print them.
#pragma once

#include <string>

namespace Velmorant::Tests::RealAgents {

inline std::string ClaudeProgram() { return std::string(VELMORANT_NODE_MODULES) + "/.bin/claude"; }
inline std::string CodexProgram() { return std::string(VELMORANT_NODE_MODULES) + "/.bin/codex"; }
inline constexpr const char* ClaudeVersion = "2.1.349";
inline constexpr const char* CodexVersion = "0.177.3";

}  // namespace Velmorant::Tests::RealAgents
