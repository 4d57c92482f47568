// PATH search for the agent programs. The announced vendors and the programs later started must
// agree, so one search serves both (see Resolve).
#include "velmorant-daemon/Services/Launchers/CliResolver.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "platform/process/Environment.hpp"
#include "platform/text/Ascii.hpp"

namespace Velmorant::Cli::Daemon::Services {

bool CliResolver::IsExecutable(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return false;
    return !S_ISDIR(status.st_mode) && (status.st_mode & 0111) != 0;
}

bool CliResolver::Exists(std::string_view command) { return Resolve(command).has_value(); }

std::optional<std::string> CliResolver::Resolve(std::string_view command) {
    try {
        if (Platform::Text::IsBlank(command)) return std::nullopt;
        const std::string program(command);
        if (program.front() == '/') {
            if (IsExecutable(program)) return program;
            return std::nullopt;
        }
        const auto variable = Platform::Process::GetEnvironment("PATH");
        if (!variable || variable->empty()) return std::nullopt;
        const std::string_view searchPath = *variable;
        std::size_t begin = 0;
        while (begin <= searchPath.size()) {
            std::size_t end = searchPath.find(':', begin);
            if (end == std::string_view::npos) end = searchPath.size();
            const std::string_view folder = searchPath.substr(begin, end - begin);
            begin = end + 1;
            if (folder.empty()) continue;
            std::string candidate(folder);
            if (candidate.back() != '/') candidate += '/';
            candidate += program;
            if (IsExecutable(candidate)) {
                return std::filesystem::absolute(candidate).string();
            }
        }
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace Velmorant::Cli::Daemon::Services
