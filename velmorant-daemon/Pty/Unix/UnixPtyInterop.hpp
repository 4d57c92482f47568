// The C library's pseudo-terminal and window-size calls, as thin wrappers.
// Stateless; each call is as thread-safe as the system call under it.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace Velmorant::Cli::Daemon::Pty::Unix {

class UnixPtyInterop {
public:
    // Laid out as the C library's winsize: rows, columns, then the pixel sizes (always 0).
    struct WinSize {
        std::uint16_t Rows = 0;
        std::uint16_t Columns = 0;
        std::uint16_t XPixels = 0;
        std::uint16_t YPixels = 0;
    };

    // forkpty: below 0 on failure (errno set), 0 in the child (whose standard descriptors and
    // controlling terminal are the slave side, in a new session), else the child's id.
    static pid_t ForkPty(int& master, const WinSize& size) noexcept;

    // TIOCSWINSZ on the master; the result is ignored (a closed terminal has no size to set).
    static void SetWinSize(int fd, std::uint16_t rows, std::uint16_t columns) noexcept;
};

}  // namespace Velmorant::Cli::Daemon::Pty::Unix
