// PATH lookup of program names.
// Stateless; reads PATH on each call.
#include "platform/process/FindExecutable.hpp"

#include "platform/process/Environment.hpp"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::Process {
namespace {

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string DefaultSearchPath() {
    const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
    if (size == 0) return "/bin:/usr/bin";
    std::string path(size, '\0');
    ::confstr(_CS_PATH, path.data(), size);
    path.resize(size - 1);
    return path;
}

}  // namespace

std::optional<std::filesystem::path> FindExecutable(std::string_view name) {
    if (name.empty()) return std::nullopt;
    const std::string program(name);
    if (program.find('/') != std::string::npos) {
        if (IsExecutableFile(program)) return std::filesystem::path(program);
        return std::nullopt;
    }
    const std::string searchPath = GetEnvironment("PATH").value_or(DefaultSearchPath());
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = searchPath.find(':', begin);
        std::string folder = searchPath.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        const std::string candidate = folder.empty() ? program : folder + "/" + program;
        if (IsExecutableFile(candidate)) return std::filesystem::path(candidate);
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return std::nullopt;
}

}  // namespace Platform::Process
