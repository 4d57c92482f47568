// The bytes a terminal expects for the server's names of special keys.
// A constant table; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace Velmorant::Cli::Daemon::Services {

class SpecialKeyMap {
public:
    // Exact, case-sensitive names; an unknown name gives the empty sequence. The bytes are static.
    static std::span<const std::uint8_t> ToBytes(std::string_view key) noexcept;
};

}  // namespace Velmorant::Cli::Daemon::Services
