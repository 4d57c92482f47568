// Template rendering at log time (only for entries some provider will write).
#include "platform/log/MessageTemplate.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace Platform::Log {

std::string RenderMessage(std::string_view messageTemplate, std::span<const LogArgument> arguments) {
    std::string out;
    out.reserve(messageTemplate.size() + 16 * arguments.size());
    std::vector<std::string_view> names;
    std::string rendered;
    for (std::size_t i = 0; i < messageTemplate.size(); ++i) {
        char c = messageTemplate[i];
        bool doubled = i + 1 < messageTemplate.size() && messageTemplate[i + 1] == c;
        if ((c == '{' || c == '}') && doubled) {
            out += c;
            ++i;
            continue;
        }
        auto close = c == '{' ? messageTemplate.find('}', i) : std::string_view::npos;
        if (close == std::string_view::npos) {
            out += c;
            continue;
        }
        auto hole = messageTemplate.substr(i + 1, close - i - 1);
        auto nameEnd = hole.find_first_of(",:");
        auto name = hole.substr(0, nameEnd);
        std::string_view alignment;
        std::string_view format;
        if (nameEnd != std::string_view::npos) {
            auto rest = hole.substr(nameEnd);
            auto colon = rest.find(':');
            if (rest.front() == ',') {
                alignment = rest.substr(1, colon == std::string_view::npos ? std::string_view::npos : colon - 1);
            }
            if (colon != std::string_view::npos) {
                format = rest.substr(colon + 1);
            }
        }
        std::size_t index = 0;
        while (index < names.size() && names[index] != name) {
            ++index;
        }
        if (index == names.size()) {
            names.push_back(name);
        }
        if (name.empty() || index >= arguments.size()) {
            out.append(messageTemplate.substr(i, close - i + 1));
            i = close;
            continue;
        }
        rendered.clear();
        arguments[index].Append(rendered, arguments[index].Value, format);
        int width = 0;
        if (!alignment.empty()) {
            auto trimmed = alignment;
            while (!trimmed.empty() && trimmed.front() == ' ') {
                trimmed.remove_prefix(1);
            }
            std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), width);
        }
        // A width is a layout hint; a huge one would only allocate.
        constexpr int MaxWidth = 1024;
        width = std::clamp(width, -MaxWidth, MaxWidth);
        auto padding = static_cast<std::size_t>(width < 0 ? -width : width);
        if (width > 0 && rendered.size() < padding) {
            out.append(padding - rendered.size(), ' ');
        }
        out += rendered;
        if (width < 0 && rendered.size() < padding) {
            out.append(padding - rendered.size(), ' ');
        }
        i = close;
    }
    return out;
}

}  // namespace Platform::Log
