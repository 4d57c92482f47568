// Benchmarks of the JSON core beside Boost.JSON doing the same work: reading a ~2 KB object and
// a ~1 MB document (pure token scan and into a tree), and writing a 4096-byte Base64 chunk as a
// string under minimal escaping; and the core alone on ~64 KB of text outside ASCII.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <random>
#include <string>

#include "platform/json/JsonNode.hpp"

namespace {

using namespace Platform::Json;

std::string Base64(std::size_t bytes, std::uint32_t seed) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 rng(seed);
    std::string raw(bytes, '\0');
    for (char& c : raw) c = static_cast<char>(rng());
    std::string out;
    for (std::size_t i = 0; i < raw.size(); i += 3) {
        const std::uint32_t b0 = static_cast<unsigned char>(raw[i]);
        const std::uint32_t b1 = i + 1 < raw.size() ? static_cast<unsigned char>(raw[i + 1]) : 0;
        const std::uint32_t b2 = i + 2 < raw.size() ? static_cast<unsigned char>(raw[i + 2]) : 0;
        const std::uint32_t v = (b0 << 16) | (b1 << 8) | b2;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < raw.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < raw.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

// An agent launch command of about 2 KB: short names, ids, a long prompt, a nested record.
const std::string& SmallDocument() {
    static const std::string text = [] {
        std::string prompt;
        while (prompt.size() < 1500) prompt += "Refactor the session store so that writes are atomic; keep the API. ";
        std::string out;
        JsonWriter w(out);
        w.StartObject();
        w.PropertyNameVerbatim("agent_id");
        w.String("6f1c2a9e-3b7d-4e2a-9c1f-0d8e7b6a5c4d");
        w.PropertyNameVerbatim("repo_path");
        w.String("/home/dev/src/project-with-a-long-name");
        w.PropertyNameVerbatim("prompt");
        w.String(prompt);
        w.PropertyNameVerbatim("vendor");
        w.String("claude");
        w.PropertyNameVerbatim("columns");
        w.Int64(220);
        w.PropertyNameVerbatim("rows");
        w.Int64(50);
        w.PropertyNameVerbatim("skip_permissions");
        w.Bool(false);
        w.PropertyNameVerbatim("review");
        w.StartObject();
        w.PropertyNameVerbatim("pr_number");
        w.Int64(1234);
        w.PropertyNameVerbatim("base_branch");
        w.String("main");
        w.PropertyNameVerbatim("head_sha");
        w.Null();
        w.EndObject();
        w.PropertyNameVerbatim("tags");
        w.StartArray();
        for (int i = 0; i < 8; ++i) w.String("tag-" + std::to_string(i));
        w.EndArray();
        w.EndObject();
        return out;
    }();
    return text;
}

// An evaluation context of about 1 MB: many entries with text, numbers and timestamps.
const std::string& LargeDocument() {
    static const std::string text = [] {
        std::mt19937 rng(7);
        std::string out;
        JsonWriter w(out);
        w.StartObject();
        w.PropertyNameVerbatim("session_id");
        w.String("4c9e2f1a-0b3d-4e5f-8a7b-6c5d4e3f2a1b");
        w.PropertyNameVerbatim("entries");
        w.StartArray();
        int i = 0;
        while (out.size() < 1'000'000) {
            w.StartObject();
            w.PropertyNameVerbatim("sequence");
            w.Int64(i++);
            w.PropertyNameVerbatim("role");
            w.String(i % 3 == 0 ? "assistant" : "user");
            w.PropertyNameVerbatim("timestamp");
            w.String("2025-03-01T09:30:00.1234567+00:00");
            w.PropertyNameVerbatim("content");
            std::string content;
            const int words = 10 + static_cast<int>(rng() % 60);
            for (int k = 0; k < words; ++k) content += k % 7 == 6 ? "line\nbreak \"quoted\" " : "some words here ";
            w.String(content);
            w.PropertyNameVerbatim("tokens");
            w.Int64(static_cast<std::int64_t>(rng() % 5000));
            w.PropertyNameVerbatim("score");
            w.NumberVerbatim("0.875");
            w.PropertyNameVerbatim("tool");
            w.Null();
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
        return out;
    }();
    return text;
}

const std::string& Document(int which) { return which == 0 ? SmallDocument() : LargeDocument(); }

void Label(benchmark::State& state) {
    state.SetLabel(state.range(0) == 0 ? "2KB" : "1MB");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(Document(static_cast<int>(state.range(0))).size()));
}

void OurTokenScan(benchmark::State& state) {
    const std::string& text = Document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        JsonReader reader(text);
        std::size_t tokens = 0;
        while (reader.Read()) ++tokens;
        benchmark::DoNotOptimize(tokens);
    }
    Label(state);
}
BENCHMARK(OurTokenScan)->Arg(0)->Arg(1);

void OurParseToNode(benchmark::State& state) {
    const std::string& text = Document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        JsonNode node = JsonNode::Parse(text);
        benchmark::DoNotOptimize(node);
    }
    Label(state);
}
BENCHMARK(OurParseToNode)->Arg(0)->Arg(1);

