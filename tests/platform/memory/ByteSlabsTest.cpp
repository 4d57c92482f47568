// Runs packed into mappings of their own: their bytes, and memory going back once they are released.
#include "platform/memory/ByteSlabs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/ProcessState.hpp"

namespace Platform::Memory {
namespace {

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

TEST(SlabWriter, CopiesKeepTheirBytesAcrossMappingsAndOutliveTheWriter) {
    constexpr std::size_t Mapping = SlabWriter::MappingBytes;
    // Empty and odd sizes, runs that end a mapping exactly or just miss it, and runs larger than one.
    const std::vector<std::size_t> sizes = {
        0, 1, 4096, 4095, Mapping / 2, Mapping / 2 - 64, Mapping, Mapping - 1, 3, 3 * Mapping + 5, 4096, 0};
    std::vector<std::shared_ptr<const SlabBytes>> runs;
    {
        SlabWriter writer;
        for (std::size_t i = 0; i < sizes.size(); ++i) runs.push_back(writer.Copy(Pattern(sizes[i], std::uint8_t(i))));
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        ASSERT_EQ(runs[i]->size(), sizes[i]) << "run " << i;
        EXPECT_EQ(std::vector<std::uint8_t>(runs[i]->begin(), runs[i]->end()), Pattern(sizes[i], std::uint8_t(i)))
            << "run " << i << " of " << sizes[i] << " bytes was overwritten";
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(runs[i].get()) % alignof(SlabBytes), 0u);
    }
    EXPECT_EQ(runs[2]->View(), std::string_view(reinterpret_cast<const char*>(Pattern(4096, 2).data()), 4096));
}

// Anonymous resident memory of this process, in bytes.
std::int64_t AnonymousResident() {
    return static_cast<std::int64_t>(Velmorant::Tests::Support::StatusKibibytes(::getpid(), "RssAnon")) * 1024;
}

TEST(SlabWriter, ReleasedRunsGiveTheirMemoryBackThoughSmallObjectsWereMadeAmongThem) {
    constexpr std::size_t Producers = 48, RunsEach = 512, RunBytes = 4096;
    const auto before = AnonymousResident();
    const auto countsBefore = CountSlabs();
    // Long-lived small objects allocated between the runs, as a daemon's other work makes them:
    // in the general heap they would pin the pages of the freed runs around them.
    std::vector<std::unique_ptr<std::array<char, 64>>> survivors;
    {
        std::vector<SlabWriter> writers(Producers);
        std::vector<std::shared_ptr<const SlabBytes>> runs;
        const auto bytes = Pattern(RunBytes, 1);
        for (std::size_t i = 0; i < RunsEach; ++i) {
            for (auto& writer : writers) runs.push_back(writer.Copy(bytes));
            survivors.push_back(std::make_unique<std::array<char, 64>>());
        }
        EXPECT_GT(AnonymousResident() - before, static_cast<std::int64_t>(Producers * RunsEach * RunBytes / 2))
            << "the runs were never resident: the measure below would prove nothing";
    }
    const auto counts = CountSlabs();
    EXPECT_LE(counts.Mapped, countsBefore.Mapped + 4) << "only the few kept empty stay mapped";
    EXPECT_EQ(counts.Mapped - counts.KeptEmpty, countsBefore.Mapped - countsBefore.KeptEmpty);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // 96 MiB were resident; what stays is the mappings kept empty and the survivors.
    EXPECT_LT(AnonymousResident() - before, std::int64_t{4} << 20);
#endif
}

}  // namespace
}  // namespace Platform::Memory
