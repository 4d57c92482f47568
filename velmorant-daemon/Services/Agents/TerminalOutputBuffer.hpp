// The bounded copy of one agent's raw terminal output: the newest 2 MiB of chunks, kept as given.
// Thread-safe: Append and GetAll are atomic with respect to each other (one mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/memory/ByteSlabs.hpp"

namespace Velmorant::Cli::Daemon::Services {

class TerminalOutputBuffer {
public:
    // Shared, never copied: the relay sends the same bytes it buffers, and a snapshot stays valid
    // while later appends drop the chunk from the buffer. Made by the reader's SlabWriter, so that
    // the histories of agents that ended leave no heap behind.
    using Chunk = std::shared_ptr<const Platform::Memory::SlabBytes>;

    static constexpr std::int64_t CapBytes = 2 * 1024 * 1024;
    // Buffers that held this much have the allocator give freed memory back as they go.
    static constexpr std::int64_t ReturnMemoryAtBytes = 256 * 1024;

    TerminalOutputBuffer() = default;
    ~TerminalOutputBuffer();
    TerminalOutputBuffer(const TerminalOutputBuffer&) = delete;
    TerminalOutputBuffer& operator=(const TerminalOutputBuffer&) = delete;

    // Drops the oldest chunks while the total exceeds the cap and more than one chunk is left, so a
    // single chunk above the cap stays alone. A null chunk is ignored.
    void Append(Chunk chunk);

    // The buffered chunks, oldest first; later appends do not change the copy.
    std::vector<Chunk> GetAll() const;

private:
    mutable std::mutex mutex_;
    std::deque<Chunk> chunks_;
    std::int64_t totalBytes_ = 0;
    // Reached ReturnMemoryAtBytes once: counted among the histories whose end may trim.
    bool large_ = false;
};

}  // namespace Velmorant::Cli::Daemon::Services
