// Differential test: our strict reader against Boost.JSON's parser on a corpus of tricky documents
// and on seeded random documents and mutations of them. Both must accept or both refuse, and agree
// on the values; and Boost must read back what our writer makes of each accepted document.
//
// Disagreements by design, and only these, are excluded below:
//  - An exponent beyond Boost's int range (1e2147483648, 0e99999999999): Boost refuses it
//    ("exponent overflow"); the grammar allows any exponent and we keep the digits as read.
//  - Duplicate member names: Boost keeps one member (the last value, at the first position); we
//    keep every member in order. Compared as "last value wins" and the first-occurrence order.
//  - Numbers: Boost holds int64, uint64 or double; we hold the digits. Compared by value (doubles
//    allowing the few ulps by which Boost misrounds long mantissas), magnitudes beyond double range as infinity on both
//    sides.
//  - A zero with an exponent beyond double range (0e826): Boost 1.81 gives NaN (zero times an
//    infinite power of ten); the value is zero, which is what we compare it as.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/json/JsonNode.hpp"

namespace Platform::Json {
namespace {

namespace bj = boost::json;

struct Outcome {
    bool accepted = false;
    std::string error;
};

Outcome ParseOurs(const std::string& text, JsonNode& node) {
    try {
        node = JsonNode::Parse(text);
        return {true, ""};
    } catch (const JsonException& e) {
        return {false, e.what()};
    }
}

Outcome ParseBoost(const std::string& text, bj::value& value, bj::error_code& ec) {
    bj::parse_options options;
    options.max_depth = 64;
    value = bj::parse(text, ec, {}, options);
    return {!ec, ec ? ec.message() : ""};
}

bool NumbersAgree(const std::string& digits, const bj::value& theirs) {
    const bool integer = digits.find_first_of(".eE") == std::string::npos;
    const char* first = digits.data();
    const char* last = first + digits.size();
    if (integer) {
        std::int64_t i = 0;
        if (auto r = std::from_chars(first, last, i); r.ec == std::errc{} && r.ptr == last)
            return theirs.is_int64() && theirs.get_int64() == i;
        std::uint64_t u = 0;
        if (auto r = std::from_chars(first, last, u); r.ec == std::errc{} && r.ptr == last)
            return theirs.is_uint64() && theirs.get_uint64() == u;
    }
    if (!theirs.is_double()) return false;
    const double ours = std::strtod(digits.c_str(), nullptr);
    const double boost = theirs.get_double();
    if (std::isnan(boost)) return ours == 0;  // Boost's 0e826, see above
    if (std::isinf(ours) || std::isinf(boost) || ours == 0 || boost == 0) return ours == boost;
    // Boost 1.81 parses long mantissas with a few ulps of error; strtod rounds correctly.
    return std::fabs(ours - boost) <= std::fabs(ours) * 1e-15;
}

// Empty when equal, else a description of the first difference.
std::string Compare(const JsonNode& ours, const bj::value& theirs, const std::string& path) {
    switch (ours.GetKind()) {
        case JsonNode::Kind::Null:
            return theirs.is_null() ? "" : path + ": null vs " + bj::serialize(theirs);
        case JsonNode::Kind::Bool:
            return theirs.is_bool() && theirs.get_bool() == ours.AsBool() ? "" : path + ": bool differs";
        case JsonNode::Kind::String:
            return theirs.is_string() && std::string_view(theirs.get_string()) == ours.AsString()
                       ? ""
                       : path + ": string differs";
        case JsonNode::Kind::Number:
            return NumbersAgree(ours.AsNumberText(), theirs)
                       ? ""
                       : path + ": number " + ours.AsNumberText() + " vs " + bj::serialize(theirs);
        case JsonNode::Kind::Array: {
            if (!theirs.is_array()) return path + ": not an array in Boost";
            const auto& a = ours.AsArray();
            const auto& b = theirs.get_array();
            if (a.size() != b.size()) return path + ": array sizes differ";
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (auto d = Compare(a[i], b[i], path + "[" + std::to_string(i) + "]"); !d.empty()) return d;
            }
            return "";
        }
        case JsonNode::Kind::Object: {
            if (!theirs.is_object()) return path + ": not an object in Boost";
            const auto& b = theirs.get_object();
            // First-occurrence order of the distinct names, each with its last value.
            std::vector<std::string> names;
            for (const auto& [name, value] : ours.AsObject()) {
                if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
            }
            if (names.size() != b.size()) return path + ": member counts differ";
            std::size_t i = 0;
            for (const auto& member : b) {
                if (std::string_view(member.key()) != names[i]) return path + ": member order differs";
                if (auto d = Compare(*ours.Find(names[i]), member.value(), path + "." + names[i]); !d.empty()) return d;
                ++i;
            }
            return "";
        }
    }
    return "unreachable";
}

// Checks one document; returns a failure description or "".
std::string Check(const std::string& text) {
    JsonNode ours;
    bj::value theirs;
    bj::error_code ec;
    const Outcome a = ParseOurs(text, ours);
    const Outcome b = ParseBoost(text, theirs, ec);
    if (a.accepted && !b.accepted && ec == bj::error::exponent_overflow) return "";  // by design, see above
    if (a.accepted != b.accepted) {
        return std::string(a.accepted ? "we accept, Boost refuses (" + b.error + ")"
                                      : "we refuse (" + a.error + "), Boost accepts");
    }
    if (!a.accepted) return "";
    if (auto d = Compare(ours, theirs, "$"); !d.empty()) return d;
    // What our writer makes of the tree must read back in Boost as the same value, in every mode.
    for (const WriterOptions options :
         {WriterOptions{Escaping::Default, false}, WriterOptions{Escaping::Minimal, true}}) {
        const std::string written = ours.ToJson(options);
        bj::value reread;
        if (!ParseBoost(written, reread, ec).accepted) return "Boost refuses our output " + written;
        if (auto d = Compare(ours, reread, "$"); !d.empty()) return "our output " + written + ": " + d;
    }
    return "";
}

std::string Printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            out += buf;
        }
    }
    return out.size() > 300 ? out.substr(0, 300) + "..." : out;
}

