// See TerminalOutputBuffer.hpp.
#include "velmorant-daemon/Services/Agents/TerminalOutputBuffer.hpp"

namespace Velmorant::Cli::Daemon::Services {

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
