// Reads with open/read so that the system's own error reaches the warning texts unchanged.
#include "Velmorant.Cli.Core/Config/TextFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "Velmorant.Cli.Core/Services/UnicodeText.hpp"
#include "platform/fs/FileDescriptor.hpp"
#include "platform/text/Utf8.hpp"

namespace Velmorant::Cli::Core::Config::TextFile {

namespace {

using Descriptor = Platform::Fs::FileDescriptor;

enum class Refusal { NotRegularFile = 1, TooLarge };

class RefusalCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "text file"; }
    std::string message(int code) const override {
        switch (static_cast<Refusal>(code)) {
            case Refusal::NotRegularFile:
                return "not a regular file";
            case Refusal::TooLarge:
                return "larger than 16 MiB";
        }
        return "unreadable";
    }
};

[[noreturn]] void Refuse(Refusal refusal, const std::string& path) {
    static const RefusalCategory category;
    throw std::system_error(static_cast<int>(refusal), category, path);
}

}  // namespace

std::optional<std::string> ReadIfExists(const std::string& path) {
    // Non-blocking, so that opening a named pipe planted under the name cannot stall start-up; it
    // is refused below like every file that is not regular. Regular files ignore the flag.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.Get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), path);
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) throw std::system_error(errno, std::generic_category(), path);
    if (S_ISDIR(status.st_mode)) return std::nullopt;
    // A device or pipe under the name (a link to /dev/zero) would be read without end.
    if (!S_ISREG(status.st_mode)) Refuse(Refusal::NotRegularFile, path);
    if (static_cast<std::uintmax_t>(status.st_size) > MaxBytes) Refuse(Refusal::TooLarge, path);

    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    if (const int error = Platform::Fs::ReadToEnd(file.Get(), bytes, MaxBytes)) {
        // Still growing while being read.
        if (error == EFBIG) Refuse(Refusal::TooLarge, path);
        throw std::system_error(error, std::generic_category(), path);
    }

    std::string_view text = bytes;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (Platform::Text::IsValidUtf8(text)) return std::string(text);
    std::string cleaned;
    cleaned.reserve(text.size());
    for (const char32_t codePoint : UnicodeText::Decode(text)) UnicodeText::Append(cleaned, codePoint);
    return cleaned;
}

}  // namespace Velmorant::Cli::Core::Config::TextFile