void BoostParse(benchmark::State& state) {
    const std::string& text = Document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        boost::json::value value = boost::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    Label(state);
}
BENCHMARK(BoostParse)->Arg(0)->Arg(1);

// Boost at its fastest: one parser reused, values in a monotonic arena.
void BoostParseReusedArena(benchmark::State& state) {
    const std::string& text = Document(static_cast<int>(state.range(0)));
    boost::json::parser parser;
    for (auto _ : state) {
        boost::json::monotonic_resource arena;
        parser.reset(&arena);
        parser.write(text);
        boost::json::value value = parser.release();
        benchmark::DoNotOptimize(value);
    }
    Label(state);
}
BENCHMARK(BoostParseReusedArena)->Arg(0)->Arg(1);

const std::string& Chunk() {
    static const std::string chunk = Base64(4096, 11);
    return chunk;
}

void OurWriteBase64Minimal(benchmark::State& state) {
    const std::string& chunk = Chunk();
    for (auto _ : state) {
        std::string out;
        JsonWriter writer(out, {.Escape = Escaping::Minimal});
        writer.String(chunk);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(OurWriteBase64Minimal);

// About 64 KB of text outside ASCII, as prompts, file names and terminal text hold it: accented
// Latin, CJK, box drawing, an emoji, and one invalid byte per line.
const std::string& Utf8Text() {
    static const std::string text = [] {
        std::string out;
        while (out.size() < 64 * 1024) {
            out +=
                "Gr\xC3\xBC\xC3\x9F"
                "e aus K\xC3\xB6ln \xE2\x80\x94 \xE6\x9D\xB1\xE4\xBA\xAC "
                "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 na\xC3\xAFve caf\xC3\xA9 \xF0\x9F\x9A\x80 "
                "stray \xFF byte\n";
        }
        return out;
    }();
    return text;
}

// The writer's path through multi-byte sequences under both escaping modes (0 Default, 1 Minimal).
void OurWriteUtf8Text(benchmark::State& state) {
    const std::string& text = Utf8Text();
    const Escaping mode = state.range(0) == 0 ? Escaping::Default : Escaping::Minimal;
    for (auto _ : state) {
        std::string out;
        JsonWriter writer(out, {.Escape = mode});
        writer.String(text);
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(state.range(0) == 0 ? "Default" : "Minimal");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(OurWriteUtf8Text)->Arg(0)->Arg(1);

// The reader's check of the same text kept as UTF-8 in the document (the invalid bytes replaced).
void OurTokenScanUtf8Text(benchmark::State& state) {
    static const std::string document = [] {
        std::string out;
        JsonWriter writer(out, {.Escape = Escaping::Minimal});
        writer.StartArray();
        writer.String(Utf8Text());
        writer.EndArray();
        return out;
    }();
    for (auto _ : state) {
        JsonReader reader(document);
        std::size_t tokens = 0;
        while (reader.Read()) ++tokens;
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}
BENCHMARK(OurTokenScanUtf8Text);

void BoostSerializeBase64(benchmark::State& state) {
    const boost::json::value value{boost::json::string(Chunk())};
    for (auto _ : state) {
        std::string out = boost::json::serialize(value);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Chunk().size()));
}
BENCHMARK(BoostSerializeBase64);

}  // namespace

BENCHMARK_MAIN();
