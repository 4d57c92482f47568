// See ExecArguments.hpp.
#include "platform/process/ExecArguments.hpp"

#include <stdexcept>

namespace Platform::Process {

void CheckNoNul(std::string_view text, const char* what) {
    if (text.find('\0') != std::string_view::npos)
        throw std::invalid_argument(std::string(what) + " contains a NUL byte");
}

ExecArguments::ExecArguments(const std::string& program, const std::vector<std::string>& arguments) {
    if (program.empty()) throw std::invalid_argument("no program to start");
    CheckNoNul(program, "the program name");
    for (const auto& argument : arguments) CheckNoNul(argument, "an argument");
    texts_.reserve(arguments.size() + 1);
    texts_.push_back(program);
    texts_.insert(texts_.end(), arguments.begin(), arguments.end());
    // The strings' buffers never move again: texts_ is complete, and a move of the vector keeps them.
    pointers_.reserve(texts_.size() + 1);
    for (auto& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
}

}  // namespace Platform::Process
