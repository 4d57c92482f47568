// Contract reads and writes beside the same work done by Boost.JSON (parse to a value tree,
// serialize an object with the same members).
#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <string>

#include "Velmorant.Cli.Core/Contracts/VelmorantJsonContext.hpp"

namespace {

using namespace Velmorant::Cli::Core;

std::string Chunk4096() {
    std::string chunk(4096, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return chunk;
}

// About 2 KB: a long prompt with escapes, tool and attachment lists and a review.
std::string LaunchCommandJson() {
    std::string prompt;
    while (prompt.size() < 1400) prompt += "Fix the failing test in src/parser.cpp \\\"quoted\\\" and report.\\n";
    std::string json = R"({"agent_id":"7f9c2ba4e88f827d616045507605853e","prompt":")" + prompt +
                       R"(","model":"claude-sonnet-4","effort":"high","repo_path":"/home/dev/src/project","tools":[)";
    for (int i = 0; i < 20; ++i) json += (i ? ",\"" : "\"") + std::string("Tool") + std::to_string(i) + "(*)\"";
    json += R"(],"attachment_ids":["a1","a2","a3"],"vendor":"claude","kind":"Review",)"
            R"("review":{"owner":"octo","repo":"project","pr_number":1234},"base_ref":null})";
    return json;
}

// About 1 MB of trace entries with the members the server adds.
std::string EvalContextJson() {
    std::string json = R"({"session_id":"s-1","session_chain":["s-0","s-1"],"trace":[)";
    for (int i = 0; json.size() < 1'000'000; ++i) {
        if (i) json += ',';
        json +=
            R"({"kind":"tool_result","timestamp":"2025-03-01T09:30:00.1234567+00:00","call_id":"c)" +
            std::to_string(i) +
            R"(","output":"total 48\ndrwxr-xr-x  5 dev dev 4096 Mar  1 09:30 src\n-rw-r--r--  1 dev dev  812 README.md",)"
            R"("is_error":false,"text":"Listing the folder to find the parser sources before editing them.","tool":"Bash"})";
    }
    json +=
        R"(],"compaction":{"threshold_bytes":4096,"entries":1,"tool_results_total":9,"tool_results_truncated":2,"bytes_saved":123456}})";
    return json;
}

void BM_Contract_WriteTerminalOutputHub(benchmark::State& state) {
    const auto record = TerminalOutput::FromChunk("7f9c2ba4e88f827d616045507605853e", Chunk4096());
    const auto contract = VelmorantJsonContext::Hub().TerminalOutput();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto json = contract.Serialize(record);
        bytes += json.size();
        benchmark::DoNotOptimize(json);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Contract_WriteTerminalOutputHub);

void BM_Boost_SerializeTerminalOutput(benchmark::State& state) {
    const auto record = TerminalOutput::FromChunk("7f9c2ba4e88f827d616045507605853e", Chunk4096());
    boost::json::object object;
    object["agent_id"] = *record.AgentId;
    object["base64_data"] = *record.Base64Data;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto json = boost::json::serialize(object);
        bytes += json.size();
        benchmark::DoNotOptimize(json);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Boost_SerializeTerminalOutput);

// With the Base64 encoding of the chunk, as the daemon does it per chunk.
void BM_Contract_EncodeAndWriteTerminalOutputHub(benchmark::State& state) {
    const auto chunk = Chunk4096();
    const auto contract = VelmorantJsonContext::Hub().TerminalOutput();
    for (auto _ : state) {
        auto json = contract.Serialize(TerminalOutput::FromChunk("7f9c2ba4e88f827d616045507605853e", chunk));
        benchmark::DoNotOptimize(json);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_Contract_EncodeAndWriteTerminalOutputHub);

// One document read through its contract, and the same document parsed by Boost.JSON.
template <class Contract>
void ReadEach(benchmark::State& state, const std::string& json, const Contract& contract) {
    for (auto _ : state) {
        auto record = contract.Deserialize(json);
        benchmark::DoNotOptimize(record);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
    state.counters["doc_bytes"] = static_cast<double>(json.size());
}

void ParseEach(benchmark::State& state, const std::string& json) {
    for (auto _ : state) {
        auto value = boost::json::parse(json);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

void BM_Contract_ReadLaunchAgentCommandHub(benchmark::State& state) {
    ReadEach(state, LaunchCommandJson(), VelmorantJsonContext::Hub().LaunchAgentCommand());
}
BENCHMARK(BM_Contract_ReadLaunchAgentCommandHub);

void BM_Boost_ParseLaunchAgentCommand(benchmark::State& state) { ParseEach(state, LaunchCommandJson()); }
BENCHMARK(BM_Boost_ParseLaunchAgentCommand);

void BM_Contract_ReadEvalContextResult(benchmark::State& state) {
    ReadEach(state, EvalContextJson(), VelmorantJsonContext::Default().EvalContextResult());
}
BENCHMARK(BM_Contract_ReadEvalContextResult)->Unit(benchmark::kMillisecond);

void BM_Boost_ParseEvalContextResult(benchmark::State& state) { ParseEach(state, EvalContextJson()); }
BENCHMARK(BM_Boost_ParseEvalContextResult)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
