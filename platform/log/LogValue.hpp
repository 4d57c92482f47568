// How placeholder arguments are rendered: null as "(null)", booleans as "True"/"False", numbers
// with optional specifiers ("F1", "D3", "X"), text with its control characters escaped.
// Stateless; thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace Platform::Log {

inline constexpr std::string_view NullText = "(null)";

// Every text argument is escaped, whatever its origin, so no caller can forget it for text that
// came from the server or an agent; the template and the attached error are not arguments.

// C0 controls, DEL and C1 controls become \n, \r, \t or \u00XX; everything else is kept.
std::string EscapeControlCharacters(std::string_view text);
void AppendEscaped(std::string& out, std::string_view text);

void AppendLogValue(std::string& out, std::string_view value, std::string_view format);
void AppendLogValue(std::string& out, const char* value, std::string_view format);
void AppendLogValue(std::string& out, bool value, std::string_view format);
void AppendLogValue(std::string& out, char value, std::string_view format);
void AppendLogValue(std::string& out, std::int64_t value, std::string_view format);
void AppendLogValue(std::string& out, std::uint64_t value, std::string_view format);
void AppendLogValue(std::string& out, double value, std::string_view format);
void AppendLogValue(std::string& out, std::nullptr_t, std::string_view format);

inline void AppendLogValue(std::string& out, const std::string& value, std::string_view format) {
    AppendLogValue(out, std::string_view(value), format);
}

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void AppendLogValue(std::string& out, T value,
                                                                               std::string_view format) {
    if constexpr (std::is_signed_v<T>) {
        AppendLogValue(out, static_cast<std::int64_t>(value), format);
    } else {
        AppendLogValue(out, static_cast<std::uint64_t>(value), format);
    }
}

inline void AppendLogValue(std::string& out, float value, std::string_view format) {
    AppendLogValue(out, static_cast<double>(value), format);
}

template <typename T>
void AppendLogValue(std::string& out, const std::optional<T>& value, std::string_view format) {
    if (value) {
        AppendLogValue(out, *value, format);
    } else {
        out += NullText;
    }
}

template <typename T>
concept LogRenderable = requires(std::string& out, const T& value, std::string_view format) {
    AppendLogValue(out, value, format);
};

}  // namespace Platform::Log
