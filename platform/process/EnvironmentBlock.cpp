// See EnvironmentBlock.hpp.
#include "platform/process/EnvironmentBlock.hpp"

#include "platform/process/ExecArguments.hpp"

#include <stdexcept>
#include <string_view>

extern char** environ;

namespace Platform::Process {
namespace {

std::string CheckedEntry(const std::string& name, const std::string& value) {
    if (name.empty() || name.find('=') != std::string::npos)
        throw std::invalid_argument("invalid environment variable name '" + name + "'");
    CheckNoNul(name, "an environment variable name");
    CheckNoNul(value, "an environment variable value");
    return name + "=" + value;
}

bool Names(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

}  // namespace

EnvironmentBlock::EnvironmentBlock() {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries_.emplace_back(*entry);
}

void EnvironmentBlock::Set(const std::string& name, const std::string& value) {
    std::string entry = CheckedEntry(name, value);
    for (auto& existing : entries_) {
        if (Names(existing, name)) {
            existing = std::move(entry);
            return;
        }
    }
    entries_.push_back(std::move(entry));
}

void EnvironmentBlock::Append(const std::string& name, const std::string& value) {
    entries_.push_back(CheckedEntry(name, value));
}

void EnvironmentBlock::Remove(const std::string& name) {
    std::erase_if(entries_, [&](const std::string& entry) { return Names(entry, name); });
}

std::vector<char*> EnvironmentBlock::Pointers() {
    std::vector<char*> pointers;
    pointers.reserve(entries_.size() + 1);
    for (auto& entry : entries_) pointers.push_back(entry.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace Platform::Process
