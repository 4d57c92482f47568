// Base64 for terminal chunks. Stateless; safe from any thread.
#include "Velmorant.Cli.Core/Contracts/DaemonMessages.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace Velmorant::Cli::Core {

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two digits of every 12 bits: half the look-ups of one digit at a time, on the path of every
// byte an agent prints.
constexpr auto DigitPairs = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {Alphabet[i >> 6], Alphabet[i & 63]};
    return pairs;
}();

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
    std::string out;
    out.resize((bytes.size() + 2) / 3 * 4);
    char* to = out.data();
    const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    for (; left >= 3; left -= 3, from += 3, to += 4) {
        const std::uint32_t triple = std::uint32_t{from[0]} << 16 | std::uint32_t{from[1]} << 8 | from[2];
        std::memcpy(to, DigitPairs[triple >> 12].data(), 2);
        std::memcpy(to + 2, DigitPairs[triple & 4095].data(), 2);
    }
    if (left > 0) {
        const std::uint32_t triple = std::uint32_t{from[0]} << 16 | (left > 1 ? std::uint32_t{from[1]} << 8 : 0);
        *to++ = Alphabet[triple >> 18 & 63];
        *to++ = Alphabet[triple >> 12 & 63];
        *to++ = left > 1 ? Alphabet[triple >> 6 & 63] : '=';
        *to++ = '=';
    }
    return out;
}

TerminalOutput TerminalOutput::FromChunk(Text agentId, std::string_view chunk) {
    return TerminalOutput{std::move(agentId), EncodeBase64(chunk)};
}

}  // namespace Velmorant::Cli::Core
