// TerminalOutputRelay: one agent's terminal output on its way to the server. Each chunk goes into
// the agent's buffer as read; what the server has not been sent yet waits here and leaves in
// messages of up to MaxMessageBytes, a few in flight at once, so a slow send gathers output instead
// of queueing a message per chunk.
// Thread-safe: one mutex; one reader pushes, one sender (started on demand) sends, and the
// re-announcement's replays run on that same sender, so nothing it sends ever interleaves.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/AsyncSemaphore.hpp"
#include "platform/async/CancelToken.hpp"
#include "platform/async/OneShot.hpp"
#include "platform/async/Waiters.hpp"
#include "platform/log/LogDefinition.hpp"
#include "platform/log/Logger.hpp"
#include "velmorant-daemon/Services/Agents/TerminalOutputBuffer.hpp"

namespace Velmorant::Cli::Daemon::Services {

class TerminalOutputRelay : public std::enable_shared_from_this<TerminalOutputRelay> {
public:
    // Raw terminal bytes in one TerminalOutput message: its Base64 and envelope stay under the
    // 32 KB a SignalR server takes in one message by default.
    static constexpr std::size_t MaxMessageBytes = 16 * 1024;
    // Messages handed to the hub and not yet written; their order is fixed when they are handed over.
    static constexpr std::size_t MaxSendsInFlight = 8;
    // Read but not yet handed to the hub; at this much the reader waits, so a server that takes
    // nothing fills the agent's terminal, and the agent blocks on its own writes.
    static constexpr std::size_t MaxUnsentBytes = 256 * 1024;

    static constexpr Platform::Log::LogDefinition<> LogTerminalSenderFailed{
        "LogTerminalSenderFailed", Platform::Log::LogLevel::Error, "Terminal output sender failed"};

    // Hands one message (Base64) to the hub; completes once the hub has taken it.
    using SendFunction = std::function<boost::asio::awaitable<void>(std::string base64)>;
    // Changes whenever the server connection is lost; output read after a loss waits for the replay.
    using ConnectionEpoch = std::function<std::uint64_t()>;
    // What the server hears before the history (the registration and status).
    using Announcement = std::function<boost::asio::awaitable<void>()>;

    // The buffer must outlive every send: the reader holds its record until DrainAsync completes.
    static std::shared_ptr<TerminalOutputRelay> Create(TerminalOutputBuffer& buffer, SendFunction send,
                                                       ConnectionEpoch epoch, boost::asio::any_io_executor executor,
                                                       Platform::Log::Logger logger);
    TerminalOutputRelay(const TerminalOutputRelay&) = delete;
    TerminalOutputRelay& operator=(const TerminalOutputRelay&) = delete;

    // The reader, chunk by chunk: buffered at once, sent when the sender comes to it. Waits while
    // MaxUnsentBytes are unsent (so at most that plus one chunk is ever held); the token ends the
    // wait. After a lost connection the chunk goes only to the buffer until the replay.
    boost::asio::awaitable<void> PushAsync(TerminalOutputBuffer::Chunk chunk, Platform::Async::CancelToken token);

    // After a reconnect: the announcement, then the buffered history one message per chunk, then
    // the live stream from where the history ends. Raises what the announcement or a send raised.
    // Does nothing when, at its turn, the live stream already goes to the current connection (an
    // earlier replay sent the history there): sent again, the server would get it twice.
    boost::asio::awaitable<void> ReplayAsync(Announcement announce);

    // True while live output goes only to the buffer: the connection was lost or a send failed,
    // and no replay has succeeded since.
    [[nodiscard]] bool NeedsReplay() const;

    // The reader at the end of its stream: sends what is unsent (unless the connection is lost)
    // and completes once the sender has stopped. Later replays run on the caller.
    boost::asio::awaitable<void> DrainAsync();

    // For tests: the most bytes ever held unsent at once.
    [[nodiscard]] std::size_t PeakUnsentBytes() const;

private:
    struct Replay {
        Announcement Announce;
        std::shared_ptr<Platform::Async::OneShot<void>> Done;
    };

    TerminalOutputRelay(TerminalOutputBuffer& buffer, SendFunction send, ConnectionEpoch epoch,
                        boost::asio::any_io_executor executor, Platform::Log::Logger logger);

    // Stays while a message is in flight: it awaits their writes one by one, oldest first, each
    // resuming it on the hub writer's thread instead of waking another.
    boost::asio::awaitable<void> RunSenderAsync();
    // Hands one message to the hub and puts its write in flight; only the reader's first message
    // and the sender call it, never both at once.
    void HandOver(std::string message);
    boost::asio::awaitable<void> SettleAsync(boost::asio::awaitable<void> sending);
    boost::asio::awaitable<void> SendHistoryAsync(const Announcement& announce);
    // True when the caller must SpawnSender (after unlocking).
    bool ClaimSenderLocked();
    void SpawnSender();
    // Each under mutex_; a reader they wake goes to `reader`, to be resumed once mutex_ is released.
    // The next message (at most MaxMessageBytes), or empty when nothing may go now.
    std::string TakeMessageLocked(Platform::Async::Wakeup& reader);
    void PauseLocked(Platform::Async::Wakeup& reader);
    void WakeReaderLocked(Platform::Async::Wakeup& reader);
    [[nodiscard]] bool ReaderMustWaitLocked() const;
    [[nodiscard]] bool NeedsReplayLocked() const;
    [[nodiscard]] std::size_t UnsentBytesLocked() const;
    void ClearUnsentLocked();

    TerminalOutputBuffer& buffer_;
    const SendFunction send_;
    const ConnectionEpoch epoch_;
    boost::asio::any_io_executor executor_;
    Platform::Log::Logger logger_;

    mutable std::mutex mutex_;
    // Read but not taken yet: the chunks the buffer holds too, the first from unsentFrom_ on (the
    // part before it has been taken), unsentBytes_ in all.
    std::deque<TerminalOutputBuffer::Chunk> unsent_;
    std::size_t unsentFrom_ = 0;
    std::size_t unsentBytes_ = 0;
    std::size_t peakUnsent_ = 0;
    // The connection the live stream belongs to; paused: lost, waiting for the replay.
    std::uint64_t epochSent_;
    bool paused_ = false;
    bool senderActive_ = false;
    // The writes of the messages handed to the hub, oldest first.
    std::deque<boost::asio::awaitable<void>> inFlight_;
    bool draining_ = false;
    bool drained_ = false;
    std::vector<Replay> replays_;
    // The reader, parked while MaxUnsentBytes are unsent; whatever frees room wakes it.
    Platform::Async::WaiterSlot readerSlot_;
    // Replays after the drain run on their callers, one at a time, as on the sender.
    Platform::Async::AsyncSemaphore callerReplays_{1};
    std::shared_ptr<Platform::Async::OneShot<void>> drainedSignal_ = std::make_shared<Platform::Async::OneShot<void>>();
};

}  // namespace Velmorant::Cli::Daemon::Services
