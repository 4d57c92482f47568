// The event-stream line reader; no I/O here.
#include "platform/signalr/EventStreamReader.hpp"

#include "platform/signalr/HubErrors.hpp"

#include <fmt/format.h>

namespace Platform::SignalR {

void EventStreamReader::Append(std::string_view bytes, std::vector<std::string>& events) {
    std::size_t at = 0;
    if (afterCr_ && !bytes.empty()) {
        afterCr_ = false;
        if (bytes.front() == '\n') {
            at = 1;
        }
    }
    while (at < bytes.size()) {
        auto end = bytes.find_first_of("\r\n", at);
        if (end == std::string_view::npos) {
            line_.append(bytes.substr(at));
            CheckLimit();
            return;
        }
        line_.append(bytes.substr(at, end - at));
        CheckLimit();
        if (bytes[end] == '\r') {
            if (end + 1 == bytes.size()) {
                afterCr_ = true;
            } else if (bytes[end + 1] == '\n') {
                ++end;
            }
        }
        at = end + 1;
        EndLine(events);
    }
}

void EventStreamReader::EndLine(std::vector<std::string>& events) {
    std::string_view line = line_;
    if (firstLine_) {
        firstLine_ = false;
        if (line.starts_with("\xEF\xBB\xBF")) {
            line.remove_prefix(3);
        }
    }
    if (line.empty()) {
        if (hasData_) {
            events.push_back(std::move(data_));
        }
        data_.clear();
        hasData_ = false;
    } else if (line.front() != ':') {
        const auto colon = line.find(':');
        const auto field = line.substr(0, colon);
        auto value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        if (field == "data") {
            if (hasData_) {
                data_ += '\n';
            }
            data_.append(value);
            hasData_ = true;
        }
    }
    line_.clear();
}

void EventStreamReader::CheckLimit() const {
    if (line_.size() + data_.size() > max_) {
        throw HubTransportException(fmt::format("An event from the server exceeds the limit of {} bytes.", max_));
    }
}

}  // namespace Platform::SignalR
