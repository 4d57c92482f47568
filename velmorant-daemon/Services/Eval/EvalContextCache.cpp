// The evaluation context cache and its sweep loop; see EvalContextCache.hpp.
#include "velmorant-daemon/Services/Eval/EvalContextCache.hpp"

#include "platform/async/TaskGroup.hpp"

#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/PeriodicTimer.hpp"

namespace Velmorant::Cli::Daemon::Services {

EvalContextCache::EvalContextCache(boost::asio::any_io_executor executor, Platform::Async::IClock& clock)
    : clock_(clock) {
    // The loop holds the state, not the cache, so a late tick after disposal touches nothing freed.
    auto loop = [](std::shared_ptr<State> state, Platform::Async::IClock& clock,
                   Platform::Async::CancelToken stop) -> boost::asio::awaitable<void> {
        try {
            Platform::Async::PeriodicTimer timer(SweepInterval, clock);
            while (co_await timer.WaitForNextTickAsync(stop)) {
                SweepState(*state, clock.Now());
            }
        } catch (const Platform::Async::OperationCancelledException&) {
        } catch (...) {
            // Nothing in the loop raises but the stop; a sweep that cannot run leaves reads to expire entries.
        }
    };
    Platform::Async::StartInBackground(executor, loop(state_, clock_, stopped_.Token()), {});
}

EvalContextCache::~EvalContextCache() { Dispose(); }

void EvalContextCache::Dispose() { stopped_.Cancel(); }

void EvalContextCache::Put(const std::string& runId, ContextPtr context) {
    std::lock_guard lock(state_->Mutex);
    state_->Entries.insert_or_assign(runId, Entry{std::move(context), clock_.Now()});
}

EvalContextCache::ContextPtr EvalContextCache::Get(const std::string& runId) {
    const auto now = clock_.Now();
    std::lock_guard lock(state_->Mutex);
    const auto found = state_->Entries.find(runId);
    if (found == state_->Entries.end()) return nullptr;
    if (now - found->second.LastAccessed > IdleLimit) {
        state_->Entries.erase(found);
        return nullptr;
    }
    found->second.LastAccessed = now;
    return found->second.Context;
}

EvalContextCache::ContextPtr EvalContextCache::Take(const std::string& runId) {
    const auto now = clock_.Now();
    std::lock_guard lock(state_->Mutex);
    const auto found = state_->Entries.find(runId);
    if (found == state_->Entries.end()) return nullptr;
    ContextPtr context;
    if (now - found->second.LastAccessed <= IdleLimit) context = std::move(found->second.Context);
    state_->Entries.erase(found);
    return context;
}

bool EvalContextCache::Remove(const std::string& runId) {
    std::lock_guard lock(state_->Mutex);
    return state_->Entries.erase(runId) > 0;
}

std::size_t EvalContextCache::Sweep() { return SweepState(*state_, clock_.Now()); }

std::size_t EvalContextCache::SweepState(State& state, TimePoint now) {
    std::lock_guard lock(state.Mutex);
    return std::erase_if(state.Entries, [&](const auto& item) { return now - item.second.LastAccessed > IdleLimit; });
}

std::size_t EvalContextCache::Count() const {
    std::lock_guard lock(state_->Mutex);
    return state_->Entries.size();
}

}  // namespace Velmorant::Cli::Daemon::Services
