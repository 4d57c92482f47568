// Attachment file names from Content-Disposition, made safe; see AttachmentFileName.hpp.
#include "velmorant-daemon/Services/Attachments/AttachmentFileName.hpp"

#include <stdexcept>
#include <vector>

#include "platform/text/Ascii.hpp"
#include "platform/text/Utf8.hpp"

namespace Velmorant::Cli::Daemon::Services::AttachmentFileName {

namespace {

using Platform::Text::DecodeUtf8;
using Platform::Text::EqualsIgnoreCase;
using Platform::Text::IsValidUtf8;
using Platform::Text::Trim;

constexpr std::string_view OptionalWhiteSpace = " \t";

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string Latin1ToUtf8(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// RFC 8187 ext-value: charset "'" [language] "'" percent-encoded bytes.
std::optional<std::string> DecodeExtendedValue(std::string_view value) {
    const auto firstQuote = value.find('\'');
    if (firstQuote == std::string_view::npos) return std::nullopt;
    const auto secondQuote = value.find('\'', firstQuote + 1);
    if (secondQuote == std::string_view::npos) return std::nullopt;
    const auto charset = Trim(value.substr(0, firstQuote));
    auto bytes = PercentDecode(value.substr(secondQuote + 1));
    if (!bytes) return std::nullopt;
    if (EqualsIgnoreCase(charset, "UTF-8")) {
        if (!IsValidUtf8(*bytes)) return std::nullopt;
        return bytes;
    }
    if (EqualsIgnoreCase(charset, "ISO-8859-1")) return Latin1ToUtf8(*bytes);
    return std::nullopt;
}

struct Parameter {
    std::string Name;  // lower case
    std::string Value;
};

// The parameters after the disposition type, quoted-strings unescaped. Lenient: a malformed
// parameter is passed over, an unterminated quoted-string runs to the end.
std::vector<Parameter> ParseParameters(std::string_view header) {
    std::vector<Parameter> parameters;
    std::size_t at = header.find(';');
    while (at != std::string_view::npos && at < header.size()) {
        ++at;  // past ';'
        const auto equals = header.find_first_of("=;", at);
        if (equals == std::string_view::npos) break;
        if (header[equals] == ';') {
            at = equals;
            continue;
        }
        Parameter parameter{Platform::Text::ToLower(Trim(header.substr(at, equals - at))), {}};
        at = header.find_first_not_of(OptionalWhiteSpace, equals + 1);
        if (at == std::string_view::npos) at = header.size();
        if (at < header.size() && header[at] == '"') {
            for (++at; at < header.size() && header[at] != '"'; ++at) {
                if (header[at] == '\\' && at + 1 < header.size()) ++at;
                parameter.Value += header[at];
            }
            at = header.find(';', at);
        } else {
            const auto end = header.find(';', at);
            parameter.Value = std::string(Trim(header.substr(at, end == std::string_view::npos ? end : end - at)));
            at = end;
        }
        parameters.push_back(std::move(parameter));
    }
    return parameters;
}

}  // namespace

std::optional<std::string> FromContentDisposition(std::string_view header) {
    std::optional<std::string> extended;
    std::optional<std::string> plain;
    for (auto& parameter : ParseParameters(header)) {
        if (parameter.Name == "filename*" && !extended) {
            extended = DecodeExtendedValue(parameter.Value);
            if (extended && extended->empty()) extended.reset();
        } else if (parameter.Name == "filename" && !plain) {
            std::string_view value = parameter.Value;
            while (!value.empty() && value.front() == '"') value.remove_prefix(1);
            while (!value.empty() && value.back() == '"') value.remove_suffix(1);
            plain = std::string(value);
        }
    }
    if (extended) return extended;
    return plain;
}

std::string StripControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t codePoint = 0;
        const auto length = DecodeUtf8(text, i, codePoint);
        if (length == 0) {
            ++i;
            continue;
        }
        // The bidirectional embeddings and overrides (U+202A to U+202E) and isolates (U+2066 to
        // U+2069) reorder what follows them: "invoice<RLO>fdp.exe" displays as "invoiceexe.pdf".
        const bool control = codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F) ||
                             (codePoint >= 0x202A && codePoint <= 0x202E) ||
                             (codePoint >= 0x2066 && codePoint <= 0x2069);
        if (!control) out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

std::string DefaultFor(std::string_view id) {
    if (id.size() < 8) {
        throw std::invalid_argument("The attachment id \"" + StripControlCharacters(id) +
                                    "\" is too short for a default file name.");
    }
    return "attachment-" + std::string(id.substr(0, 8));
}

std::string Choose(std::optional<std::string_view> contentDisposition, std::string_view id) {
    std::optional<std::string> name;
    if (contentDisposition) name = FromContentDisposition(*contentDisposition);
    std::string chosen = name ? StripControlCharacters(*name) : std::string();
    if (const auto slash = chosen.rfind('/'); slash != std::string::npos) chosen.erase(0, slash + 1);
    if (Trim(chosen).empty()) chosen = StripControlCharacters(DefaultFor(id));
    return chosen;
}

bool WouldEscape(std::string_view name) {
    return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
           name.find('\0') != std::string_view::npos;
}

std::string Numbered(std::string_view name, int n) {
    const auto dot = name.rfind('.');
    const bool hasExtension = dot != std::string_view::npos && dot + 1 < name.size();
    const auto base = hasExtension ? name.substr(0, dot) : name;
    const auto extension = hasExtension ? name.substr(dot) : std::string_view();
    return std::string(base) + "-" + std::to_string(n) + std::string(extension);
}

std::string StatusName(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "SwitchingProtocols";
        case 102:
            return "Processing";
        case 103:
            return "EarlyHints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "NonAuthoritativeInformation";
        case 204:
            return "NoContent";
        case 205:
            return "ResetContent";
        case 206:
            return "PartialContent";
        case 207:
            return "MultiStatus";
        case 208:
            return "AlreadyReported";
        case 226:
            return "IMUsed";
        case 300:
            return "MultipleChoices";
        case 301:
            return "MovedPermanently";
        case 302:
            return "Found";
        case 303:
            return "SeeOther";
        case 304:
            return "NotModified";
        case 305:
            return "UseProxy";
        case 306:
            return "Unused";
        case 307:
            return "TemporaryRedirect";
        case 308:
            return "PermanentRedirect";
        case 400:
            return "BadRequest";
        case 401:
            return "Unauthorized";
        case 402:
            return "PaymentRequired";
        case 403:
            return "Forbidden";
        case 404:
            return "NotFound";
        case 405:
            return "MethodNotAllowed";
        case 406:
            return "NotAcceptable";
        case 407:
            return "ProxyAuthenticationRequired";
        case 408:
            return "RequestTimeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "LengthRequired";
        case 412:
            return "PreconditionFailed";
        case 413:
            return "RequestEntityTooLarge";
        case 414:
            return "RequestUriTooLong";
        case 415:
            return "UnsupportedMediaType";
        case 416:
            return "RequestedRangeNotSatisfiable";
        case 417:
            return "ExpectationFailed";
        case 421:
            return "MisdirectedRequest";
        case 422:
            return "UnprocessableEntity";
        case 423:
            return "Locked";
        case 424:
            return "FailedDependency";
        case 426:
            return "UpgradeRequired";
        case 428:
            return "PreconditionRequired";
        case 429:
            return "TooManyRequests";
        case 431:
            return "RequestHeaderFieldsTooLarge";
        case 451:
            return "UnavailableForLegalReasons";
        case 500:
            return "InternalServerError";
        case 501:
            return "NotImplemented";
        case 502:
            return "BadGateway";
        case 503:
            return "ServiceUnavailable";
        case 504:
            return "GatewayTimeout";
        case 505:
            return "HttpVersionNotSupported";
        case 506:
            return "VariantAlsoNegotiates";
        case 507:
            return "InsufficientStorage";
        case 508:
            return "LoopDetected";
        case 510:
            return "NotExtended";
        case 511:
            return "NetworkAuthenticationRequired";
        default:
            return std::to_string(status);
    }
}

}  // namespace Velmorant::Cli::Daemon::Services::AttachmentFileName