TEST(JsonDifferential, AgreesWithBoostOnTheCorpus) {
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VELMORANT_JSON_CORPUS_DIR)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        const std::string text = buffer.str();
        EXPECT_EQ(Check(text), "") << entry.path().filename() << ": " << Printable(text);
        ++files;
    }
    EXPECT_GT(files, 0);
}

TEST(JsonDifferential, TheExcludedCaseIsTheOnlyOneOfItsKind) {
    // Boost refuses exactly the exponent overflow that we accept; everything around it agrees.
    JsonNode ours;
    bj::value theirs;
    bj::error_code ec;
    EXPECT_TRUE(ParseOurs("1e2147483648", ours).accepted);
    EXPECT_FALSE(ParseBoost("1e2147483648", theirs, ec).accepted);
    EXPECT_EQ(ec, bj::error::exponent_overflow);
    EXPECT_EQ(Check("1e2147483647"), "");
}

// Random documents: valid ones built from a grammar, then mutated byte by byte.
class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    std::string Document() {
        std::string out;
        Blank(out);
        Value(out, 0);
        Blank(out);
        return out;
    }

    std::string Mutate(std::string text) {
        static constexpr char bytes[] =
            "{}[],:\"\\ 0123456789eE.+-tfnul/*\x00\x1F\x7F"
            "\x80\xBF\xC2\xC3\xE2\xED\xF0\xF4\xFF\xEF\xBB";
        static const std::string interesting(bytes, sizeof bytes - 1);
        const int edits = 1 + Pick(3);
        for (int i = 0; i < edits; ++i) {
            const std::size_t at = text.empty() ? 0 : static_cast<std::size_t>(Pick(static_cast<int>(text.size())));
            const char c = interesting[static_cast<std::size_t>(Pick(static_cast<int>(interesting.size())))];
            switch (Pick(5)) {
                case 0:
                    if (!text.empty()) text.erase(at, 1);
                    break;
                case 1:
                    text.insert(at, 1, c);
                    break;
                case 2:
                    if (!text.empty()) text[at] = c;
                    break;
                case 3:
                    text.resize(at);
                    break;
                default:
                    if (!text.empty()) {
                        const std::size_t n = 1 + static_cast<std::size_t>(Pick(8));
                        text.insert(at, text.substr(at, n));
                    }
                    break;
            }
        }
        return text;
    }

