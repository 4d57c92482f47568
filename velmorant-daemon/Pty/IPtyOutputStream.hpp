// One open stream of a pseudo-terminal's output, chunk by chunk as the program writes it.
// One consumer at a time: NextAsync calls must not overlap. The stream may outlive its process.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace Velmorant::Cli::Daemon::Pty {

class IPtyOutputStream {
public:
    virtual ~IPtyOutputStream() = default;

    // The next chunk, exactly as read (1 to 4096 bytes; a UTF-8 character or an escape sequence
    // may be split between two chunks), or empty once the output has ended. The end is normal in
    // every case (end of file, the terminal hung up, cancellation, the program gone and its output
    // drained); only a stream opened on a disposed process raises, at its first call.
    virtual boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> NextAsync() = 0;
};

}  // namespace Velmorant::Cli::Daemon::Pty
