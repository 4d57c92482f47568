// See TerminalOutputBuffer.hpp.
#include "velmorant-daemon/Services/Agents/TerminalOutputBuffer.hpp"

#include <malloc.h>

#include <algorithm>
#include <mutex>

namespace Velmorant::Cli::Daemon::Services {

namespace {

// The histories alive that reached ReturnMemoryAtBytes, process-wide as the allocator's arenas
// are. A trim walks every arena page by page, so it runs only when their number has fallen to
// half of what it was at the last one, or to none: a hundred agents ending ask a handful of times.
struct LargeHistories {
    std::mutex Mutex;
    std::size_t Alive = 0;
    std::size_t AtLastTrim = 0;
};

// Never destroyed: a history may outlive the statics at exit.
LargeHistories& Large() {
    static auto* large = new LargeHistories;
    return *large;
}

}  // namespace

TerminalOutputBuffer::~TerminalOutputBuffer() {
    chunks_.clear();
    if (!large_) return;
    bool trim = false;
    {
        auto& large = Large();
        std::lock_guard lock(large.Mutex);
        --large.Alive;
        trim = large.Alive == 0 || large.Alive * 2 <= large.AtLastTrim;
        if (trim) large.AtLastTrim = large.Alive;
    }
    // The chunks lie in mappings of their own, gone with them; but the messages and frames that
    // carried them to the server were allocated on whichever pool thread ran, in several of the
    // allocator's arenas, whose freed pages it keeps unless asked: a hundred agents that ended
    // would otherwise leave tens of megabytes resident for good.
    if (trim) ::malloc_trim(0);
}

void TerminalOutputBuffer::Append(Chunk chunk) {
    if (!chunk) return;
    std::lock_guard lock(mutex_);
    totalBytes_ += static_cast<std::int64_t>(chunk->size());
    chunks_.push_back(std::move(chunk));
    if (!large_ && totalBytes_ >= ReturnMemoryAtBytes) {
        large_ = true;
        auto& large = Large();
        std::lock_guard countLock(large.Mutex);
        large.AtLastTrim = std::max(large.AtLastTrim, ++large.Alive);
    }
    while (totalBytes_ > CapBytes && chunks_.size() > 1) {
        totalBytes_ -= static_cast<std::int64_t>(chunks_.front()->size());
        chunks_.pop_front();
    }
}

std::vector<TerminalOutputBuffer::Chunk> TerminalOutputBuffer::GetAll() const {
    std::lock_guard lock(mutex_);
    return {chunks_.begin(), chunks_.end()};
}

}  // namespace Velmorant::Cli::Daemon::Services
