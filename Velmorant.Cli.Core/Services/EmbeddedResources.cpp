// Lookup over the generated resource table (constant data, no initialisation order to race).
#include "Velmorant.Cli.Core/Services/EmbeddedResources.hpp"

#include <cstddef>
#include <stdexcept>
#include <utility>

namespace Velmorant::Cli::Core {

namespace EmbeddedData {
extern const std::pair<std::string_view, std::string_view> Table[];
extern const std::size_t TableSize;
}  // namespace EmbeddedData

namespace {
constexpr std::string_view ResourcePrefix = "Velmorant.Cli.Core.Resources.";
constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
}  // namespace

std::string EmbeddedResources::Load(std::string_view fileName) {
    std::string fullName(ResourcePrefix);
    fullName.append(fileName);
    for (std::size_t i = 0; i < EmbeddedData::TableSize; ++i) {
        const auto& [name, bytes] = EmbeddedData::Table[i];
        if (name == fullName) {
            std::string_view text = bytes;
            if (text.starts_with(ByteOrderMark)) {
                text.remove_prefix(ByteOrderMark.size());
            }
            return std::string(text);
        }
    }
    throw std::logic_error("Embedded resource '" + fullName + "' not found");
}

}  // namespace Velmorant::Cli::Core
