// The JSON hub protocol's messages: parsing one record, formatting the records this client sends,
// and splitting a byte stream on the record separator. Stateless functions are safe from any
// thread; a RecordSplitter belongs to one reader.
#pragma once

#include "platform/json/RawJson.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::SignalR {

// Ends every record, the handshake included. Valid JSON never contains it unescaped.
constexpr char RecordSeparator = '\x1e';

enum class HubMessageType : int {
    Invocation = 1,
    StreamItem = 2,
    Completion = 3,
    StreamInvocation = 4,
    CancelInvocation = 5,
    Ping = 6,
    Close = 7,
};

struct HubMessage {
    int Type = 0;
    std::optional<std::string> InvocationId;
    std::string Target;
    std::vector<Json::RawJson> Arguments;
    // Completion: a result member was present (it may be null).
    bool HasResult = false;
    Json::RawJson Result;
    // Completion and Close.
    std::optional<std::string> Error;
    bool AllowReconnect = false;
};

// One record without its separator. Unknown members are skipped. Throws Json::JsonException for
// malformed JSON and HubTransportException for JSON that is not a hub message.
HubMessage ParseHubMessage(std::string_view record);

// Each returns a whole record, separator included. Arguments and results are written verbatim.
std::string FormatHandshakeRequest();
std::string FormatInvocation(const std::string* invocationId, std::string_view target,
                             const std::vector<Json::RawJson>& arguments);
std::string FormatCompletionResult(std::string_view invocationId, const Json::RawJson& result);
std::string FormatCompletionError(std::string_view invocationId, std::string_view error);
std::string FormatPing();

// Several records may arrive in one frame and one record over several frames.
class RecordSplitter {
public:
    explicit RecordSplitter(std::size_t maxRecordBytes) : maxRecordBytes_(maxRecordBytes) {}

    // Throws HubTransportException when an unfinished record grows past the limit.
    void Append(std::string_view data);
    // The next complete record, without its separator.
    std::optional<std::string> Next();

private:
    std::string buffer_;
    std::size_t start_ = 0;
    std::size_t maxRecordBytes_;
};

}  // namespace Platform::SignalR
