// The naming rule that turns PascalCase member names into snake_case lower-case wire names, usable
// at compile time (wire names are prepared once, in the binary) and at run time (tests, tools).
// Pure functions and constants; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace Platform::Json {

// One algorithm for both uses: emit receives the wire name one character at a time.
// Member names are ASCII; any other byte is "another character" (kept, and it ends a word).
template <class Emit>
constexpr void ApplySnakeCase(std::string_view name, Emit&& emit) {
    enum class State { None, Upper, LowerOrDigit, Space };
    constexpr auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
    constexpr auto isLowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    State state = State::None;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (isUpper(c)) {
            // A run of capitals stays one word, except that its last capital starts the next word
            // when a lower-case letter follows it ("HTTPServer" -> "http_server").
            const bool nextIsLower = i + 1 < name.size() && name[i + 1] >= 'a' && name[i + 1] <= 'z';
            if (state == State::LowerOrDigit || state == State::Space || (state == State::Upper && nextIsLower)) {
                emit('_');
            }
            emit(static_cast<char>(c - 'A' + 'a'));
            state = State::Upper;
        } else if (isLowerOrDigit(c)) {
            if (state == State::Space) emit('_');
            emit(c);
            state = State::LowerOrDigit;
        } else if (c == ' ') {
            if (state != State::None) state = State::Space;
        } else {
            emit(c);
            state = State::None;
        }
    }
}

constexpr std::size_t SnakeCaseLength(std::string_view name) {
    std::size_t length = 0;
    ApplySnakeCase(name, [&](char) { ++length; });
    return length;
}

inline std::string ToSnakeCase(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 4);
    ApplySnakeCase(name, [&](char c) { out.push_back(c); });
    return out;
}

// A string literal usable as a template argument ("AgentId" in Field<&T::AgentId, "AgentId">).
template <std::size_t N>
struct FixedString {
    char Chars[N]{};
    consteval FixedString(const char (&text)[N]) {
        for (std::size_t i = 0; i < N; ++i) Chars[i] = text[i];
    }
    constexpr std::string_view View() const { return {Chars, N - 1}; }
};

// The rule's result for a member name, as one constant per name in static storage.
template <FixedString Name>
struct SnakeCaseOf {
    static constexpr auto Storage = [] {
        std::array<char, SnakeCaseLength(Name.View())> chars{};
        std::size_t at = 0;
        ApplySnakeCase(Name.View(), [&](char c) { chars[at++] = c; });
        return chars;
    }();
    static constexpr std::string_view Value{Storage.data(), Storage.size()};
};

}  // namespace Platform::Json
