// Fuzz target: message templates and placeholder values from arbitrary bytes, since argument text
// comes from the server and the agents. Checks that rendering never reads out of bounds and that
// escaped text holds no control characters.
#include "platform/log/MessageTemplate.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Platform::Log;
    if (size < 9) {
        return 0;
    }
    double number = 0;
    std::memcpy(&number, data, sizeof number);
    std::string_view rest(reinterpret_cast<const char*>(data + 8), size - 8);
    auto split = rest.find('\0');
    std::string_view messageTemplate = rest.substr(0, split);
    std::string_view text = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
    auto integer = static_cast<std::int64_t>(number == number && number > -9e18 && number < 9e18 ? number : 0);
    bool positive = integer > 0;
    std::array<LogArgument, 4> arguments{MakeLogArgument(text), MakeLogArgument(number), MakeLogArgument(integer),
                                         MakeLogArgument(positive)};
    auto rendered = RenderMessage(messageTemplate, arguments);
    static_cast<void>(rendered);

    auto escaped = EscapeControlCharacters(text);
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        auto c = static_cast<unsigned char>(escaped[i]);
        if (c < 0x20 || c == 0x7F ||
            (c == 0xC2 && i + 1 < escaped.size() && static_cast<unsigned char>(escaped[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(escaped[i + 1]) <= 0x9F)) {
            std::abort();
        }
    }
    return 0;
}
