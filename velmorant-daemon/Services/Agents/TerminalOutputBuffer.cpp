// See TerminalOutputBuffer.hpp.
#include "velmorant-daemon/Services/Agents/TerminalOutputBuffer.hpp"

#include <malloc.h>

namespace Velmorant::Cli::Daemon::Services {

TerminalOutputBuffer::~TerminalOutputBuffer() {
    const bool large = totalBytes_ >= ReturnMemoryAtBytes;
    chunks_.clear();
    // The chunks were allocated on whichever pool thread read them, so they lie in several of the
    // allocator's arenas, whose freed pages it keeps unless asked: a hundred agents that ended
    // would otherwise leave their histories' size resident for good.
    if (large) ::malloc_trim(0);
}

void TerminalOutputBuffer::Append(Chunk chunk) {
    if (!chunk) return;
    std::lock_guard lock(mutex_);
    totalBytes_ += static_cast<std::int64_t>(chunk->size());
    chunks_.push_back(std::move(chunk));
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
