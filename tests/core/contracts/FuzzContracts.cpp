// Fuzz target: any document read as any table entry, under either profile, must either fail with
// a JsonException or write out a form that reads back and writes out identically.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Velmorant.Cli.Core/Contracts/VelmorantJsonContext.hpp"

using Velmorant::Cli::Core::VelmorantJsonContext;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto entries = VelmorantJsonContext::Entries();
    const auto& entry = entries[(data[0] >> 1) % entries.size()];
    const auto& profile = (data[0] & 1) != 0 ? VelmorantJsonContext::HubProfile() : VelmorantJsonContext::OwnProfile();
    const std::string_view json(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string first;
    try {
        first = entry.RoundTrip(profile, json);
    } catch (const Platform::Json::JsonException&) {
        return 0;
    }
    // What the table writes, it reads back to the same value.
    const std::string second = entry.RoundTrip(profile, first);
    if (second != first) std::abort();
    return 0;
}