private:
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    void Blank(std::string& out) {
        static const char* blanks[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
        out += blanks[Pick(7)];
    }

    void Value(std::string& out, int depth) {
        const int kind = depth > 5 ? 2 + Pick(5) : Pick(8);
        switch (kind) {
            case 0:
            case 7: {
                out += '{';
                const int n = Pick(5);
                for (int i = 0; i < n; ++i) {
                    if (i) out += ',';
                    Blank(out);
                    String(out);
                    Blank(out);
                    out += ':';
                    Blank(out);
                    Value(out, depth + 1);
                    Blank(out);
                }
                out += '}';
                break;
            }
            case 1: {
                out += '[';
                const int n = Pick(5);
                for (int i = 0; i < n; ++i) {
                    if (i) out += ',';
                    Blank(out);
                    Value(out, depth + 1);
                    Blank(out);
                }
                out += ']';
                break;
            }
            case 2:
            case 3:
                String(out);
                break;
            case 4:
            case 5:
                Number(out);
                break;
            default: {
                static const char* literals[] = {"true", "false", "null"};
                out += literals[Pick(3)];
            }
        }
    }

    void Digits(std::string& out, int max) {
        const int n = 1 + Pick(max);
        for (int i = 0; i < n; ++i) out += static_cast<char>('0' + Pick(10));
    }

    void Number(std::string& out) {
        if (Pick(3) == 0) out += '-';
        if (Pick(4) == 0) {
            out += '0';
        } else {
            out += static_cast<char>('1' + Pick(9));
            if (Pick(2)) Digits(out, Pick(4) == 0 ? 25 : 5);
        }
        if (Pick(3) == 0) {
            out += '.';
            Digits(out, 20);
        }
        if (Pick(4) == 0) {
            out += "eE"[Pick(2)];
            if (Pick(2)) out += "+-"[Pick(2)];
            Digits(out, 3);
        }
    }

    void String(std::string& out) {
        static const char* pieces[] = {"a",
                                       "Z",
                                       " ",
                                       "0",
                                       "<",
                                       "&",
                                       "'",
                                       "+",
                                       "/",
                                       "\x7F",
                                       "\xC3\xA9",
                                       "\xE4\xB8\xAD",
                                       "\xF0\x9F\x98\x80",
                                       "\xEF\xBF\xBD",
                                       "\xE2\x80\xA8",
                                       "\\\"",
                                       "\\\\",
                                       "\\/",
                                       "\\b",
                                       "\\f",
                                       "\\n",
                                       "\\r",
                                       "\\t",
                                       "\\u0041",
                                       "\\u00e9",
                                       "\\u0000",
                                       "\\u20AC",
                                       "\\uD83D\\uDE00",
                                       "\\udbff\\udfff",
                                       "\\uFFFF"};
        out += '"';
        const int n = Pick(4) == 0 ? 20 + Pick(40) : Pick(6);
        for (int i = 0; i < n; ++i) out += pieces[Pick(static_cast<int>(std::size(pieces)))];
        out += '"';
    }

    std::mt19937 rng_;
};

TEST(JsonDifferential, AgreesWithBoostOnGeneratedDocumentsAndMutations) {
    Generator generator(20250301);
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string valid = generator.Document();
        ASSERT_EQ(Check(valid), "") << Printable(valid);
        for (int m = 0; m < 8; ++m) {
            const std::string mutated = generator.Mutate(valid);
            ASSERT_EQ(Check(mutated), "") << Printable(mutated);
            JsonNode node;
            (ParseOurs(mutated, node).accepted ? accepted : refused)++;
        }
    }
    // The mutations must exercise both sides, or the comparison proves little.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(refused, 1000);
}

TEST(JsonDifferential, AgreesWithBoostOnDeepNesting) {
    for (int depth = 60; depth <= 70; ++depth) {
        const std::string arrays =
            std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
        EXPECT_EQ(Check(arrays), "") << depth;
        std::string objects;
        for (int i = 0; i < depth; ++i) objects += "{\"k\":";
        objects += "0";
        objects += std::string(static_cast<std::size_t>(depth), '}');
        EXPECT_EQ(Check(objects), "") << depth;
    }
}

}  // namespace
}  // namespace Platform::Json
