// Hub protocol records: a pull reader pass per incoming record, string assembly for outgoing ones.
// No shared state.
#include "platform/signalr/HubMessage.hpp"

#include "platform/json/JsonReader.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/signalr/HubErrors.hpp"

#include <fmt/format.h>

#include <charconv>

namespace Platform::SignalR {

namespace {

using Json::JsonReader;
using Json::TokenType;

void AppendString(std::string& out, std::string_view text) {
    Json::JsonWriter::AppendQuoted(out, text, Json::Escaping::Minimal);
}

std::optional<std::string> ReadOptionalString(JsonReader& reader) {
    if (reader.Token() == TokenType::Null) {
        return std::nullopt;
    }
    if (reader.Token() != TokenType::String) {
        throw HubTransportException(fmt::format("Expected a string at {}.", reader.Path()));
    }
    return reader.GetString();
}

}  // namespace

HubMessage ParseHubMessage(std::string_view record) {
    JsonReader reader(record);
    if (!reader.Read() || reader.Token() != TokenType::StartObject) {
        throw HubTransportException("A hub message must be a JSON object.");
    }
    HubMessage message;
    bool hasType = false;
    while (reader.Read() && reader.Token() == TokenType::PropertyName) {
        const auto name = reader.GetString();
        reader.Read();
        if (name == "type") {
            if (reader.Token() != TokenType::Number) {
                throw HubTransportException("The hub message's type is not an integer.");
            }
            int type = 0;
            const auto digits = reader.NumberText();
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), type);
            if (ec != std::errc{} || end != digits.data() + digits.size()) {
                throw HubTransportException("The hub message's type is not an integer.");
            }
            message.Type = type;
            hasType = true;
        } else if (name == "invocationId") {
            message.InvocationId = ReadOptionalString(reader);
        } else if (name == "target") {
            message.Target = ReadOptionalString(reader).value_or("");
        } else if (name == "arguments") {
            if (reader.Token() != TokenType::StartArray) {
                throw HubTransportException("The hub message's arguments are not an array.");
            }
            while (reader.Read() && reader.Token() != TokenType::EndArray) {
                message.Arguments.push_back(Json::RawJson::ReadFrom(reader));
            }
        } else if (name == "result") {
            message.HasResult = true;
            message.Result = Json::RawJson::ReadFrom(reader);
        } else if (name == "error") {
            message.Error = ReadOptionalString(reader);
        } else if (name == "allowReconnect") {
            message.AllowReconnect = reader.Token() == TokenType::True;
            if (reader.Token() != TokenType::True && reader.Token() != TokenType::False) {
                throw HubTransportException("The hub message's allowReconnect is not a boolean.");
            }
        } else {
            reader.Skip();
        }
    }
    while (reader.Read()) {
    }
    if (!hasType) {
        throw HubTransportException("The hub message has no type.");
    }
    return message;
}

std::string FormatHandshakeRequest() { return std::string(R"({"protocol":"json","version":1})") + RecordSeparator; }

std::string FormatInvocation(const std::string* invocationId, std::string_view target,
                             const std::vector<Json::RawJson>& arguments) {
    // Sized once: the closing bytes after a large argument would double the capacity, and a queued
    // frame of bulk output would hold twice its size.
    std::size_t size = 64 + target.size() + (invocationId != nullptr ? invocationId->size() : 0);
    for (const auto& argument : arguments) {
        size += argument.Text().size() + 1;
    }
    std::string out;
    out.reserve(size);
    out += R"({"type":1,)";
    if (invocationId != nullptr) {
        out += R"("invocationId":)";
        AppendString(out, *invocationId);
        out += ',';
    }
    out += R"("target":)";
    AppendString(out, target);
    out += R"(,"arguments":[)";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += arguments[i].Text();
    }
    out += "]}";
    out += RecordSeparator;
    return out;
}

std::string FormatCompletionResult(std::string_view invocationId, const Json::RawJson& result) {
    std::string out = R"({"type":3,"invocationId":)";
    AppendString(out, invocationId);
    out += R"(,"result":)";
    out += result.Text();
    out += '}';
    out += RecordSeparator;
    return out;
}

std::string FormatCompletionError(std::string_view invocationId, std::string_view error) {
    std::string out = R"({"type":3,"invocationId":)";
    AppendString(out, invocationId);
    out += R"(,"error":)";
    AppendString(out, error);
    out += '}';
    out += RecordSeparator;
    return out;
}

std::string FormatPing() { return std::string(R"({"type":6})") + RecordSeparator; }

void RecordSplitter::Append(std::string_view data) {
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    buffer_.append(data);
    if (buffer_.size() - start_ > maxRecordBytes_ && buffer_.find(RecordSeparator, start_) == std::string::npos) {
        throw HubTransportException(
            fmt::format("The server sent a hub message larger than {} bytes.", maxRecordBytes_));
    }
}

std::optional<std::string> RecordSplitter::Next() {
    const auto end = buffer_.find(RecordSeparator, start_);
    if (end == std::string::npos) {
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        return std::nullopt;
    }
    std::string record = buffer_.substr(start_, end - start_);
    start_ = end + 1;
    return record;
}

}  // namespace Platform::SignalR
