// TerminalOutputRelay: the unsent bytes, the one sender and the replay. See TerminalOutputRelay.hpp.
#include "velmorant-daemon/Services/Agents/TerminalOutputRelay.hpp"

#include <algorithm>

#include "Velmorant.Cli.Core/Contracts/DaemonMessages.hpp"
#include "platform/async/TaskGroup.hpp"
#include "platform/trace/StageTrace.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace asio = boost::asio;

std::shared_ptr<TerminalOutputRelay> TerminalOutputRelay::Create(TerminalOutputBuffer& buffer, SendFunction send,
                                                                 ConnectionEpoch epoch, asio::any_io_executor executor,
                                                                 Platform::Log::Logger logger) {
    return std::shared_ptr<TerminalOutputRelay>(
        new TerminalOutputRelay(buffer, std::move(send), std::move(epoch), std::move(executor), std::move(logger)));
}

TerminalOutputRelay::TerminalOutputRelay(TerminalOutputBuffer& buffer, SendFunction send, ConnectionEpoch epoch,
                                         asio::any_io_executor executor, Platform::Log::Logger logger)
    : buffer_(buffer),
      send_(std::move(send)),
      epoch_(std::move(epoch)),
      executor_(std::move(executor)),
      logger_(std::move(logger)),
      epochSent_(epoch_()) {}

asio::awaitable<void> TerminalOutputRelay::PushAsync(TerminalOutputBuffer::Chunk chunk,
                                                     Platform::Async::CancelToken token) {
    std::string message;
    bool start = false;
    Platform::Async::Wakeup reader;
    {
        std::lock_guard lock(mutex_);
        // Under the same lock as the replay's snapshot: each chunk is either in the history sent
        // or among the unsent bytes after it, never both.
        buffer_.Append(chunk);
        if (!paused_) {
            unsentBytes_ += chunk->size();
            unsent_.push_back(chunk);
            peakUnsent_ = std::max(peakUnsent_, UnsentBytesLocked());
            start = ClaimSenderLocked();
            // An idle sender has nothing in flight.
            if (start && replays_.empty()) message = TakeMessageLocked(reader);
        }
    }
    reader.Resume();
    // An idle relay hands the message to the hub here, a thread hop sooner than the sender could
    // (a keystroke's echo); the sender then takes what comes next.
    if (!message.empty()) HandOver(std::move(message));
    if (start) SpawnSender();
    co_await readerSlot_.WaitAsync(
        mutex_, [this] { return !ReaderMustWaitLocked(); }, token);
}

asio::awaitable<void> TerminalOutputRelay::ReplayAsync(Announcement announce) {
    auto done = std::make_shared<Platform::Async::OneShot<void>>();
    bool onCaller = false;
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        if (drained_) {
            onCaller = true;
        } else {
            replays_.push_back({std::move(announce), done});
            start = ClaimSenderLocked();
        }
    }
    if (onCaller) {
        const auto lease = co_await callerReplays_.AcquireAsync();
        co_await SendHistoryAsync(announce);
        co_return;
    }
    if (start) SpawnSender();
    co_await done->WaitAsync();
}

asio::awaitable<void> TerminalOutputRelay::DrainAsync() {
    bool idle = false;
    {
        std::lock_guard lock(mutex_);
        draining_ = true;
        idle = !senderActive_;
        if (idle) drained_ = true;
    }
    if (!idle) co_await drainedSignal_->WaitAsync();
}

bool TerminalOutputRelay::NeedsReplay() const {
    std::lock_guard lock(mutex_);
    return NeedsReplayLocked();
}

std::size_t TerminalOutputRelay::PeakUnsentBytes() const {
    std::lock_guard lock(mutex_);
    return peakUnsent_;
}

asio::awaitable<void> TerminalOutputRelay::RunSenderAsync() {
    for (;;) {
        std::vector<Replay> replays;
        std::string message;
        std::optional<asio::awaitable<void>> oldest;
        bool drained = false;
        Platform::Async::Wakeup reader;
        {
            std::lock_guard lock(mutex_);
            // What is in flight settles first before a replay: a late failure of a message of the
            // lost connection must not pause the stream the replay starts.
            if (!replays_.empty() && inFlight_.empty()) {
                replays.swap(replays_);
            } else if (replays_.empty() && inFlight_.size() < MaxSendsInFlight) {
                message = TakeMessageLocked(reader);
            }
            if (replays.empty() && message.empty()) {
                if (!inFlight_.empty()) {
                    oldest.emplace(std::move(inFlight_.front()));
                    inFlight_.pop_front();
                } else {
                    senderActive_ = false;
                    drained = drained_ = draining_;
                }
            }
        }
        reader.Resume();
        if (oldest) {
            // The hub writes in order, so the oldest is the next to be written; meanwhile the
            // output read gathers into the next message.
            co_await SettleAsync(std::move(*oldest));
            continue;
        }
        if (!replays.empty()) {
            for (auto& replay : replays) {
                try {
                    co_await SendHistoryAsync(replay.Announce);
                    replay.Done->SetValue();
                } catch (...) {
                    replay.Done->SetException(std::current_exception());
                }
            }
            continue;
        }
        if (message.empty()) {
            if (drained) drainedSignal_->SetValue();
            co_return;
        }
        HandOver(std::move(message));
    }
}

