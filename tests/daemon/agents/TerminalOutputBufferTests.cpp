// The output buffer's dropping rule and snapshots, and the special-key table.
#include "velmorant-daemon/Services/Agents/SpecialKeyMap.hpp"
#include "velmorant-daemon/Services/Agents/TerminalOutputBuffer.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace Velmorant::Cli::Daemon::Services {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

TerminalOutputBuffer::Chunk ChunkOf(std::size_t size, std::uint8_t fill = 'x') {
    Platform::Memory::SlabWriter writer;
    return writer.Copy(std::vector<std::uint8_t>(size, fill));
}

std::vector<std::size_t> Sizes(const TerminalOutputBuffer& buffer) {
    std::vector<std::size_t> sizes;
    for (const auto& chunk : buffer.GetAll()) sizes.push_back(chunk->size());
    return sizes;
}

TEST(TerminalOutputBuffer, KeepsTheNewestChunksWithinTheCap) {
    struct Case {
        const char* Name;
        std::vector<std::size_t> Appended;
        std::vector<std::size_t> Kept;
    };
    const Case cases[] = {
        {"nothing", {}, {}},
        {"three 1 MiB chunks keep two, exactly at the cap", {MiB, MiB, MiB}, {MiB, MiB}},
        {"one byte over the cap drops the oldest", {MiB, MiB, 1}, {MiB, 1}},
        {"an oversized chunk stays alone", {10, 3 * MiB}, {3 * MiB}},
        {"a byte after an oversized chunk drops it", {3 * MiB, 1}, {1}},
        {"many small chunks drop several at once", {MiB / 2, MiB / 2, MiB / 2, MiB / 2, 2 * MiB}, {2 * MiB}},
    };
    for (const auto& c : cases) {
        TerminalOutputBuffer buffer;
        for (const auto size : c.Appended) buffer.Append(ChunkOf(size));
        EXPECT_EQ(Sizes(buffer), c.Kept) << c.Name;
    }
}

TEST(TerminalOutputBuffer, KeepsTheGivenArraysInOrderAndSnapshotsStayPut) {
    TerminalOutputBuffer buffer;
    auto first = ChunkOf(3, 'a');
    auto second = ChunkOf(2 * MiB, 'b');
    buffer.Append(first);
    const auto before = buffer.GetAll();
    buffer.Append(second);
    buffer.Append(nullptr);

    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0], first) << "the buffer keeps the array it is given, not a copy";
    const auto after = buffer.GetAll();
    ASSERT_EQ(after.size(), 1u) << "3 bytes over the cap drop the first chunk";
    EXPECT_EQ(after[0], second);
}

TEST(TerminalOutputBuffer, ConcurrentAppendsAndReadsSeeWholeChunks) {
    TerminalOutputBuffer buffer;
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) buffer.Append(ChunkOf(4096, static_cast<std::uint8_t>(i)));
    });
    for (int i = 0; i < 200; ++i) {
        const auto chunks = buffer.GetAll();
        const auto total = std::accumulate(chunks.begin(), chunks.end(), std::size_t{0},
                                           [](std::size_t sum, const auto& chunk) { return sum + chunk->size(); });
        EXPECT_LE(total, TerminalOutputBuffer::CapBytes);
    }
    writer.join();
    EXPECT_EQ(buffer.GetAll().size(), TerminalOutputBuffer::CapBytes / 4096);
}

TEST(SpecialKeyMap, NamesAreExactAndUnknownNamesGiveNothing) {
    struct Case {
        std::string Key;
        std::vector<std::uint8_t> Bytes;
    };
    const Case cases[] = {
        {"Enter", {0x0D}},
        {"Tab", {0x09}},
        {"Escape", {0x1B}},
        {"CtrlC", {0x03}},
        {"ArrowUp", {0x1B, 0x5B, 0x41}},
        {"ArrowDown", {0x1B, 0x5B, 0x42}},
        {"ShiftTab", {0x1B, 0x5B, 0x5A}},
        {"enter", {}},
        {"F1", {}},
        {"", {}},
        {"Enter ", {}},
    };
    for (const auto& c : cases) {
        const auto bytes = SpecialKeyMap::ToBytes(c.Key);
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), c.Bytes) << "'" << c.Key << "'";
    }
}

}  // namespace
}  // namespace Velmorant::Cli::Daemon::Services
