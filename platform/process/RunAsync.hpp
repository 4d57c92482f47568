// Runs a child to its end: standard input written, standard output and error collected, all at once.
// Stateless; each call owns its child. Runs on the awaiting coroutine's executor.
#pragma once

#include "platform/async/TimeoutException.hpp"
#include "platform/process/ChildProcess.hpp"

#include <boost/system/error_code.hpp>
#include <optional>
#include <string>

namespace Platform::Process {

struct ProcessResult {
    // Not meaningful after a failed write under InputFailure::EndsRun, nor in a time-out's Partial.
    ExitStatus Exit;
    // Everything read until the end (or until the time limit struck).
    std::string StandardOutput;
    std::string StandardError;
    // Set when not all input could be written: broken_pipe when the child closed its standard input
    // or exited before reading everything (SIGPIPE must be ignored, see IgnoreBrokenPipeSignal),
    // operation_aborted when the time limit struck while input was still being written.
    boost::system::error_code StandardInputError;
};

// The time limit passed: the child's whole process group was killed and left to be reaped.
// Partial holds what was read and written until then.
class ProcessTimeoutException : public Async::TimeoutException {
public:
    ProcessTimeoutException(const std::string& message, ProcessResult partial)
        : std::runtime_error(message), Async::TimeoutException(Derived{}), Partial(std::move(partial)) {}

    ProcessResult Partial;
};

// What a failed write of the input (the child's doing, as above) does to the run.
enum class InputFailure {
    IsReported,  // the run goes on to the child's exit and the end of both outputs
    EndsRun,     // the child's process group is killed and the run ends at once
};

// Starts info's program with standard output and error as pipes (whatever info says), and standard
// input as a pipe fed with input when input is given (else as info says). Writing, both reads and
// the wait for the exit run concurrently, so a child that fills one pipe before it reads another
// never stalls. The call ends when the child has exited and both outputs reached their end: a
// grandchild that keeps an output open holds it up to the time limit.
//
// The time limit runs from the start, measured by `clock`; a run it cut short raises
// ProcessTimeoutException ("<program> did not end within <n> s."). When `token` fires (or the awaiting
// coroutine is cancelled, of any kind) the child's process group is killed and the run raises
// Async::OperationCancelledException. A start failure raises ProcessStartException. A failed read
// or wait kills the group too and is raised as it came.
asio::awaitable<ProcessResult> RunAsync(ProcessStartInfo info, std::optional<std::string> input,
                                        std::optional<std::chrono::steady_clock::duration> timeLimit,
                                        Async::IClock& clock, InputFailure inputFailure = InputFailure::IsReported,
                                        Async::CancelToken token = Async::CancelToken::None());

}  // namespace Platform::Process
