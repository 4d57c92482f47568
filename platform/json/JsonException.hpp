// Errors raised by the JSON reader and by contract reads.
// Immutable once built; safe to share between threads.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Platform::Json {

// A failed read: malformed text, a value of the wrong kind, or a missing required member.
// Path is the JSON path of the offending value ("$" for the root, "$.review.pr_number", "$.list[2]"),
// empty where the reader's own message already names the place. Line and byte position count from 0.
class JsonException : public std::runtime_error {
public:
    JsonException(const std::string& message, std::string path, std::int64_t lineNumber,
                  std::int64_t bytePositionInLine)
        : std::runtime_error(message),
          path_(std::move(path)),
          lineNumber_(lineNumber),
          bytePositionInLine_(bytePositionInLine) {}

    const std::string& Path() const noexcept { return path_; }
    std::int64_t LineNumber() const noexcept { return lineNumber_; }
    std::int64_t BytePositionInLine() const noexcept { return bytePositionInLine_; }

private:
    std::string path_;
    std::int64_t lineNumber_;
    std::int64_t bytePositionInLine_;
};

}  // namespace Platform::Json
