// Fuzz target: the strict reader over arbitrary bytes, and for every accepted document a
// write-then-read round trip in each writer mode that must give back the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/json/DateTimeOffset.hpp"
#include "platform/json/JsonNode.hpp"
#include "platform/json/RawJson.hpp"

using namespace Platform::Json;

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

void ScanTokens(std::string_view text) {
    try {
        JsonReader reader(text, {.SkipByteOrderMark = true});
        while (reader.Read()) {
            const TokenType token = reader.Token();
            Require(reader.TokenStart() <= reader.TokenEnd() && reader.TokenEnd() <= text.size());
            if (token == TokenType::String || token == TokenType::PropertyName) (void)reader.GetString();
            if (reader.Depth() == 2) (void)reader.Path();
        }
    } catch (const JsonException&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ScanTokens(text);

    if (const auto stamp = DateTimeOffset::TryParse(text)) {
        const auto again = DateTimeOffset::TryParse(stamp->ToString());
        Require(again && *again == *stamp && again->ToString() == stamp->ToString());
    }

    JsonNode node;
    try {
        node = JsonNode::Parse(text);
    } catch (const JsonException&) {
        return 0;
    }
    for (const WriterOptions options :
         {WriterOptions{Escaping::Default, false}, WriterOptions{Escaping::Minimal, false},
          WriterOptions{Escaping::Minimal, true}}) {
        const std::string written = node.ToJson(options);
        Require(JsonNode::Parse(written) == node);
        // Re-emitting the source text token by token gives the same bytes as writing the tree.
        std::string reemitted;
        JsonWriter writer(reemitted, options);
        RawJson::Parse(text).WriteTo(writer);
        Require(reemitted == written);
    }
    return 0;
}
