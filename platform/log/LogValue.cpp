// Rendering of placeholder values.
#include "platform/log/LogValue.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace Platform::Log {

namespace {

// "F2" -> ('F', 2); "" -> ('\0', -1); a letter alone -> (letter, -1).
struct NumberFormat {
    char Kind = '\0';
    int Precision = -1;
};

NumberFormat ParseNumberFormat(std::string_view format) {
    NumberFormat parsed;
    if (format.empty()) {
        return parsed;
    }
    parsed.Kind = static_cast<char>(std::toupper(static_cast<unsigned char>(format.front())));
    auto digits = format.substr(1);
    if (!digits.empty()) {
        int precision = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), precision);
        if (ec == std::errc{} && end == digits.data() + digits.size() && precision <= 99) {
            parsed.Precision = precision;
        } else {
            parsed.Kind = '?';
        }
    }
    return parsed;
}

void AppendShortestDouble(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-\u221E" : "\u221E";
        return;
    }
    // The shortest digits that read back as the same value, written in plain notation for
    // exponents from -5 to 14 and as "1.5E+15" / "1E-07" outside that range.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    auto e = text.find('e');
    auto mantissa = text.substr(0, e);
    int exponent = 0;
    auto exponentText = text.substr(e + 1);
    if (!exponentText.empty() && exponentText.front() == '+') {
        exponentText.remove_prefix(1);
    }
    std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
    bool negative = !mantissa.empty() && mantissa.front() == '-';
    if (negative) {
        mantissa.remove_prefix(1);
        out += '-';
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') {
            digits += c;
        }
    }
    if (exponent < -5 || exponent >= 15) {
        out += digits.front();
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += fmt::format("E{}{:02}", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
        return;
    }
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return;
    }
    auto integerDigits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integerDigits) {
        out += digits;
        out.append(integerDigits - digits.size(), '0');
        return;
    }
    out.append(digits, 0, integerDigits);
    out += '.';
    out.append(digits, integerDigits);
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{:04X}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 controls (U+0080 to U+009F) include CSI, which terminals obey like ESC [.
            out += fmt::format("\\u{:04X}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
}

std::string EscapeControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendEscaped(out, text);
    return out;
}

void AppendLogValue(std::string& out, std::string_view value, std::string_view) { AppendEscaped(out, value); }

void AppendLogValue(std::string& out, const char* value, std::string_view format) {
    if (value == nullptr) {
        out += NullText;
        return;
    }
    AppendLogValue(out, std::string_view(value), format);
}

void AppendLogValue(std::string& out, bool value, std::string_view) { out += value ? "True" : "False"; }

void AppendLogValue(std::string& out, char value, std::string_view format) {
    AppendLogValue(out, std::string_view(&value, 1), format);
}

namespace {

void AppendInteger(std::string& out, bool negative, std::uint64_t magnitude, std::string_view format) {
    auto spec = ParseNumberFormat(format);
    if (negative && spec.Kind != 'X') {
        out += '-';
    }
    switch (spec.Kind) {
        case 'D':
            out += fmt::format("{:0{}}", magnitude, std::max(spec.Precision, 1));
            return;
        case 'F': {
            out += fmt::format("{}", magnitude);
            auto decimals = spec.Precision < 0 ? 2 : spec.Precision;
            if (decimals > 0) {
                out += '.';
                out.append(static_cast<std::size_t>(decimals), '0');
            }
            return;
        }
        case 'X': {
            // Two's complement, as a hexadecimal rendering of a negative number shows it.
            auto bits = negative ? 0 - magnitude : magnitude;
            out += fmt::format("{:0{}X}", bits, std::max(spec.Precision, 1));
            return;
        }
        default:
            out += fmt::format("{}", magnitude);
    }
}

}  // namespace

void AppendLogValue(std::string& out, std::int64_t value, std::string_view format) {
    auto magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    AppendInteger(out, value < 0, magnitude, format);
}

void AppendLogValue(std::string& out, std::uint64_t value, std::string_view format) {
    AppendInteger(out, false, value, format);
}

namespace {

// Fixed-point with `decimals` digits, rounding an exact tie away from zero (2.25 -> "2.3"), as the
// system's number formatting does; printf would round it to even.
void AppendFixed(std::string& out, double value, int decimals) {
    // Every double has a finite decimal expansion of at most 1074 fractional digits.
    static constexpr int ExactDigits = 1100;
    std::string exact(ExactDigits + 320, '\0');
    auto [end, ec] = std::to_chars(exact.data(), exact.data() + exact.size(), std::fabs(value),
                                   std::chars_format::fixed, ExactDigits);
    exact.resize(static_cast<std::size_t>(end - exact.data()));
    auto point = exact.find('.');
    auto cut = point + 1 + static_cast<std::size_t>(decimals);
    bool roundUp = exact[cut] >= '5';
    std::string digits = exact.substr(0, decimals == 0 ? point : cut);
    if (roundUp) {
        auto i = digits.size();
        for (;;) {
            if (i == 0) {
                digits.insert(digits.begin(), '1');
                break;
            }
            --i;
            if (digits[i] == '.') {
                continue;
            }
            if (digits[i] == '9') {
                digits[i] = '0';
                continue;
            }
            ++digits[i];
            break;
        }
    }
    if (std::signbit(value) && digits.find_first_not_of("0.") != std::string::npos) {
        out += '-';
    }
    out += digits;
}

}  // namespace

void AppendLogValue(std::string& out, double value, std::string_view format) {
    auto spec = ParseNumberFormat(format);
    if (spec.Kind == 'F' && std::isfinite(value)) {
        AppendFixed(out, value, spec.Precision < 0 ? 2 : spec.Precision);
        return;
    }
    AppendShortestDouble(out, value);
}

void AppendLogValue(std::string& out, std::nullptr_t, std::string_view) { out += NullText; }

}  // namespace Platform::Log
