// Reads with open/read so that the system's own error reaches the warning texts unchanged.
#include "Velmorant.Cli.Core/Config/TextFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "Velmorant.Cli.Core/UnicodeText.hpp"

namespace Velmorant::Cli::Core::Config::TextFile {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const noexcept { return fd_; }

private:
    int fd_;
};

bool IsValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        char32_t min;
        char32_t value;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, min = 0x80, value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, min = 0x800, value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, value = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

}  // namespace

std::optional<std::string> ReadIfExists(const std::string& path) {
    // Non-blocking, so that a named pipe planted under the name cannot stall start-up: it reads as
    // empty (no writer) or fails (a writer with nothing written yet). Regular files ignore the flag.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.Get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), path);
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) throw std::system_error(errno, std::generic_category(), path);
    if (S_ISDIR(status.st_mode)) return std::nullopt;

    std::string bytes;
    char buffer[16384];
    while (true) {
        const ssize_t count = ::read(file.Get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), path);
        }
        if (count == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }

    std::string_view text = bytes;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (IsValidUtf8(text)) return std::string(text);
    std::string cleaned;
    cleaned.reserve(text.size());
    for (const char32_t codePoint : UnicodeText::Decode(text)) UnicodeText::Append(cleaned, codePoint);
    return cleaned;
}

}  // namespace Velmorant::Cli::Core::Config::TextFile
