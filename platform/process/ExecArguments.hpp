// The text a program is started with, checked once and laid out as exec wants it (argv).
// An ExecArguments is one owner's; its pointers stay valid while it lives (moves included).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Platform::Process {

// Raises std::invalid_argument ("<what> contains a NUL byte"): exec would cut the text there.
void CheckNoNul(std::string_view text, const char* what);

class ExecArguments {
public:
    // argv[0] is the program. Raises std::invalid_argument for an empty program or a NUL byte in
    // the program or an argument.
    ExecArguments(const std::string& program, const std::vector<std::string>& arguments);

    ExecArguments(ExecArguments&&) noexcept = default;
    ExecArguments& operator=(ExecArguments&&) noexcept = default;
    ExecArguments(const ExecArguments&) = delete;
    ExecArguments& operator=(const ExecArguments&) = delete;

    const char* Program() const noexcept { return pointers_.front(); }
    // Terminated by a null pointer.
    char* const* Argv() const noexcept { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

}  // namespace Platform::Process
