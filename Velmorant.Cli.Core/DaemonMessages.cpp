// Base64 for terminal chunks. Stateless; safe from any thread.
#include "Velmorant.Cli.Core/DaemonMessages.hpp"

namespace Velmorant::Cli::Core {

std::string EncodeBase64(std::string_view bytes) {
    static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.resize((bytes.size() + 2) / 3 * 4);
    char* to = out.data();
    const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    for (; left >= 3; left -= 3, from += 3) {
        const std::uint32_t triple = std::uint32_t{from[0]} << 16 | std::uint32_t{from[1]} << 8 | from[2];
        *to++ = Alphabet[triple >> 18 & 63];
        *to++ = Alphabet[triple >> 12 & 63];
        *to++ = Alphabet[triple >> 6 & 63];
        *to++ = Alphabet[triple & 63];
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
