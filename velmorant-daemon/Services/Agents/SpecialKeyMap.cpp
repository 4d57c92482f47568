// See SpecialKeyMap.hpp.
#include "velmorant-daemon/Services/Agents/SpecialKeyMap.hpp"

#include <array>

namespace Velmorant::Cli::Daemon::Services {
namespace {

// A lookup scans a constant table of names and returns a view of the matching entry's used bytes.
struct Key {
    std::string_view Name;
    std::array<std::uint8_t, 3> Bytes;
    // Shorter sequences are zero-filled in Bytes, so this says where to stop: 1 for Tab, 3 for
    // ArrowUp.
    std::size_t Length;
};

constexpr Key Keys[] = {
    {"Enter", {0x0D}, 1},
    {"Tab", {0x09}, 1},
    {"Escape", {0x1B}, 1},
    {"CtrlC", {0x03}, 1},
    {"ArrowUp", {0x1B, 0x5B, 0x41}, 3},
    {"ArrowDown", {0x1B, 0x5B, 0x42}, 3},
    {"ShiftTab", {0x1B, 0x5B, 0x5A}, 3},
};

}  // namespace

std::span<const std::uint8_t> SpecialKeyMap::ToBytes(std::string_view key) noexcept {
    // By reference, because the returned span points into the entry; a loop copy would leave it
    // dangling.
    for (const auto& entry : Keys)
        if (entry.Name == key) return {entry.Bytes.data(), entry.Length};
    return {};
}

}  // namespace Velmorant::Cli::Daemon::Services
