// Runs a child to its end with its standard streams served concurrently.
// Each call owns its child; nothing is shared between calls.
#include "platform/process/RunAsync.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <array>

namespace Platform::Process {
namespace {

constexpr std::size_t ReadChunkBytes = 64 * 1024;

// A failed write is the child's doing (it closed its input or exited), not a failure of the run:
// it is recorded and the other streams carry on.
asio::awaitable<void> WriteInputAsync(asio::posix::stream_descriptor& pipe, const std::string& input,
                                      boost::system::error_code& error) {
    if (!pipe.is_open()) co_return;
    try {
        co_await asio::async_write(pipe, asio::buffer(input), asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        error = e.code();
    }
    boost::system::error_code ignored;
    pipe.close(ignored);
}

asio::awaitable<void> ReadToEndAsync(asio::posix::stream_descriptor& pipe, std::string& text) {
    std::array<char, ReadChunkBytes> chunk;
    for (;;) {
        try {
            const std::size_t n = co_await pipe.async_read_some(asio::buffer(chunk), asio::use_awaitable);
            text.append(chunk.data(), n);
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::eof) co_return;
            throw;
        }
    }
}

asio::awaitable<void> WaitAsync(ChildProcess& child, ExitStatus& status) {
    status = co_await child.WaitForExitAsync();
}

}  // namespace

asio::awaitable<ProcessResult> RunAsync(ProcessStartInfo info, std::optional<std::string> input,
                                        std::optional<std::chrono::steady_clock::duration> timeLimit) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    info.StandardOutput = StdioMode::Pipe;
    info.StandardError = StdioMode::Pipe;
    if (input) info.StandardInput = StdioMode::Pipe;
    // The limit counts from the start, as the child's clock does.
    asio::steady_timer timer(executor, timeLimit.value_or(asio::steady_timer::duration::max()));
    ChildProcess child = ChildProcess::Start(executor, info);

    ProcessResult result;
    const std::string noInput;
    try {
        auto writing = WriteInputAsync(child.StandardInput(), input ? *input : noInput, result.StandardInputError);
        auto readingOutput = ReadToEndAsync(child.StandardOutput(), result.StandardOutput);
        auto readingError = ReadToEndAsync(child.StandardError(), result.StandardError);
        auto waiting = WaitAsync(child, result.Exit);
        auto everything = std::move(writing) && std::move(readingOutput) && std::move(readingError) &&
                          std::move(waiting);
        if (timeLimit) {
            auto expiring = timer.async_wait(asio::use_awaitable);
            auto winner = co_await (std::move(everything) || std::move(expiring));
            if (winner.index() == 1) {
                result.TimedOut = true;
                child.KillProcessGroup();
            }
        } else {
            co_await std::move(everything);
        }
    } catch (...) {
        // Cancelled or failed half-way: nothing of the run may outlive it.
        child.KillProcessGroup();
        throw;
    }
    co_return result;
}

}  // namespace Platform::Process