void TerminalOutputRelay::HandOver(std::string message) {
    // The hub queues the message during this call, so messages keep their order however their
    // writes are awaited.
    std::optional<asio::awaitable<void>> sending;
    try {
        auto encoded = Core::EncodeBase64(message);
        sending.emplace(send_(std::move(encoded)));
    } catch (...) {
        Platform::Async::Wakeup reader;
        {
            std::lock_guard lock(mutex_);
            PauseLocked(reader);
        }
        reader.Resume();
        return;
    }
    VELMORANT_STAGE("message queued");
    std::lock_guard lock(mutex_);
    inFlight_.push_back(std::move(*sending));
}

asio::awaitable<void> TerminalOutputRelay::SettleAsync(asio::awaitable<void> sending) {
    bool failed = false;
    try {
        co_await std::move(sending);
    } catch (...) {
        failed = true;
    }
    // Not connected, or lost meanwhile: the buffer keeps it for the replay.
    if (failed) {
        Platform::Async::Wakeup reader;
        {
            std::lock_guard lock(mutex_);
            PauseLocked(reader);
        }
        reader.Resume();
    }
}

asio::awaitable<void> TerminalOutputRelay::SendHistoryAsync(const Announcement& announce) {
    {
        // A reconnect's re-announcement and the heartbeat's retry can both ask for one connection.
        std::lock_guard lock(mutex_);
        if (!NeedsReplayLocked()) co_return;
    }
    // Taken first: a loss during the replay leaves the epochs apart, so the live stream waits for
    // the replay that loss brings.
    const auto epoch = epoch_();
    co_await announce();
    std::vector<TerminalOutputBuffer::Chunk> history;
    Platform::Async::Wakeup reader;
    {
        std::lock_guard lock(mutex_);
        history = buffer_.GetAll();
        ClearUnsentLocked();
        epochSent_ = epoch;
        paused_ = false;
        WakeReaderLocked(reader);
    }
    reader.Resume();
    try {
        for (const auto& chunk : history) {
            auto encoded = Core::EncodeBase64(chunk->View());
            co_await send_(std::move(encoded));
        }
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            PauseLocked(reader);
        }
        reader.Resume();
        throw;
    }
}

std::string TerminalOutputRelay::TakeMessageLocked(Platform::Async::Wakeup& reader) {
    // Output read after a loss goes out only after the next announcement: sent now it would reach
    // the new connection before the agent is registered there.
    if (!paused_ && epoch_() != epochSent_) PauseLocked(reader);
    if (paused_ || UnsentBytesLocked() == 0) return {};
    const auto size = std::min(UnsentBytesLocked(), MaxMessageBytes);
    std::string message;
    message.reserve(size);
    while (message.size() < size) {
        const auto rest = unsent_.front()->View().substr(unsentFrom_);
        const auto part = rest.substr(0, size - message.size());
        message.append(part);
        unsentFrom_ += part.size();
        if (part.size() == rest.size()) {
            unsent_.pop_front();
            unsentFrom_ = 0;
        }
    }
    unsentBytes_ -= size;
    WakeReaderLocked(reader);
    return message;
}

bool TerminalOutputRelay::ClaimSenderLocked() {
    if (senderActive_ || drained_) return false;
    senderActive_ = true;
    return true;
}

void TerminalOutputRelay::SpawnSender() {
    // Outside the lock: the executor may run the sender's first steps at once on this thread.
    auto run = [](std::shared_ptr<TerminalOutputRelay> self) -> asio::awaitable<void> {
        co_await self->RunSenderAsync();
    };
    Platform::Async::StartInBackground(
        executor_, run(shared_from_this()),
        [logger = logger_](std::exception_ptr error) { LogTerminalSenderFailed(logger, error); });
}

void TerminalOutputRelay::PauseLocked(Platform::Async::Wakeup& reader) {
    paused_ = true;
    ClearUnsentLocked();
    WakeReaderLocked(reader);
}

void TerminalOutputRelay::WakeReaderLocked(Platform::Async::Wakeup& reader) {
    if (readerSlot_.Occupied() && !ReaderMustWaitLocked()) reader = readerSlot_.Take();
}

bool TerminalOutputRelay::ReaderMustWaitLocked() const { return !paused_ && UnsentBytesLocked() >= MaxUnsentBytes; }

bool TerminalOutputRelay::NeedsReplayLocked() const { return paused_ || epoch_() != epochSent_; }

std::size_t TerminalOutputRelay::UnsentBytesLocked() const { return unsentBytes_; }

void TerminalOutputRelay::ClearUnsentLocked() {
    unsent_.clear();
    unsentFrom_ = 0;
    unsentBytes_ = 0;
}

}  // namespace Velmorant::Cli::Daemon::Services
