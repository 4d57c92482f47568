// See UnixPtyInterop.hpp.
#include "velmorant-daemon/Pty/Unix/UnixPtyInterop.hpp"

#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Velmorant::Cli::Daemon::Pty::Unix {

static_assert(sizeof(UnixPtyInterop::WinSize) == sizeof(struct winsize));

pid_t UnixPtyInterop::ForkPty(int& master, const WinSize& size) noexcept {
    struct winsize native {};
    native.ws_row = size.Rows;
    native.ws_col = size.Columns;
    native.ws_xpixel = size.XPixels;
    native.ws_ypixel = size.YPixels;
    return ::forkpty(&master, nullptr, nullptr, &native);
}

void UnixPtyInterop::SetWinSize(int fd, std::uint16_t rows, std::uint16_t columns) noexcept {
    struct winsize native {};
    native.ws_row = rows;
    native.ws_col = columns;
    (void)::ioctl(fd, TIOCSWINSZ, &native);
}

}  // namespace Velmorant::Cli::Daemon::Pty::Unix
