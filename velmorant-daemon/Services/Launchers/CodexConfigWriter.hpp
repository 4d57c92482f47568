// Trust of a worktree in the codex program's ~/.codex/config.toml. One process-wide lock of its
// own makes the daemon's edits of that file one at a time; it blocks on the file system, so call
// it off the shared pool's threads.
#pragma once

#include <string>

#include <toml++/toml.h>

#include "platform/log/LogDefinition.hpp"
#include "platform/log/Logger.hpp"

namespace Velmorant::Cli::Daemon::Services {

class CodexConfigWriter {
public:
    CodexConfigWriter() = delete;

    // Sets trust_level = "trusted" in the table projects."<worktree>". When that table is new and
    // "projects" is absent or an ordinary table, the one table is appended to the file's text, so
    // the user's comments and layout stay byte for byte; otherwise the whole document is rendered
    // again. Logs "Failed to parse ..." (and writes nothing) or "Failed to write ..." through logger;
    // never throws for a file problem.
    // The file is <homeDirectory>/.codex/config.toml.
    static void TrustWorktree(const std::string& worktree, const std::string& homeDirectory,
                              const Platform::Log::Logger& logger);

    // Replaces path with the document's TOML text through "<path>.tmp-<pid>-<32 hex digits>".
    static void WriteTomlAtomic(const std::string& path, const toml::table& document);

    // The new text of config.toml with the worktree trusted; none when it is trusted already.
    // Throws toml::parse_error for text that is not TOML.
    static std::optional<std::string> TrustedText(const std::optional<std::string>& current,
                                                  const std::string& worktree);

    // A TOML basic string holding text, quotes included.
    static std::string QuoteBasicString(const std::string& text);

    static constexpr Platform::Log::LogDefinition<std::string_view> LogConfigParseFailed{
        "LogConfigParseFailed", Platform::Log::LogLevel::Warning, "Failed to parse {Path}; aborting pre-trust"};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogConfigWriteFailed{
        "LogConfigWriteFailed", Platform::Log::LogLevel::Warning, "Failed to write {Path}; pre-trust not persisted"};
};

}  // namespace Velmorant::Cli::Daemon::Services
