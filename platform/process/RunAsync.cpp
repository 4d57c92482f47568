// Runs a child to its end with its standard streams served concurrently.
// Each call owns its child; nothing is shared between calls.
#include "platform/process/RunAsync.hpp"

#include "platform/async/CancelSource.hpp"
#include "platform/async/WithCancel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <array>

namespace Platform::Process {
namespace {

constexpr std::size_t ReadChunkBytes = 64 * 1024;

// The tasks below never raise: each records its own failure, so that one stream's trouble (or a
// cancellation) never tears the others down half-way; the run looks at all of them at the end.
struct Failures {
    std::exception_ptr Output;
    std::exception_ptr Error;
    std::exception_ptr Wait;
    std::exception_ptr Task;  // anything a task let escape, such as an exhausted allocator
};

// A failed write is the child's doing (it closed its input or exited), not a failure of the run;
// `endRun`, when given, is cancelled on one that the run's own cancellation did not cause.
asio::awaitable<void> WriteInputAsync(asio::posix::stream_descriptor& pipe, const std::string& input,
                                      boost::system::error_code& error, Async::CancelSource* endRun) {
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    if (!pipe.is_open()) co_return;
    auto [writeError, written] =
        co_await asio::async_write(pipe, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
    (void)written;
    error = writeError;
    boost::system::error_code ignored;
    pipe.close(ignored);
    if (endRun != nullptr && error && error != asio::error::operation_aborted) endRun->Cancel();
}

asio::awaitable<void> ReadToEndAsync(asio::posix::stream_descriptor& pipe, std::string& text,
                                     std::exception_ptr& failure) {
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    std::array<char, ReadChunkBytes> chunk;
    for (;;) {
        auto [error, n] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        text.append(chunk.data(), n);
        if (error == asio::error::eof) co_return;
        if (error) {
            failure = std::make_exception_ptr(boost::system::system_error(error));
            co_return;
        }
    }
}

asio::awaitable<void> WaitAsync(ChildProcess& child, ExitStatus& status, std::exception_ptr& failure) {
    try {
        status = co_await child.WaitForExitAsync();
    } catch (...) {
        failure = std::current_exception();
    }
}

// Kills the child's group unless the run reached its normal end: a cancellation may also strike as
// an exception from any co_await, before the run could look at it.
class GroupKillUnlessDone {
public:
    explicit GroupKillUnlessDone(ChildProcess& child) : child_(child) {}
    ~GroupKillUnlessDone() {
        if (!done_) child_.KillProcessGroup();
    }
    GroupKillUnlessDone(const GroupKillUnlessDone&) = delete;
    GroupKillUnlessDone& operator=(const GroupKillUnlessDone&) = delete;
    void Done() { done_ = true; }

private:
    ChildProcess& child_;
    bool done_ = false;
};

asio::awaitable<void> ServeAsync(ChildProcess& child, const std::string& input, ProcessResult& result,
                                 Failures& failures, Async::CancelSource* endOnInputFailure) {
    // The group hands a partial or total cancellation on as it came; each task takes every kind.
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    const auto executor = co_await asio::this_coro::executor;
    auto [order, writing, readingOutput, readingError, waiting] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor,
                           WriteInputAsync(child.StandardInput(), input, result.StandardInputError, endOnInputFailure),
                           asio::deferred),
            asio::co_spawn(executor, ReadToEndAsync(child.StandardOutput(), result.StandardOutput, failures.Output),
                           asio::deferred),
            asio::co_spawn(executor, ReadToEndAsync(child.StandardError(), result.StandardError, failures.Error),
                           asio::deferred),
            asio::co_spawn(executor, WaitAsync(child, result.Exit, failures.Wait), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::deferred);
    (void)order;
    for (const auto& escaped : {writing, readingOutput, readingError, waiting})
        if (escaped && !failures.Task) failures.Task = escaped;
}

}  // namespace

asio::awaitable<ProcessResult> RunAsync(ProcessStartInfo info, std::optional<std::string> input,
                                        std::optional<std::chrono::steady_clock::duration> timeLimit,
                                        Async::IClock& clock, InputFailure inputFailure, Async::CancelToken token) {
    // Every kind of cancellation ends the run (and its child): there is no half-done state to keep.
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    token.ThrowIfCancellationRequested();
    const auto executor = co_await asio::this_coro::executor;
    info.StandardOutput = StdioMode::Pipe;
    info.StandardError = StdioMode::Pipe;
    if (input) info.StandardInput = StdioMode::Pipe;
    // The limit counts from the start, as the child's own clock does.
    auto limit = Async::CancelSource::CreateLinked({token});
    if (timeLimit) limit.CancelAfter(*timeLimit, clock);
    auto serving = Async::CancelSource::CreateLinked({limit.Token()});
    Async::CancelSource* const endOnInputFailure = inputFailure == InputFailure::EndsRun ? &serving : nullptr;
    ChildProcess child = ChildProcess::Start(executor, info);
    GroupKillUnlessDone killUnlessDone(child);

    ProcessResult result;
    Failures failures;
    const std::string noInput;
    const std::string& text = input ? *input : noInput;
    // The limit (or the caller's token) cancels the streams and the wait; the awaiting coroutine's
    // own cancellation reaches them too.
    // On a strand of its own: the parallel group registers with its awaiter's cancellation slot only
    // after starting the tasks, and on the bare pool they could all finish first on other threads and
    // resume the awaiter while that registration is still being written.
    auto [serveError] = co_await Async::WithCancel(
        serving.Token(),
        asio::co_spawn(asio::make_strand(executor), ServeAsync(child, text, result, failures, endOnInputFailure),
                       asio::deferred),
        asio::as_tuple(asio::use_awaitable));

    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    // Nothing of a cancelled, timed-out or failed run may outlive it.
    if (token.IsCancellationRequested()) throw Async::OperationCancelledException(token);
    if (cancelled != asio::cancellation_type::none) throw Async::OperationCancelledException();
    // The write failed first. The guard kills the group on the way out, unless the child had been
    // reaped with both outputs at their end, as at a normal end: after the reap the number may be another's.
    if (endOnInputFailure != nullptr && result.StandardInputError &&
        result.StandardInputError != asio::error::operation_aborted) {
        if (child.TryGetExitStatus() && !failures.Output && !failures.Error) killUnlessDone.Done();
        co_return result;
    }
    // A limit that struck once everything had ended cut nothing short.
    const bool cutShort = serveError || failures.Task || failures.Wait || failures.Output || failures.Error ||
                          result.StandardInputError == asio::error::operation_aborted;
    if (limit.IsCancellationRequested() && cutShort) {
        throw ProcessTimeoutException(fmt::format("{} did not end within {:g} s.", info.Program,
                                                  std::chrono::duration<double>(*timeLimit).count()),
                                      std::move(result));
    }
    const std::exception_ptr all[] = {serveError, failures.Task, failures.Wait, failures.Output, failures.Error};
    for (const auto& failure : all)
        if (failure) std::rethrow_exception(failure);
    killUnlessDone.Done();
    co_return result;
}

}  // namespace Platform::Process
