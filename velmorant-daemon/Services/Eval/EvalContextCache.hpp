// EvalContextCache: each evaluation run's context under its run id between the run's requests,
// dropped after 30 minutes without a store or successful read, with a sweep every 5 minutes.
// Thread-safe: one mutex guards the map, so a refresh and an expiry never undo each other.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Velmorant.Cli.Core/Eval/EvalService.hpp"
#include "platform/async/CancelSource.hpp"
#include "platform/async/IClock.hpp"

namespace Velmorant::Cli::Daemon::Services {

using namespace std::chrono_literals;

class EvalContextCache {
public:
    using ContextPtr = Core::Eval::EvalService::Context;
    using TimePoint = Platform::Async::IClock::TimePoint;

    static constexpr auto IdleLimit = 30min;
    static constexpr auto SweepInterval = 5min;

    struct Entry {
        ContextPtr Context;
        // The time of the last store or successful read, on the cache's monotonic clock.
        TimePoint LastAccessed;
        bool operator==(const Entry&) const = default;
    };

    // Starts the sweep on the executor; the clock must outlive the cache.
    EvalContextCache(boost::asio::any_io_executor executor, Platform::Async::IClock& clock);
    ~EvalContextCache();
    EvalContextCache(const EvalContextCache&) = delete;
    EvalContextCache& operator=(const EvalContextCache&) = delete;

    // Replaces any entry under the run id.
    void Put(const std::string& runId, ContextPtr context);
    // None when missing or idle too long (the stale entry is removed); a hit restarts its idle time.
    ContextPtr Get(const std::string& runId);
    // Removes the entry and hands its context over, in one step: of two requests that take the same
    // run at once, one gets it. None when missing or idle too long.
    ContextPtr Take(const std::string& runId);
    // True when there was an entry.
    bool Remove(const std::string& runId);
    // Removes every entry idle too long; returns how many.
    std::size_t Sweep();
    std::size_t Count() const;
    // Stops the sweep; entries stay readable.
    void Dispose();

private:
    struct State {
        mutable std::mutex Mutex;
        std::unordered_map<std::string, Entry> Entries;
    };

    static std::size_t SweepState(State& state, TimePoint now);

    Platform::Async::IClock& clock_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    Platform::Async::CancelSource stopped_;
};

}  // namespace Velmorant::Cli::Daemon::Services
