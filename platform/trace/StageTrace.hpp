// StageTrace: monotonic timestamps of named stages, for the trace build that finds where a latency
// goes (VELMORANT_STAGE_TRACE, a CMake option set only by the bench-trace preset). Without it
// VELMORANT_STAGE expands to nothing, so no other build pays for a stage point.
// Thread-safe: a mark claims its slot with one atomic increment; the record is written out once,
// when the process ends, to the file named by VELMORANT_STAGE_TRACE_FILE (as "<ns> <stage>" lines).
#pragma once

#if defined(VELMORANT_STAGE_TRACE)

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace Platform::Trace {

class StageTrace {
public:
    // Enough for minutes of keystrokes; marks beyond it are dropped rather than wrap over the start.
    static constexpr std::size_t Capacity = std::size_t{1} << 20;

    static StageTrace& Instance() {
        static StageTrace trace;
        return trace;
    }

    // `stage` must be a string literal: only its address is kept.
    void Mark(const char* stage) noexcept {
        const auto slot = next_.fetch_add(1, std::memory_order_relaxed);
        if (slot >= Capacity) return;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        entries_[slot] = {static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec, stage};
    }

    StageTrace(const StageTrace&) = delete;
    StageTrace& operator=(const StageTrace&) = delete;

private:
    struct Entry {
        std::int64_t Nanoseconds = 0;
        const char* Stage = nullptr;
    };

    StageTrace() : entries_(std::make_unique<Entry[]>(Capacity)) {}
    ~StageTrace() {
        const char* path = std::getenv("VELMORANT_STAGE_TRACE_FILE");
        if (path == nullptr) return;
        std::FILE* file = std::fopen(path, "w");
        if (file == nullptr) return;
        const auto count = std::min<std::size_t>(next_.load(), Capacity);
        for (std::size_t i = 0; i < count; ++i)
            if (entries_[i].Stage != nullptr)
                std::fprintf(file, "%lld %s\n", static_cast<long long>(entries_[i].Nanoseconds), entries_[i].Stage);
        std::fclose(file);
    }

    std::atomic<std::size_t> next_{0};
    std::unique_ptr<Entry[]> entries_;
};

}  // namespace Platform::Trace

#define VELMORANT_STAGE(stage) ::Platform::Trace::StageTrace::Instance().Mark(stage)

#else

#define VELMORANT_STAGE(stage) ((void)0)

#endif
