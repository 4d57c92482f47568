// The lenient reading and exact writing of LaunchKind. Stateless; safe from any thread.
#include "Velmorant.Cli.Core/Contracts/AgentCommands.hpp"

#include <charconv>
#include <string>
#include <string_view>

#include "platform/text/Ascii.hpp"

namespace Velmorant::Cli::Core {
namespace {

using Platform::Json::TokenType;
using Platform::Text::EqualsIgnoreCase;
using Platform::Text::Trim;

struct KindName {
    std::string_view Name;
    LaunchKind Value;
};
constexpr KindName KindNames[] = {{"Default", LaunchKind::Default}, {"Review", LaunchKind::Review}};

bool IsSignedDigits(std::string_view text) noexcept {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A piece names a member by its exact spelling, else by the one name equal to it ignoring case.
bool TryName(std::string_view piece, std::int32_t& value) noexcept {
    for (const auto& kind : KindNames) {
        if (piece == kind.Name) {
            value = static_cast<std::int32_t>(kind.Value);
            return true;
        }
    }
    const KindName* found = nullptr;
    for (const auto& kind : KindNames) {
        if (EqualsIgnoreCase(piece, kind.Name)) {
            if (found != nullptr) return false;
            found = &kind;
        }
    }
    if (found == nullptr) return false;
    value = static_cast<std::int32_t>(found->Value);
    return true;
}

bool TryParseText(std::string_view text, std::int32_t& value) noexcept {
    text = Trim(text);
    if (text.empty()) return false;
    if (IsSignedDigits(text)) {
        if (text.front() == '+') text.remove_prefix(1);
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return error == std::errc{} && end == text.data() + text.size();
    }
    std::int32_t combined = 0;
    while (true) {
        const std::size_t comma = text.find(',');
        std::int32_t piece = 0;
        if (!TryName(Trim(text.substr(0, comma)), piece)) return false;
        combined |= piece;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    value = combined;
    return true;
}

}  // namespace

void LaunchKindConverter::Write(Platform::Json::JsonWriter& writer, LaunchKind value) {
    for (const auto& kind : KindNames) {
        if (kind.Value == value) {
            writer.String(kind.Name);
            return;
        }
    }
    writer.Int64(static_cast<std::int32_t>(value));
}

LaunchKind LaunchKindConverter::Read(Platform::Json::ReadContext& context) {
    auto& reader = context.Reader;
    std::int32_t value = 0;
    switch (reader.Token()) {
        case TokenType::Number: {
            // Any 32-bit number is kept, whether or not it names a member.
            const auto digits = reader.NumberText();
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (!reader.NumberIsInteger() || error != std::errc{} || end != digits.data() + digits.size()) {
                reader.ThrowConversionError(TypeName());
            }
            return static_cast<LaunchKind>(value);
        }
        case TokenType::String:
            if (!TryParseText(reader.GetString(), value)) reader.ThrowConversionError(TypeName());
            return static_cast<LaunchKind>(value);
        default:
            reader.ThrowConversionError(TypeName());
    }
}

void LaunchKindConverter::AppendText(std::string& out, LaunchKind value) {
    for (const auto& kind : KindNames) {
        if (kind.Value == value) {
            out += kind.Name;
            return;
        }
    }
    out += std::to_string(static_cast<std::int32_t>(value));
}

}  // namespace Velmorant::Cli::Core
