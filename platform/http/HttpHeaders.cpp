// Header list operations.
#include "platform/http/HttpHeaders.hpp"

#include "platform/text/Ascii.hpp"

#include <algorithm>
#include <stdexcept>

namespace Platform::Http {
namespace {

// Header injection guard: a CR, LF or NUL inside a name or value would split the message.
void CheckField(std::string_view name, std::string_view value) {
    auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    if (name.empty() || std::any_of(name.begin(), name.end(), bad) ||
        std::any_of(name.begin(), name.end(), [](char c) { return c == ':' || c == ' '; })) {
        throw std::invalid_argument("invalid HTTP header name");
    }
    if (std::any_of(value.begin(), value.end(), bad)) {
        throw std::invalid_argument("invalid HTTP header value for " + std::string(name));
    }
}

}  // namespace

bool HttpHeaders::NameEquals(std::string_view a, std::string_view b) { return Text::EqualsIgnoreCase(a, b); }

void HttpHeaders::Set(std::string_view name, std::string_view value) {
    CheckField(name, value);
    Remove(name);
    fields_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::Add(std::string_view name, std::string_view value) {
    CheckField(name, value);
    fields_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::Remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return NameEquals(f.first, name); });
}

std::optional<std::string> HttpHeaders::TryGet(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (NameEquals(n, name)) {
            return v;
        }
    }
    return std::nullopt;
}

bool HttpHeaders::Contains(std::string_view name) const { return TryGet(name).has_value(); }

}  // namespace Platform::Http
