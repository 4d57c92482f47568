// A child's environment, built in the parent from a copy of the process environment: after fork a
// threaded process may call only async-signal-safe functions, and setenv is none of them.
// One owner's; the copy is taken at construction, when nothing may change the environment
// (setenv is not thread-safe).
#pragma once

#include <string>
#include <vector>

namespace Platform::Process {

class EnvironmentBlock {
public:
    // A copy of the process environment, in its order.
    EnvironmentBlock();

    // Replaces the first entry of that name where it stands, or adds one at the end. Raises
    // std::invalid_argument for a name that is empty or holds "=", and for a NUL byte in either.
    void Set(const std::string& name, const std::string& value);
    // Adds an entry at the end, leaving any of the same name before it (a reader of the
    // environment takes the first). Checked as Set.
    void Append(const std::string& name, const std::string& value);
    // Drops every entry of that name.
    void Remove(const std::string& name);

    const std::vector<std::string>& Entries() const noexcept { return entries_; }
    // exec's envp, terminated by a null pointer; valid until the block changes or goes.
    std::vector<char*> Pointers();

private:
    std::vector<std::string> entries_;
};

}  // namespace Platform::Process
