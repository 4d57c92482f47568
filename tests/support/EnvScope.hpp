// One environment variable set or cleared for the length of a scope, then put back as it was.
// The process environment is shared: use only on the test's own thread, while no other thread
// reads it or starts a child.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace Velmorant::Tests::Support {

class EnvScope {
public:
    // `value` null: the variable is cleared.
    EnvScope(std::string name, const char* value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value != nullptr)
            ::setenv(name_.c_str(), value, 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~EnvScope() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace Velmorant::Tests::Support
