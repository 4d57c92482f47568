// Event ids against the ids the system's definitions are known to carry, and the UTF-16 rule.
#include "platform/log/EventId.hpp"
#include "platform/log/LogDefinition.hpp"

#include <gtest/gtest.h>

using namespace Platform::Log;

// Computed at compile time.
static_assert(EventIdOf("LogBridgeStarted") == 602294153);
static_assert(EventIdOf(u"LogBridgeStarted") == 602294153);

TEST(EventId, MatchesTheKnownIdsOfTheSystemsDefinitions) {
    struct Case {
        std::string_view name;
        std::int32_t id;
    };
    const Case cases[] = {
        {"LogBridgeStarted", 602294153},
        {"LogBindRetry", 48290872},
        {"LogRequestPermissionFailed", 394122952},
        {"LogBridgeHandlerError", 1473552434},
        {"LogCandidateFailed", 1303867257},
        {"LogPersistedLoadFailed", 1943052631},
        {"LogOverlayFailed", 1051841810},
        {"LogMcpConfigFailed", 2069400092},
        {"LogTrustWorktreeFailed", 1253752639},
        {"LogToolPermissionsFailed", 846329044},
        {"LogCleanupSymlinkFailed", 1067130175},
        {"LogCleanupMcpConfigFailed", 788211214},
        {"LogTrustFailed", 1584624896},
        {"LogToolsIgnoredForCodex", 1385643904},
        {"LogCleaningUp", 635226309},
        {"LogCleanupFailed", 1302462306},
        {"LogPrepareSoftFailure", 565550982},
        {"LogLaunching", 342709894},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EventIdOf(c.name), c.id) << c.name;
    }
}

TEST(EventId, HashesUtf16UnitsWholeNotBytes) {
    // FNV-1a of the single unit 'a' is 0xE40C292C, negative as int32.
    EXPECT_EQ(EventIdOf("a"), 468965076);
    // A unit above 0xFF is XORed in whole: differs from hashing its two bytes.
    constexpr std::uint32_t Offset = 2166136261u;
    constexpr std::uint32_t Prime = 16777619u;
    std::uint32_t whole = (Offset ^ 0x00E9u) * Prime;
    EXPECT_EQ(Fnv1aOverUtf16(std::u16string_view(u"\u00E9")), whole);
    EXPECT_EQ(Fnv1aOverUtf16(std::string_view("\xC3\xA9")), whole);
    std::uint32_t bytewise = ((Offset ^ 0xE9u) * Prime ^ 0x00u) * Prime;
    EXPECT_NE(whole, bytewise);
}

TEST(EventId, Utf8NamesHashAsTheirUtf16UnitsIncludingSurrogatePairs) {
    const std::pair<std::u16string_view, std::string_view> cases[] = {
        {u"LogCaf\u00E9", "LogCaf\xC3\xA9"},
        {u"Log\u20AC", "Log\xE2\x82\xAC"},
        {u"Log\U0001F600", "Log\xF0\x9F\x98\x80"},
    };
    for (const auto& [utf16, utf8] : cases) {
        EXPECT_EQ(Fnv1aOverUtf16(utf16), Fnv1aOverUtf16(utf8));
    }
}

TEST(EventId, DefinitionsCarryTheirIdFromTheName) {
    static constexpr LogDefinition<std::string_view> LogBridgeStarted{"LogBridgeStarted", LogLevel::Information,
                                                                      "Local permission bridge listening on {BaseUrl}"};
    static_assert(LogBridgeStarted.EventId == 602294153);
    EXPECT_EQ(LogBridgeStarted.Name, "LogBridgeStarted");
}
