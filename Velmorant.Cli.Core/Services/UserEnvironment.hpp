// The user's environment as the core sees it: the process's variables and the account's home from
// the password database, taken once at start-up and handed to whatever derives a folder from them.
// Thread-safe: the variables sit behind a mutex, since a test may change one between two reads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Velmorant::Cli::Core {

class UserEnvironment {
public:
    using Variables = std::map<std::string, std::string, std::less<>>;

    // `accountHome`: the password database's home of the effective user, none when it has no entry.
    explicit UserEnvironment(Variables variables = {}, std::optional<std::string> accountHome = std::nullopt);

    // The real process's variables and account home as they are now.
    static std::shared_ptr<UserEnvironment> FromProcess();

    // The variable's value (possibly empty), or none when it is not set.
    std::optional<std::string> Variable(std::string_view name) const;
    void SetVariable(std::string name, std::string value);
    void RemoveVariable(std::string_view name);

    const std::optional<std::string>& AccountHome() const { return accountHome_; }

private:
    mutable std::mutex mutex_;  // guards variables_
    Variables variables_;
    const std::optional<std::string> accountHome_;
};

}  // namespace Velmorant::Cli::Core
