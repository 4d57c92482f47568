// The event-stream reader on its own: events whole, split at every byte, and the stream syntax
// a server may use (line ends, comments, other fields, data over several lines).
#include "platform/signalr/EventStreamReader.hpp"
#include "platform/signalr/HubErrors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Platform::SignalR {
namespace {

std::vector<std::string> ReadInPieces(const std::vector<std::string_view>& pieces, std::size_t limit = 1 << 20) {
    EventStreamReader reader(limit);
    std::vector<std::string> events;
    for (auto piece : pieces) {
        reader.Append(piece, events);
    }
    return events;
}

TEST(EventStreamReader, ReadsEachEventsDataHoweverTheStreamIsCut) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"one event", "data: {\"type\":6}\x1e\r\n\r\n", {"{\"type\":6}\x1e"}},
        {"several messages in one event", "data: {\"a\":1}\x1e{\"b\":2}\x1e\r\n\r\n", {"{\"a\":1}\x1e{\"b\":2}\x1e"}},
        {"several events", "data: a\n\ndata: b\n\ndata: c\n\n", {"a", "b", "c"}},
        {"lines joined with LF", "data: {\"x\":\r\ndata:  1}\x1e\r\n\r\n", {"{\"x\":\n 1}\x1e"}},
        {"CR line ends", "data: a\rdata: b\r\rdata: c\r\r", {"a\nb", "c"}},
        {"mixed line ends", "data: a\r\n\ndata: b\n\r", {"a", "b"}},
        {"comments, other fields", ": hello\nevent: message\nid: 7\nretry: 10\ndata: x\n\n: ping\n\n", {"x"}},
        {"no space after the colon", "data:x\n\n", {"x"}},
        {"a data line with no colon", "data\ndata: y\n\n", {"\ny"}},
        {"an event with no data", "event: nothing\n\n\n\ndata: z\n\n", {"z"}},
        {"an unfinished event is kept", "data: a\n\ndata: b\n", {"a"}},
        {"a byte-order mark first",
         "\xEF\xBB\xBF"
         "data: a\n\n",
         {"a"}},
        {"a field name is case-sensitive", "Data: a\ndata: b\n\n", {"b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadInPieces({c.stream}), c.events) << c.name;
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            const std::string_view all = c.stream;
            EXPECT_EQ(ReadInPieces({all.substr(0, cut), all.substr(cut)}), c.events) << c.name << ", cut at " << cut;
        }
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < c.stream.size(); ++i) {
            bytes.push_back(std::string_view(c.stream).substr(i, 1));
        }
        EXPECT_EQ(ReadInPieces(bytes), c.events) << c.name << ", byte by byte";
    }
}

TEST(EventStreamReader, AnEventBeyondTheLimitFailsTheStream) {
    EXPECT_EQ(ReadInPieces({"data: 12345678\n\n"}, 14), (std::vector<std::string>{"12345678"}));
    EXPECT_THROW(ReadInPieces({"data: 123456789\n\n"}, 14), HubTransportException);
    // Over several lines, and with no line end in sight.
    EXPECT_THROW(ReadInPieces({"data: 1234\ndata: 5678\ndata: 9\n"}, 14), HubTransportException);
    EXPECT_THROW(ReadInPieces({"data: 1234", "5678", "90123"}, 14), HubTransportException);
}

}  // namespace
}  // namespace Platform::SignalR
