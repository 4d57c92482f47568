// Whole-file text reads for the tool's small JSON files, decoded as the companion decodes them.
// Stateless; safe from any thread. Blocks on the file system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace Velmorant::Cli::Core::Config::TextFile {

// Far above any real configuration, token or repository file.
inline constexpr std::size_t MaxBytes = std::size_t{16} << 20;

// The file's text as valid UTF-8: a byte-order mark at the start is dropped and every invalid byte
// becomes U+FFFD. None when no regular file is at the path (a folder there counts as no file).
// Throws std::system_error when the file exists but cannot be read, is not a regular file (a
// device, a pipe) or holds more than MaxBytes.
std::optional<std::string> ReadIfExists(const std::string& path);

}  // namespace Velmorant::Cli::Core::Config::TextFile
