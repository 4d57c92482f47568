// Reads a text/event-stream as its pieces arrive: the data of each event, its data lines joined
// with "\n". Lines end in CRLF, LF or CR (a CRLF may be split between pieces); lines starting with
// ":" are comments; fields other than data are ignored. Not thread-safe: one reader per stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::SignalR {

class EventStreamReader {
public:
    // A line, or an event's data, beyond `maxEventBytes` fails the stream rather than memory.
    explicit EventStreamReader(std::size_t maxEventBytes) : max_(maxEventBytes) {}

    // The data of each event that `bytes` completes goes to `events`, in order. Raises
    // HubTransportException beyond the limit.
    void Append(std::string_view bytes, std::vector<std::string>& events);

private:
    void EndLine(std::vector<std::string>& events);
    void CheckLimit() const;

    std::size_t max_;
    std::string line_;
    std::string data_;
    bool hasData_ = false;
    // The last piece ended in CR: an LF first in the next one belongs to it.
    bool afterCr_ = false;
    bool firstLine_ = true;
};

}  // namespace Platform::SignalR
