// Message templates with named placeholders: "Agent {AgentId} stuck for {Seconds:F1}s".
// Placeholders bind to arguments by position of their first appearance (a repeated name reuses
// its argument); "{{" and "}}" are literal braces; "{Name,8}" pads. Stateless; thread-safe.
#pragma once

#include "platform/log/LogValue.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace Platform::Log {

// A type-erased reference to one argument; valid while the argument lives (never make one from a
// temporary that ends before the rendering).
struct LogArgument {
    using AppendFunction = void (*)(std::string& out, const void* value, std::string_view format);
    const void* Value = nullptr;
    AppendFunction Append = nullptr;
};

template <LogRenderable T>
LogArgument MakeLogArgument(const T& value) noexcept {
    return LogArgument{&value, [](std::string& out, const void* v, std::string_view format) {
                           AppendLogValue(out, *static_cast<const T*>(v), format);
                       }};
}

// Renders the template; a placeholder without an argument stays as written, extra arguments
// are ignored.
std::string RenderMessage(std::string_view messageTemplate, std::span<const LogArgument> arguments);

// The number of distinct placeholder names, or -1 for a malformed template (an unmatched brace).
constexpr int CountPlaceholders(std::string_view messageTemplate) {
    constexpr std::size_t MaxNames = 32;
    std::array<std::string_view, MaxNames> names{};
    int count = 0;
    for (std::size_t i = 0; i < messageTemplate.size(); ++i) {
        char c = messageTemplate[i];
        if (c == '}') {
            if (i + 1 < messageTemplate.size() && messageTemplate[i + 1] == '}') {
                ++i;
                continue;
            }
            return -1;
        }
        if (c != '{') {
            continue;
        }
        if (i + 1 < messageTemplate.size() && messageTemplate[i + 1] == '{') {
            ++i;
            continue;
        }
        auto close = messageTemplate.find('}', i);
        if (close == std::string_view::npos) {
            return -1;
        }
        auto hole = messageTemplate.substr(i + 1, close - i - 1);
        auto nameEnd = hole.find_first_of(",:");
        auto name = hole.substr(0, nameEnd);
        if (name.empty()) {
            return -1;
        }
        bool seen = false;
        for (int k = 0; k < count; ++k) {
            seen = seen || names[static_cast<std::size_t>(k)] == name;
        }
        if (!seen) {
            if (count == static_cast<int>(MaxNames)) {
                return -1;
            }
            names[static_cast<std::size_t>(count++)] = name;
        }
        i = close;
    }
    return count;
}

}  // namespace Platform::Log
