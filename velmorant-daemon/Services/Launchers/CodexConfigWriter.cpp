// The codex trust edit. toml++ renders a whole document without its comments and in its own order,
// so the common case (a new worktree) appends its table to the user's text instead.
#include "velmorant-daemon/Services/Launchers/CodexConfigWriter.hpp"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "Velmorant.Cli.Core/Services/PathHelpers.hpp"
#include "velmorant-daemon/Services/Launchers/AgentConfigFile.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace {

std::mutex configMutex;

// A parse failure inside the update, told apart from a failed write.
struct ParseFailure {
    std::exception_ptr Error;
};

bool IsTrusted(const toml::table& document, const std::string& worktree) {
    const toml::table* projects = document["projects"].as_table();
    if (projects == nullptr) return false;
    const toml::table* entry = (*projects)[worktree].as_table();
    if (entry == nullptr) return false;
    const toml::value<std::string>* level = (*entry)["trust_level"].as_string();
    return level != nullptr && level->get() == "trusted";
}

std::string Render(const toml::table& document) {
    std::ostringstream text;
    text << document;
    return text.str();
}

}  // namespace

std::string CodexConfigWriter::QuoteBasicString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\b':
                quoted += "\\b";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\f':
                quoted += "\\f";
                break;
            case '\r':
                quoted += "\\r";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04X", byte);
                    quoted += escape;
                } else {
                    quoted += c;
                }
        }
    }
    quoted += '"';
    return quoted;
}

std::optional<std::string> CodexConfigWriter::TrustedText(const std::optional<std::string>& current,
                                                          const std::string& worktree) {
    const std::string original = current.value_or("");
    toml::table document = toml::parse(original);
    if (IsTrusted(document, worktree)) return std::nullopt;

    const toml::node* projectsNode = document.get("projects");
    const toml::table* projects = projectsNode != nullptr ? projectsNode->as_table() : nullptr;
    const bool canAppend = (projectsNode == nullptr || (projects != nullptr && !projects->is_inline())) &&
                           (projects == nullptr || projects->get(worktree) == nullptr);
    if (canAppend) {
        std::string appended = original;
        if (!appended.empty() && appended.back() != '\n') appended += '\n';
        if (!appended.empty()) appended += '\n';
        appended += "[projects." + QuoteBasicString(worktree) + "]\ntrust_level = \"trusted\"\n";
        try {
            if (IsTrusted(toml::parse(appended), worktree)) return appended;
        } catch (const toml::parse_error&) {
            // Some layout the appended table cannot extend; rendering the document below still works.
        }
    }

    toml::table* table = document["projects"].as_table();
    if (table == nullptr) {
        document.insert_or_assign("projects", toml::table{});
        table = document["projects"].as_table();
    }
    toml::table* entry = (*table)[worktree].as_table();
    if (entry == nullptr) {
        table->insert_or_assign(worktree, toml::table{});
        entry = (*table)[worktree].as_table();
    }
    entry->insert_or_assign("trust_level", "trusted");
    return Render(document);
}

void CodexConfigWriter::WriteTomlAtomic(const std::string& path, const toml::table& document) {
    const std::string text = Render(document);
    AgentConfigFile::Update(path, [&](const std::optional<std::string>&) { return std::optional<std::string>(text); });
}

void CodexConfigWriter::TrustWorktree(const std::string& worktree, const std::string& homeDirectory,
                                      const Platform::Log::Logger& logger) {
    const std::string path =
        Core::PathHelpers::Combine(Core::PathHelpers::Combine(homeDirectory, ".codex"), "config.toml");
    std::lock_guard lock(configMutex);
    try {
        AgentConfigFile::Update(path, [&](const std::optional<std::string>& current) {
            try {
                return TrustedText(current, worktree);
            } catch (...) {
                throw ParseFailure{std::current_exception()};
            }
        });
    } catch (const ParseFailure& failure) {
        LogConfigParseFailed(logger, failure.Error, path);
    } catch (const AgentConfigFile::ReadError&) {
        LogConfigParseFailed(logger, std::current_exception(), path);
    } catch (const std::exception&) {
        LogConfigWriteFailed(logger, std::current_exception(), path);
    }
}

}  // namespace Velmorant::Cli::Daemon::Services
