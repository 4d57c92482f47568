// The runner loop of SerialWorkQueue.
#include "platform/async/SerialWorkQueue.hpp"

#include "platform/async/OperationCancelledException.hpp"

namespace Platform::Async {

SerialWorkQueue::SerialWorkQueue(ErrorHandler onError, std::size_t capacity)
    : onError_(std::move(onError)), items_(capacity) {}

bool SerialWorkQueue::Post(WorkItem item, Wake wake) { return items_.Enqueue(std::move(item), wake).Accepted; }

void SerialWorkQueue::Close() { items_.Close(); }

boost::asio::awaitable<void> SerialWorkQueue::RunAsync(CancelToken token) {
    for (;;) {
        std::optional<WorkItem> item;
        try {
            item = co_await items_.DequeueAsync(token);
        } catch (const OperationCancelledException&) {
            co_return;
        }
        if (!item) {
            co_return;
        }
        try {
            auto work = (*item)();
            co_await std::move(work);
        } catch (...) {
            if (token.IsCancellationRequested()) {
                co_return;
            }
            if (onError_) {
                onError_(std::current_exception());
            }
        }
    }
}

}  // namespace Platform::Async
