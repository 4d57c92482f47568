// See ByteSlabs.hpp.
#include "platform/memory/ByteSlabs.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace Platform::Memory {

namespace {

// Empty standard mappings kept for reuse, process-wide: one writer's freed mapping serves the next.
constexpr std::size_t KeepEmptyMappings = 4;

struct EmptyMappings {
    std::mutex Mutex;
    std::array<void*, KeepEmptyMappings> Kept{};
    std::size_t Count = 0;
};

// Never destroyed: runs may be released by statics at exit.
EmptyMappings& Empty() {
    static auto* empty = new EmptyMappings;
    return *empty;
}

std::atomic<std::size_t> mapped{0};

std::size_t PageRounded(std::size_t bytes) {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

void* Map(std::size_t bytes) {
    if (bytes == SlabWriter::MappingBytes) {
        auto& empty = Empty();
        std::lock_guard lock(empty.Mutex);
        if (empty.Count > 0) return empty.Kept[--empty.Count];
    }
    void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    mapped.fetch_add(1, std::memory_order_relaxed);
    return base;
}

void Unmap(void* base, std::size_t bytes) noexcept {
    if (bytes == SlabWriter::MappingBytes) {
        auto& empty = Empty();
        std::lock_guard lock(empty.Mutex);
        if (empty.Count < KeepEmptyMappings) {
            empty.Kept[empty.Count++] = base;
            return;
        }
    }
    ::munmap(base, bytes);
    mapped.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

// One mapping; the runs in it share its ownership (aliasing pointers), so the last one released,
// or the writer moving on, gives it back.
struct Slab {
    explicit Slab(std::size_t bytes) : Base(static_cast<std::uint8_t*>(Map(bytes))), Bytes(bytes) {}
    ~Slab() { Unmap(Base, Bytes); }
    Slab(const Slab&) = delete;
    Slab& operator=(const Slab&) = delete;

    std::uint8_t* const Base;
    const std::size_t Bytes;
};

SlabWriter::~SlabWriter() = default;

std::shared_ptr<const SlabBytes> SlabWriter::Copy(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t Align = alignof(SlabBytes);
    const std::size_t need = (sizeof(SlabBytes) + bytes.size() + Align - 1) / Align * Align;
    std::shared_ptr<Slab> slab;
    std::size_t at = 0;
    if (need > MappingBytes) {
        slab = std::make_shared<Slab>(PageRounded(need));
    } else {
        if (!slab_ || used_ + need > MappingBytes) {
            slab_ = std::make_shared<Slab>(MappingBytes);
            used_ = 0;
        }
        slab = slab_;
        at = used_;
        used_ += need;
    }
    auto* run = new (slab->Base + at) SlabBytes(bytes.size());
    if (!bytes.empty()) std::memcpy(slab->Base + at + sizeof(SlabBytes), bytes.data(), bytes.size());
    return {std::move(slab), run};
}

SlabCounts CountSlabs() noexcept {
    auto& empty = Empty();
    std::lock_guard lock(empty.Mutex);
    return {mapped.load(std::memory_order_relaxed), empty.Count};
}

}  // namespace Platform::Memory
