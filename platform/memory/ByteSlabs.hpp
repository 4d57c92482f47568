// Immutable runs of bytes packed one after another into memory mappings of their own, apart from
// the general heap. A mapping goes back to the system once the last run in it is released, so
// bytes kept for a while and dropped about in the order they came (a bounded history dropping its
// oldest) leave nothing resident behind them: in the heap, small objects allocated among them
// would pin their pages long after they are gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace Platform::Memory {

// One run; its bytes follow it in the same mapping. Only a SlabWriter makes them.
class SlabBytes {
public:
    SlabBytes(const SlabBytes&) = delete;
    SlabBytes& operator=(const SlabBytes&) = delete;

    [[nodiscard]] const std::uint8_t* data() const noexcept { return reinterpret_cast<const std::uint8_t*>(this + 1); }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] const std::uint8_t* begin() const noexcept { return data(); }
    [[nodiscard]] const std::uint8_t* end() const noexcept { return data() + size_; }
    [[nodiscard]] std::string_view View() const noexcept { return {reinterpret_cast<const char*>(data()), size_}; }

private:
    friend class SlabWriter;
    explicit SlabBytes(std::size_t size) noexcept : size_(size) {}
    std::size_t size_;
};

struct Slab;

// Copies bytes into the current mapping, starting a new one when it is full; each copy keeps its
// mapping alive and outlives the writer. One thread at a time: a writer belongs to one producer.
class SlabWriter {
public:
    // Large enough that a mapping's system calls are rare next to the copies made in it, small
    // enough that a producer that wrote a little holds little: untouched pages cost nothing.
    static constexpr std::size_t MappingBytes = 256 * 1024;

    SlabWriter() = default;
    ~SlabWriter();
    SlabWriter(const SlabWriter&) = delete;
    SlabWriter& operator=(const SlabWriter&) = delete;

    // A run that does not fit a mapping gets one of its own. Throws std::bad_alloc when the system
    // maps nothing.
    std::shared_ptr<const SlabBytes> Copy(std::span<const std::uint8_t> bytes);
    std::shared_ptr<const SlabBytes> Copy(std::string_view bytes) {
        return Copy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }

private:
    std::shared_ptr<Slab> slab_;
    std::size_t used_ = 0;
};

// The process's mappings: in use by some run or writer, and kept empty for the next writer that
// needs one (a few, so that a steady stream reuses pages instead of faulting in fresh ones).
struct SlabCounts {
    std::size_t Mapped = 0;
    std::size_t KeptEmpty = 0;
};
SlabCounts CountSlabs() noexcept;

}  // namespace Platform::Memory
