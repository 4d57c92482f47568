// SerialWorkQueue: work items handled one at a time in arrival order, each to its end before the
// next starts. A failing item is reported to the error handler and the next one goes on. Unbounded
// unless given a capacity; a full queue then drops its oldest item not yet started.
// Post and Close are thread-safe; run RunAsync once.
#pragma once

#include "platform/async/AsyncQueue.hpp"
#include "platform/async/CancelToken.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>

namespace Platform::Async {

class SerialWorkQueue {
public:
    using WorkItem = std::function<boost::asio::awaitable<void>()>;
    // Called on the runner's thread; must not throw.
    using ErrorHandler = std::function<void(std::exception_ptr)>;

    explicit SerialWorkQueue(ErrorHandler onError, std::size_t capacity = AsyncQueue<WorkItem>::Unbounded);

    // False once the queue is closed: the item is not run. `wake` is how an idle runner is woken.
    bool Post(WorkItem item, Wake wake = Wake::Posted);
    // Items already posted still run; RunAsync then ends.
    void Close();
    std::size_t PendingCount() const { return items_.Count(); }

    // Ends when closed and drained, or quietly when the token fires (the item under way is left to
    // notice the token itself; items not yet started are not run).
    boost::asio::awaitable<void> RunAsync(CancelToken token);

private:
    ErrorHandler onError_;
    AsyncQueue<WorkItem> items_;
};

}  // namespace Platform::Async
