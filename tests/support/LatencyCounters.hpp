// The latency figures of a bench: the median and 99th percentile of its timings in microseconds,
// as the "p50_us" and "p99_us" counters every latency bench reports (after `prefix`, for a second
// set of timings in one bench). For benches only.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Velmorant::Tests::Support {

// Nothing is reported without timings.
inline void ReportLatencyCounters(benchmark::State& state, std::vector<double> micros, const std::string& prefix = {}) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters[prefix + "p50_us"] = micros[micros.size() / 2];
    state.counters[prefix + "p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

}  // namespace Velmorant::Tests::Support
