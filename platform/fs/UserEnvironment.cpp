// User and machine facts from the environment, the password database and the kernel.
// Stateless; getpwuid_r keeps every lookup on the caller's own buffer.
#include "platform/fs/UserEnvironment.hpp"

#include "platform/process/Environment.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace Platform::Fs {
namespace {

// Calls f with the effective user's password entry; false when there is none.
template <typename F>
bool WithPasswordEntry(F&& f) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) return false;
        f(*found);
        return true;
    }
}

}  // namespace

std::optional<std::filesystem::path> TryGetPasswordDatabaseHome() {
    std::optional<std::filesystem::path> home;
    WithPasswordEntry([&](const passwd& entry) {
        if (entry.pw_dir != nullptr && entry.pw_dir[0] != '\0') home = entry.pw_dir;
    });
    return home;
}

std::filesystem::path TemporaryDirectory() {
    auto text = Process::GetEnvironment("TMPDIR").value_or("");
    if (text.empty()) text = "/tmp";
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::optional<std::string> TryGetEffectiveUserName() {
    std::optional<std::string> name;
    WithPasswordEntry([&](const passwd& entry) {
        if (entry.pw_name != nullptr && entry.pw_name[0] != '\0') name = entry.pw_name;
    });
    return name;
}

std::string MachineName() {
    utsname names{};
    if (::uname(&names) != 0) return {};
    return names.nodename;
}

}  // namespace Platform::Fs
