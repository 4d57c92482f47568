// The vendor names the server sends and the daemon announces, and what differs between their
// agent programs outside the launchers (the shape of a permission hook's answer). The one place
// that spells a vendor; everything else asks here or asks a launcher.
#pragma once

#include <optional>
#include <string_view>

namespace Velmorant::Cli::Daemon::Services::Vendors {

inline constexpr std::string_view Claude = "claude";
inline constexpr std::string_view Codex = "codex";
// In ordinal order, as the daemon announces them.
inline constexpr std::string_view Known[] = {Claude, Codex};

constexpr bool IsKnown(std::string_view vendor) {
    for (const auto known : Known) {
        if (vendor == known) return true;
    }
    return false;
}

// How a permission hook's answer is shaped for that vendor's program: with the permission updates
// it may apply, or with the decision alone.
enum class HookAnswerShape { WithUpdates, DecisionOnly };

constexpr std::optional<HookAnswerShape> HookAnswerShapeOf(std::string_view vendor) {
    if (vendor == Claude) return HookAnswerShape::WithUpdates;
    if (vendor == Codex) return HookAnswerShape::DecisionOnly;
    return std::nullopt;
}

}  // namespace Velmorant::Cli::Daemon::Services::Vendors
